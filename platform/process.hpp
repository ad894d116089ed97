#pragma once
// Starting programs: the command interpreter with captured output, the Windows command-line
// quoting it needs, and the path of the running executable.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/execute_cmd.hpp"

namespace zelvan::platform {

struct InterpreterOptions {
  // Windows only: start the interpreter without a console window.
  bool hide_window = true;
};

// Runs command through the system's command interpreter and waits for it: on Windows
// "cmd /C command" (command line built by windows_command_line), elsewhere "/bin/sh -c command".
// stdin is the null device, stdout is captured whole, stderr is discarded; the child gets the
// parent's environment and working directory. err is the failure to start, or
// "exit status N" when the interpreter ends with a non-zero status N.
CmdOutput run_interpreter(std::string_view command, InterpreterOptions options = {});

// The command line CreateProcess gets for args: each argument quoted so that the usual
// Windows argument parsing gives it back, joined by single blanks. An argument holding a blank
// or a tab is put in double quotes; an inner double quote gets a backslash, and backslashes
// right before a double quote or before the closing quote are doubled. An empty argument is
// written as "" so that it does not vanish.
std::string windows_command_line(std::span<const std::string_view> args);

// The absolute path of the running program's own file.
Result<std::filesystem::path> executable_path();

}  // namespace zelvan::platform
