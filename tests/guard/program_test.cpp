#include "zelvan-doh-server/guard/program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_tools.hpp"

namespace zelvan::guard {
namespace {

using namespace std::chrono_literals;
using zelvan::testing::FakeTools;
using zelvan::testing::write_file;
using Lines = std::vector<std::string>;

// A thread-safe list of lines: the guard's log, and the command texts handed to execute_cmd.
class Recorder {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  Lines lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  Lines lines_;
};

bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
    if (condition()) return true;
  }
  return condition();
}

const std::string first_script =
    "netsh interface ip set dns \"Ethernet 2\" static 192.168.1.1\n"
    "netsh interface ip add dns \"Ethernet 2\" 192.168.1.2 index=1\n"
    "\n"
    "netsh interface ip set dns \"Wi-Fi\" static 223.5.5.5\n";

// The guard, started in the foreground with a short period, against the fake tools.
class Guard : public ::testing::Test {
 protected:
  static constexpr auto period = 10ms;

  void start(std::chrono::milliseconds p = period) {
    GuardSettings settings{
        .period = p,
        .script = tools_.dir() / "restore.bat",
        .image = std::string(watched_image),
        .log = [this](std::string_view line) { log_.add(line); },
        .execute =
            [this](std::string_view command) {
              run_.add(command);
              {
                std::lock_guard lock(hook_mu_);
                if (on_command_) on_command_(command);
              }
              return execute_cmd(command);
            },
    };
    program_.emplace(std::move(settings));
    ASSERT_FALSE(program_->Start());
  }

  void script(std::string_view text) { write_file(tools_.dir() / "restore.bat", text); }

  std::size_t checks() const {
    auto c = tools_.commands();
    return static_cast<std::size_t>(std::count(c.begin(), c.end(), "tasklist"));
  }
  // Lets n more checks go by.
  void pass_checks(std::size_t n) {
    auto target = checks() + n;
    ASSERT_TRUE(eventually([&] { return checks() >= target; }));
  }
  Lines netsh_commands() const {
    Lines out;
    for (auto& c : tools_.commands()) {
      if (c != "tasklist") out.push_back(c);
    }
    return out;
  }

  FakeTools tools_;
  Recorder log_;
  Recorder run_;
  // Called with each command the guard runs, before it runs.
  std::mutex hook_mu_;
  std::function<void(std::string_view)> on_command_;

  // Starts the guard on first_script with the tray program away; as the script's first line
  // runs, the task list becomes `listing`.
  void start_and_list_after_first_line(const char* listing) {
    tools_.tasklist("absent.txt");
    script(first_script);
    on_command_ = [this, listing](std::string_view command) {
      if (command.find("192.168.1.1") != std::string_view::npos) tools_.tasklist(listing);
    };
    start();
  }
  void stop_listing_changes() {
    std::lock_guard lock(hook_mu_);
    on_command_ = nullptr;
  }
  std::optional<Program> program_;  // declared last: its loop ends before the rest goes
};

TEST_F(Guard, RestoresOnceEachTimeTheTrayProgramIsGoneAndAgainWhenTheScriptChanges) {
  tools_.tasklist("present.txt");
  script(first_script);
  start();

  // Present: check after check, nothing runs and nothing is logged.
  pass_checks(3);
  EXPECT_EQ(log_.lines(), Lines{"开始服务"});
  EXPECT_TRUE(netsh_commands().empty());

  // Gone: the script's lines run once, in file order, each logged.
  tools_.tasklist("absent.txt");
  ASSERT_TRUE(eventually([&] { return netsh_commands().size() >= 3; }));
  pass_checks(3);
  const Lines first_run = {
      "netsh interface ip set dns \"Ethernet 2\" static 192.168.1.1",
      "netsh interface ip add dns \"Ethernet 2\" 192.168.1.2 index=1",
      "netsh interface ip set dns Wi-Fi static 223.5.5.5",
  };
  EXPECT_EQ(netsh_commands(), first_run);
  EXPECT_EQ(run_.lines(), (Lines{
                              "netsh interface ip set dns \"Ethernet 2\" static 192.168.1.1",
                              "netsh interface ip add dns \"Ethernet 2\" 192.168.1.2 index=1",
                              "netsh interface ip set dns \"Wi-Fi\" static 223.5.5.5",
                          }));
  EXPECT_EQ(log_.lines(),
            (Lines{
                "开始服务",
                "restore dns cmd: netsh interface ip set dns \"Ethernet 2\" static 192.168.1.1",
                "restore dns cmd: netsh interface ip add dns \"Ethernet 2\" 192.168.1.2 index=1",
                "restore dns cmd: netsh interface ip set dns \"Wi-Fi\" static 223.5.5.5",
            }));

  // Rewritten while the tray program is still away: the new content runs at the next check.
  script("netsh interface ip set dns \"Ethernet 2\" static 10.0.0.53\n");
  ASSERT_TRUE(eventually([&] { return netsh_commands().size() == 4; }));
  pass_checks(3);
  EXPECT_EQ(netsh_commands().back(), "netsh interface ip set dns \"Ethernet 2\" static 10.0.0.53");
  EXPECT_EQ(netsh_commands().size(), 4u);

  // The tray program comes back, leaves the same script and dies again: its DNS settings
  // need putting back again, so the same script runs once more, once.
  tools_.tasklist("present.txt");
  pass_checks(2);
  EXPECT_EQ(netsh_commands().size(), 4u) << "ran while the tray program was there";
  tools_.tasklist("absent.txt");
  ASSERT_TRUE(eventually([&] { return netsh_commands().size() >= 5; }));
  pass_checks(3);
  EXPECT_EQ(netsh_commands().size(), 5u);
  EXPECT_EQ(netsh_commands().back(), "netsh interface ip set dns \"Ethernet 2\" static 10.0.0.53");

  EXPECT_FALSE(program_->Stop());
  EXPECT_EQ(log_.lines().back(), "停止服务");
}

