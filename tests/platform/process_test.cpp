#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/execute_cmd.hpp"

namespace zelvan::platform {
namespace {

using namespace std::string_literals;

TEST(ExecuteCmd, GivesBackTheOutputUnchanged) {
  auto r = execute_cmd(R"(printf 'a\r\nb\0c\n')");
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "a\r\nb\0c\n"s);
}

TEST(ExecuteCmd, NonZeroStatusIsAnErrorAndKeepsTheOutput) {
  auto r = execute_cmd("echo partial; exit 3");
  EXPECT_EQ(r.err.message(), "exit status 3");
  EXPECT_EQ(r.output, "partial\n");

  auto missing = execute_cmd("zelvan-no-such-program");
  EXPECT_EQ(missing.err.message(), "exit status 127");
  EXPECT_EQ(missing.output, "");
}

TEST(ExecuteCmd, StdinIsEmptyAndStderrDiscarded) {
  // cat would wait forever on an inherited terminal or pipe.
  auto r = execute_cmd("echo to-stderr >&2; cat; echo done");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "done\n");
}

TEST(ExecuteCmd, OutputLargerThanThePipeDoesNotDeadlock) {
  auto r = execute_cmd("head -c 3000000 /dev/zero; exit 0");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output.size(), 3000000u);
}

TEST(ExecuteCmd, InheritsEnvironmentAndWorkingDirectory) {
  setenv("ZELVAN_PROCESS_TEST", "inherited value", 1);
  auto r = execute_cmd(R"sh(printf '%s|%s' "$ZELVAN_PROCESS_TEST" "$(pwd -P)")sh");
  unsetenv("ZELVAN_PROCESS_TEST");
  EXPECT_EQ(r.output, "inherited value|" + std::filesystem::canonical(".").string());
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "platform_test");
}

}  // namespace
}  // namespace zelvan::platform
