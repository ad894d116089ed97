// The guard service and the tray program together, as installed side by side: the tray
// program switches the DNS (fake netsh) and writes restore.bat, the guard watches the real
// process list (the fake tasklist in its live mode), and when the tray program is killed with
// SIGKILL, the guard puts the DNS back at its next check. Runs as root: the tray program binds
// port 53, under the fixed-ports lock of this program.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "e2e/tray_helpers.hpp"
#include "fixtures/fake_tools.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelvan::testing::FakeTools;
using zelvan::testing::ProgramRun;
using zelvan::testing::fake_switched_interfaces;
using zelvan::testing::restore_bat_lines;
using zelvan::testing::write_tray_icon;
using zelvan::testing::read_file;
using zelvan::testing::write_file;
using Lines = std::vector<std::string>;

constexpr const char* kill_marker = "# the test killed the tray program";

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (condition()) return true;
  }
  return condition();
}

bool port_53_open() {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), 53}, ec);
  return !ec;
}

class TrayGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (port 53)";
    home_ = tools_.dir() / "program";
    fs::create_directories(home_);
    // The name the guard watches for; short enough to be the process name whole.
    fs::copy_file(ZELVAN_TRAY_EXE, home_ / "Zelvan_DoH.exe");
    fs::copy_file(ZELVAN_GUARD_EXE, home_ / "zelvan-doh-server");
    write_tray_icon(home_ / "Zelvan_DoH.bmp");
    switched_ = fake_switched_interfaces(tools_).size();
    if (switched_ == 0) GTEST_SKIP() << "no interface here that the tray program would switch";
    setenv("ZELVAN_FAKE_TASKLIST_LIVE", "1", 1);
  }
  void TearDown() override { unsetenv("ZELVAN_FAKE_TASKLIST_LIVE"); }

  void mark_log(const std::string& line) const {
    std::ofstream(tools_.log_path(), std::ios::app) << line << '\n';
  }

  FakeTools tools_;
  fs::path home_;
  std::size_t switched_ = 0;
};

TEST_F(TrayGuard, KilledTrayProgramIsRestoredAtTheGuardsNextCheck) {
  ProgramRun tray(home_ / "Zelvan_DoH.exe", {}, home_, "tray");
  ASSERT_TRUE(tray.spawned());
  ASSERT_TRUE(eventually([&] { return !tray.running() || port_53_open(); }, 20s));
  ASSERT_TRUE(tray.running()) << read_file(home_ / "Zelvan_DoH.log") << tray.err();
  const Lines restore = restore_bat_lines(home_);
  ASSERT_EQ(restore.size(), 2u * switched_);  // static_two: two servers per interface

  const std::size_t before_guard = tools_.commands().size();
  ProgramRun guard(home_ / "zelvan-doh-server", {}, tools_.dir(), "guard");
  ASSERT_TRUE(guard.spawned());
  // The guard has looked at least once while the tray program was there.
  auto guard_checks = [&] {
    const Lines all = tools_.commands();
    return std::count(all.begin() + static_cast<std::ptrdiff_t>(before_guard), all.end(),
                      std::string("tasklist"));
  };
  ASSERT_TRUE(eventually([&] { return guard_checks() >= 1; }, 10s)) << guard.err();

  ASSERT_EQ(tray.kill_and_wait(SIGKILL), -SIGKILL) << "the tray program had ended";
  mark_log(kill_marker);

  auto after_kill = [&] {
    const Lines all = tools_.commands();
    auto at = std::find(all.begin(), all.end(), std::string(kill_marker));
    return Lines(at == all.end() ? all.end() : at + 1, all.end());
  };
  // The guard looks for the tray program again before each line after the first.
  auto restored = [&] {
    Lines after = after_kill();
    std::erase(after, std::string("tasklist"));
    return std::search(after.begin(), after.end(), restore.begin(), restore.end()) != after.end();
  };
  ASSERT_TRUE(eventually(restored, 10s)) << guard.err();
  EXPECT_EQ(guard.kill_and_wait(SIGTERM), 0) << guard.err();

  // While the tray program lived the guard only looked.
  const Lines all = tools_.commands();
  const auto marker = std::find(all.begin(), all.end(), std::string(kill_marker));
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before_guard); it != marker; ++it) {
    EXPECT_EQ(*it, "tasklist");
  }
  // Within one check period: at most the one check that found it gone came before the
  // restore (none when a check already under way saw it go).
  Lines after = after_kill();
  std::erase(after, std::string("tasklist"));
  EXPECT_EQ(after.front(), restore.front());
  after = after_kill();
  const auto first_restore = std::find(after.begin(), after.end(), restore.front());
  EXPECT_LE(std::count(after.begin(), first_restore, std::string("tasklist")), 1) << guard.err();
  EXPECT_EQ(std::count(after.begin(), first_restore, std::string("tasklist")),
            first_restore - after.begin());
  std::istringstream script(read_file(home_ / "restore.bat"));
  for (std::string line; std::getline(script, line);) {
    EXPECT_NE(guard.err().find("restore dns cmd: " + line + "\n"), std::string::npos)
        << line << "\n" << guard.err();
  }
}

}  // namespace
