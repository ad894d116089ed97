#include "platform/process.hpp"

namespace zelvan::platform {
namespace {

void append_arg(std::string& out, std::string_view arg) {
  if (arg.empty()) {
    out += "\"\"";
    return;
  }
  const bool quote = arg.find_first_of(" \t") != std::string_view::npos;
  if (quote) out += '"';
  std::size_t backslashes = 0;  // the run of backslashes just written
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // A quote ends the run: double the run and escape the quote itself.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (quote) {
    // The closing quote must not be escaped by a trailing run.
    out.append(backslashes, '\\');
    out += '"';
  }
}

}  // namespace

std::string windows_command_line(std::span<const std::string_view> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    append_arg(out, args[i]);
  }
  return out;
}

}  // namespace zelvan::platform
