// The Win32 process backend: cmd.exe with the quoted command line, hidden window, stdin and
// stderr on NUL, stdout through a pipe.

#include "platform/process.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/execute_cmd.hpp"

namespace zelvan::platform {
namespace {

namespace fs = std::filesystem;

TEST(ExecuteCmd, GivesBackTheOutputUnchangedAndTheExitStatus) {
  struct Case {
    const char* command;
    std::string output;
    std::string err;  // empty: no error
  };
  const Case cases[] = {
      {"echo first&echo second", "first\r\nsecond\r\n", ""},
      {"echo partial&exit /b 3", "partial\r\n", "exit status 3"},
      // stderr goes nowhere; only stdout comes back.
      {"echo to-stderr 1>&2&echo done", "done\r\n", ""},
      // The command reaches cmd as /C "..." with inner quotes backslashed; cmd takes off the
      // outer pair and keeps the rest as it is.
      {R"(echo "a b")", "\\\"a b\\\"\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = execute_cmd(c.command);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.err ? std::string(r.err.message()) : "", c.err);
  }
}

TEST(ExecuteCmd, StdinIsTheNullDevice) {
  // set /p reads a line: on an inherited console or pipe it would wait for one.
  auto r = execute_cmd("set /p line=&echo done");
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "done\r\n");
}

TEST(ExecuteCmd, OutputLargerThanThePipeDoesNotDeadlock) {
  const fs::path big = fs::temp_directory_path() / ("zelvan-big-" + std::to_string(GetCurrentProcessId()) + ".txt");
  {
    std::ofstream out(big, std::ios::binary);
    const std::string line(99, 'x');
    for (int i = 0; i < 30000; ++i) out << line << '\n';
  }
  // No quotes: they would reach cmd backslashed (see above); the temporary path has no blanks.
  auto r = execute_cmd("type " + big.string());
  fs::remove(big);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output.size(), 3000000u);
}

TEST(ExecuteCmd, InheritsEnvironmentAndWorkingDirectory) {
  SetEnvironmentVariableW(L"ZELVAN_PROCESS_TEST", L"inherited value");
  auto r = execute_cmd("echo %ZELVAN_PROCESS_TEST%&cd");
  SetEnvironmentVariableW(L"ZELVAN_PROCESS_TEST", nullptr);
  EXPECT_EQ(r.output, "inherited value\r\n" + fs::current_path().string() + "\r\n");
}

TEST(ExecuteCmd, ShownWindowStillCapturesOutput) {
  auto r = run_interpreter("echo visible", {.hide_window = false});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "visible\r\n");
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "platform_test.exe");
}

}  // namespace
}  // namespace zelvan::platform
