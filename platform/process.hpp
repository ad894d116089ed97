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

// Takes the lock called name, shared by every program of the computer, and holds it until
// this process ends (its end, however it comes, gives the lock up). True when it was free;
// false when it is held, by another process or already by this one. On Windows a named mutex
// in the global namespace, elsewhere a Unix socket bound to an abstract address. err: the
// lock could not be asked for.
Result<bool> hold_process_lock(std::string_view name);

}  // namespace zelvan::platform
