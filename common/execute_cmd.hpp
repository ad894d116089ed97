#pragma once
// The one command runner of both programs: the tray program switches and restores DNS with it,
// the guard runs the restore script with it. Declared here so that both programs call the same
// operation; the body is the platform backend's (platform/<os>/process.cpp), so a program that
// calls it links zelvan_platform.

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelvan {

// What a command left behind: its standard output, unchanged, and the error of the run
// ("exit status N" for a non-zero status). The output is kept even when err is set.
struct CmdOutput {
  std::string output;
  Error err;
};

// Runs command through the system's command interpreter ("cmd /C" with a hidden window on
// Windows, "/bin/sh -c" elsewhere), stdin from the null device, stderr discarded, and waits
// for it to end. Blocks the calling thread: never call it on an io thread.
CmdOutput execute_cmd(std::string_view command);

// The seam through which callers take the runner, so that tests can record or script it.
using CommandRunner = std::function<CmdOutput(std::string_view command)>;

}  // namespace zelvan
