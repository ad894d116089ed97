// The built zelvan-doh-server itself: its command line, and a foreground run that finds the
// script beside its own file wherever it was started from.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_tools.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvan::testing::FakeTools;
using zelvan::testing::read_file;
using zelvan::testing::write_file;

// One run of the program, stdout and stderr into files, started from cwd.
class GuardProcess {
 public:
  GuardProcess(const fs::path& exe, std::vector<std::string> args, const fs::path& cwd,
               const fs::path& out_dir)
      : out_(out_dir / "stdout.txt"), err_(out_dir / "stderr.txt") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn has no working-directory action in glibc 2.36's public API; hop there.
    auto here = fs::current_path();
    fs::current_path(cwd);
    spawned_ = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    fs::current_path(here);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~GuardProcess() {
    if (spawned_ && !waited_) {
      kill(pid_, SIGKILL);
      wait();
    }
  }

  bool spawned() const { return spawned_; }
  void signal(int sig) const { kill(pid_, sig); }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool waited_ = false;
};

const fs::path guard_exe = ZELVAN_GUARD_EXE;

TEST(GuardProgram, CommandLine) {
  FakeTools tools;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_part;
  };
  const Case cases[] = {
      {{"install"}, 1, "", "install service Zelvan-test: not supported on this platform"},
      {{"uninstall"}, 1, "", "uninstall service Zelvan-test: not supported on this platform"},
      // Anything else, letter case included, does nothing at all.
      {{"Install"}, 0, "", ""},
      {{"UNINSTALL"}, 0, "", ""},
      {{"run", "install"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    GuardProcess p(guard_exe, c.args, tools.dir(), tools.dir());
    ASSERT_TRUE(p.spawned());
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out(), c.out);
    if (c.err_part.empty()) {
      EXPECT_EQ(p.err(), "");
    } else {
      EXPECT_NE(p.err().find(c.err_part), std::string::npos) << p.err();
    }
  }
  EXPECT_TRUE(tools.commands().empty());
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (condition()) return true;
  }
  return condition();
}

// Runs at the product's own 3-second period: the one check of the real wiring.
TEST(GuardProgram, ForegroundRunReadsTheScriptBesideItsExecutable) {
  FakeTools tools;
  tools.tasklist("absent.txt");
  fs::create_directory(tools.dir() / "installed");
  fs::create_directory(tools.dir() / "elsewhere");
  fs::copy_file(guard_exe, tools.dir() / "installed" / "zelvan-doh-server");
  write_file(tools.dir() / "installed" / "restore.bat",
             "netsh interface ip set dns \"Ethernet 2\" static 192.168.1.1\n");

  GuardProcess p(tools.dir() / "installed" / "zelvan-doh-server", {}, tools.dir() / "elsewhere",
                 tools.dir());
  ASSERT_TRUE(p.spawned());
  // The restore command has run and been logged (it is logged once it has returned): a stop
  // before that would log its own line first.
  auto ran = [&] {
    return tools.commands().size() >= 2 && p.err().find("restore dns cmd") != std::string::npos;
  };
  ASSERT_TRUE(eventually(ran, 10s)) << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);

  EXPECT_EQ(tools.commands(), (std::vector<std::string>{
                                  "tasklist",
                                  "netsh interface ip set dns \"Ethernet 2\" static 192.168.1.1",
                              }));
  EXPECT_EQ(p.out(), "");
  EXPECT_THAT(p.err(), ::testing::MatchesRegex(
                           "[0-9/]{10} [0-9:]{8} 开始服务\n"
                           "[0-9/]{10} [0-9:]{8} restore dns cmd: netsh interface ip set dns "
                           "\"Ethernet 2\" static 192.168.1.1\n"
                           "[0-9/]{10} [0-9:]{8} 停止服务\n"));
}

}  // namespace
