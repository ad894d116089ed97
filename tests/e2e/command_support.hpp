#pragma once
// Runs real client programs (dig, kdig, microsocks) from e2e tests.

#include <string>

namespace zelvan::test {

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not exit normally or could not start
  std::string out;  // standard output and standard error together
};

CommandResult run_command(const std::string& cmd);

// True when name is a program on PATH.
bool have_program(const std::string& name);

}  // namespace zelvan::test
