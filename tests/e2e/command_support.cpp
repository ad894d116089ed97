/*
 * Runs shell commands for the e2e tests through popen, with standard error folded into the
 * captured output, and finds programs on PATH with the shell's command -v.
 */
#include "e2e/command_support.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace zelvan::test {

CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  // A child ended by a signal gets -1, the same as a failed popen.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool have_program(const std::string& name) {
  return run_command("command -v " + name + " >/dev/null").status == 0;
}

}  // namespace zelvan::test