// The tray program started again while the script runs: the lines left would undo its switch.
// They are left alone, and the next absence runs the whole script.
TEST_F(Guard, TrayProgramBackMidScriptStopsTheRestUntilItIsGoneAgain) {
  start_and_list_after_first_line("present.txt");
  ASSERT_TRUE(eventually([&] { return netsh_commands().size() >= 1; }));
  pass_checks(3);
  EXPECT_EQ(netsh_commands(), Lines{"netsh interface ip set dns \"Ethernet 2\" static 192.168.1.1"});

  stop_listing_changes();
  tools_.tasklist("absent.txt");
  ASSERT_TRUE(eventually([&] { return netsh_commands().size() >= 4; }));
  pass_checks(3);
  EXPECT_EQ(netsh_commands().size(), 4u);
  EXPECT_EQ(netsh_commands().back(), "netsh interface ip set dns Wi-Fi static 223.5.5.5");
}

// A listing that fails in the middle of a restore does not end the guard there: the
// interfaces still to come would stay on the tray program's address.
TEST_F(Guard, FailedListingMidScriptLetsTheRestRun) {
  start_and_list_after_first_line("no_system.txt");
  ASSERT_TRUE(eventually([&] { return netsh_commands().size() >= 3; }));
  stop_listing_changes();
  tools_.tasklist("present.txt");
  pass_checks(1);
  EXPECT_EQ(netsh_commands().size(), 3u);
}

TEST_F(Guard, OtherImageNamesCountAsAbsent) {
  for (const char* listing : {"other_case.txt", "renamed.txt"}) {
    SCOPED_TRACE(listing);
    tools_.tasklist(listing);
    script("netsh interface ip set dns Wi-Fi static 9.9.9.9\n");
    start();
    ASSERT_TRUE(eventually([&] { return !netsh_commands().empty(); }));
    program_.reset();
    std::filesystem::remove(tools_.log_path());
  }
}

TEST_F(Guard, FailedLinesAreLoggedAndTheRestStillRuns) {
  tools_.tasklist("absent.txt");
  tools_.fail_commands("*192.168.1.1*");
  // Edited by hand on Windows: every line keeps its CR.
  script("netsh interface ip set dns Ethernet static 192.168.1.1\r\n"
         "netsh interface ip add dns Ethernet 192.168.1.2 index=1\r\n");
  start();
  ASSERT_TRUE(eventually([&] { return log_.lines().size() >= 3; }));
  pass_checks(2);
  EXPECT_EQ(log_.lines(),
            (Lines{
                "开始服务",
                "failed to restore dns server",
                "restore dns cmd: netsh interface ip add dns Ethernet 192.168.1.2 index=1\r",
            }));
  EXPECT_EQ(netsh_commands(), (Lines{
                                  "netsh interface ip set dns Ethernet static 192.168.1.1\r",
                                  "netsh interface ip add dns Ethernet 192.168.1.2 index=1\r",
                              }));
}

TEST_F(Guard, MissingScriptIsLoggedAtEveryCheckEmptyScriptRunsNothing) {
  tools_.tasklist("absent.txt");
  start();
  pass_checks(3);
  // The loop may be between its check and its log line; let it finish that round.
  program_.reset();
  auto missing = log_.lines();
  ASSERT_GE(missing.size(), 4u);
  EXPECT_EQ(missing[0], "开始服务");
  EXPECT_TRUE(std::all_of(missing.begin() + 1, missing.end(),
                          [](auto& l) { return l == "restore file not exist."; }));

  // Empty at the first check: equal to the empty content already "run", so nothing happens.
  script("");
  auto before = log_.lines().size();
  start();
  pass_checks(3);
  auto after = log_.lines();
  EXPECT_EQ(Lines(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
            Lines{"开始服务"});
  EXPECT_TRUE(run_.lines().empty());
}

TEST_F(Guard, FirstCheckComesOnePeriodAfterStart) {
  tools_.tasklist("absent.txt");
  script("netsh interface ip set dns Wi-Fi static 9.9.9.9\n");
  constexpr auto p = 300ms;
  auto started = std::chrono::steady_clock::now();
  start(p);
  ASSERT_TRUE(eventually([&] { return checks() >= 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, p);
  ASSERT_TRUE(eventually([&] { return netsh_commands().size() == 1; }));
}

TEST(GuardService, SettingsAreFixed) {
  auto config = serviceConfig();
  EXPECT_EQ(config.name, "Zelvan-test");
  EXPECT_EQ(config.display_name, "service Display Name");
  EXPECT_EQ(config.description, "service description");
  GuardSettings defaults;
  EXPECT_EQ(defaults.period, 3s);
  EXPECT_EQ(defaults.script, "restore.bat");
  EXPECT_EQ(defaults.image, "Zelvan_DoH.exe");
}

}  // namespace
}  // namespace zelvan::guard
