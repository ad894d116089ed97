// restore.bat is what the guard runs when the tray program dies, so the program must never
// leave half of one behind: a write that fails, or a program killed while writing, keeps the
// old script whole. The writes are cut short with RLIMIT_FSIZE, which fails (or, with its
// signal at the default action, kills) a write at a fixed offset.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fake_tools.hpp"
#include "zelvan-doh-main/app/dns_switch.hpp"

namespace zelvan::app {
namespace {

namespace fs = std::filesystem;
using zelvan::testing::FakeTools;
using zelvan::testing::read_file;
using zelvan::testing::write_file;

constexpr const char* old_script = "netsh interface ip set dns \"Ethernet\" static 10.9.8.7\n";
// Any write that reaches this offset fails: well inside the new restore text.
constexpr rlim_t cut_at = 24;

class ScriptWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.show_dns("Ethernet", "static_two");
    write_file(dir() / "restore.bat", old_script);
  }
  const fs::path& dir() const { return tools_.dir(); }
  void store() {
    DnsSwitch dns(
        log_,
        []() -> Result<std::vector<platform::Adapter>> {
          return std::vector<platform::Adapter>{
              {"Ethernet", platform::OperStatus::up, platform::if_type::ethernet, {}}};
        },
        execute_cmd, dir());
    dns.StoreInterfaceInfo();
  }
  std::string restore_bat() const { return read_file(dir() / "restore.bat"); }

  FakeTools tools_;
  Logger log_{std::make_shared<MemorySink>(), LogLevel::debug};
};

// The limit in force for one scope; files already longer than it stay readable.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(ScriptWrite, ANewScriptReplacesTheOldOneWhole) {
  store();
  EXPECT_NE(restore_bat(), old_script);
  EXPECT_TRUE(restore_bat().starts_with("netsh interface ip set dns \"Ethernet\" static "))
      << restore_bat();
  EXPECT_FALSE(fs::exists(dir() / "restore.bat.tmp"));
  EXPECT_FALSE(fs::exists(dir() / "setting.bat.tmp"));
}

TEST_F(ScriptWrite, AWriteThatFailsHalfwayLeavesTheOldScript) {
  // The fakes log nowhere: their own appends would hit the limit too.
  setenv("ZELVAN_FAKE_LOG", "/dev/null", 1);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved);
  {
    FileSizeLimit limit(cut_at);
    store();
  }
  sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(restore_bat(), old_script);
  EXPECT_FALSE(fs::exists(dir() / "restore.bat.tmp"));  // the torn copy is cleaned up
}

TEST_F(ScriptWrite, AProgramKilledWhileWritingLeavesTheOldScript) {
  setenv("ZELVAN_FAKE_LOG", "/dev/null", 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGXFSZ at its default action ends the process in the middle of the write.
    signal(SIGXFSZ, SIG_DFL);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = cut_at;
    setrlimit(RLIMIT_FSIZE, &lim);
    store();
    _exit(0);  // not reached when the write was cut
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;

  EXPECT_EQ(restore_bat(), old_script);
  // What the killed program got to write is only in the scratch copy...
  EXPECT_EQ(fs::file_size(dir() / "restore.bat.tmp"), cut_at);
  // ...which the next start simply writes over.
  store();
  EXPECT_TRUE(restore_bat().starts_with("netsh interface ip set dns \"Ethernet\" static "));
  EXPECT_GT(restore_bat().size(), cut_at);
  EXPECT_FALSE(fs::exists(dir() / "restore.bat.tmp"));
}

}  // namespace
}  // namespace zelvan::app
