#include "zelvan-doh-server/guard/restore_script.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

namespace zelvan::guard {
namespace {

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace

Error RestoreScript::filecmd_excute(const std::filesystem::path& file,
                                    const std::function<bool()>& tray_back) {
  auto content = read_whole(file);
  if (!content) {
    log_("restore file not exist.");
    return {};
  }
  // While the tray program stays away the same script is found at every check; it has
  // already done its work.
  if (*content == restore_file_bak_) return {};
  restore_file_bak_ = std::move(*content);

  std::string_view rest = restore_file_bak_;
  bool first = true;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    // Each line is a process start of its own, the whole script a few seconds: a tray program
    // started meanwhile has switched some interfaces already.
    if (!first && tray_back && tray_back()) {
      restore_file_bak_.clear();
      return {};
    }
    first = false;
    if (execute_(line).err) {
      log_("failed to restore dns server");
    } else {
      log_(fmt::format("restore dns cmd: {}", line));
    }
  }
  return {};
}

}  // namespace zelvan::guard
