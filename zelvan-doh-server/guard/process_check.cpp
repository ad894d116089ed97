#include "zelvan-doh-server/guard/process_check.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "platform/process.hpp"

namespace zelvan::guard {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next word at or after pos, moving pos past it; empty at the end.
std::string_view next_word(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  std::size_t start = pos;
  while (pos < text.size() && !is_space(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

std::int64_t parse_pid(std::string_view word) {
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
  if (ec != std::errc() || end != word.data() + word.size()) return 0;
  return pid;
}

// The tool's own failure shows as a listing without "System"; its error adds nothing.
std::optional<ProcessInfo> look_in_tasklist(std::string_view appName) {
  auto listing = platform::run_interpreter("tasklist", {.hide_window = false});
  return find_in_tasklist(listing.output, appName);
}

}  // namespace

std::optional<ProcessInfo> find_in_tasklist(std::string_view listing, std::string_view appName) {
  auto system = listing.find("System");
  if (system == std::string_view::npos) return std::nullopt;
  std::string_view rows = listing.substr(system);
  std::size_t pos = 0;
  for (auto word = next_word(rows, pos); !word.empty(); word = next_word(rows, pos)) {
    if (word == appName) {
      return ProcessInfo{true, std::string(appName), parse_pid(next_word(rows, pos))};
    }
  }
  return ProcessInfo{false, std::string(appName), -1};
}

bool isProcessListed(std::string_view appName) {
  auto info = look_in_tasklist(appName);
  return info && info->found;
}

ProcessInfo isProcessExist(std::string_view appName) {
  auto info = look_in_tasklist(appName);
  if (!info) {
    std::fputs("no find\n", stdout);
    std::fflush(stdout);
    std::_Exit(1);
  }
  return *info;
}

}  // namespace zelvan::guard
