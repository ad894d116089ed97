#pragma once
// Whether the tray program is running, read from the system's task list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvan::guard {

struct ProcessInfo {
  bool found = false;
  std::string name;
  std::int64_t pid = -1;  // of the first match; -1 when none
};

// Looks for appName among the words of a `tasklist` listing, from the first "System" on (which
// skips the header lines). The match is byte for byte, letter case included; the word after
// it is the process id (0 when it is not a number, or when the name is the listing's last
// word). nullopt when the listing holds no "System", i.e. it is empty or the tool failed.
std::optional<ProcessInfo> find_in_tasklist(std::string_view listing, std::string_view appName);

// Runs "cmd /C tasklist" (window not hidden) and looks for appName in its output. A listing
// without "System" means the guard cannot see processes at all: it prints "no find" on
// standard output and ends the whole process at once with exit status 1.
ProcessInfo isProcessExist(std::string_view appName);

// The same look, for the middle of a restore: true only when appName is listed. A listing
// without "System" counts as not listed, so the restore goes on instead of ending the guard
// with interfaces still pointing at the tray program.
bool isProcessListed(std::string_view appName);

}  // namespace zelvan::guard
