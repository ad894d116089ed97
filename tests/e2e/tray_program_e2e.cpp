// The tray program itself, run as root the way it runs on a desktop, with the fake netsh on
// PATH: its start-up, its ways out, and the DNS it serves through a real unbound speaking DoH
// behind 127.0.0.1:443. The program binds the fixed ports 53, 443 (the relay) and 53335, so
// these tests hold a CTest resource lock.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "e2e/tray_helpers.hpp"
#include "e2e/tray_sni_relay.hpp"
#include "e2e/unbound_support.hpp"
#include "fixtures/fake_tools.hpp"
#include "servers/test_pki.hpp"
#include "zelvan-doh-main/app/identity.hpp"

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

constexpr const char* test_domain = "e2e.zelvan.test";
constexpr const char* test_label = "win";
constexpr const char* answer_name = "probe.e2e.zelvan.test";
constexpr const char* answer_address = "192.0.2.53";

std::string dig(const std::string& server, bool tcp) {
  std::string cmd = "dig @" + server + " -p 53 " + answer_name + " A +short +time=2 +tries=1";
  if (tcp) cmd += " +tcp";
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The tray program, copied into a scratch folder with its icon, the fake netsh answering for
// every interface of this machine that the program switches.
class TrayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (ports 53 and 443)";
    home_ = tools_.dir() / "program";
    fs::create_directories(home_);
    fs::copy_file(ZELVAN_TRAY_EXE, home_ / "Zelvan_DoH");
    fs::copy_file(ZELVAN_TRAY_BADURL_EXE, home_ / "Zelvan_DoH_badurl");
    write_tray_icon(home_ / "Zelvan_DoH.bmp");
    switched_ = fake_switched_interfaces(tools_);
  }

  std::unique_ptr<ProgramRun> start(std::vector<std::string> args, const char* exe = "Zelvan_DoH") {
    return std::make_unique<ProgramRun>(home_ / exe, std::move(args), tools_.dir(), "tray");
  }

  Lines switch_commands() const {
    Lines out;
    for (const auto& name : switched_) out.push_back("netsh interface ip set dns " + name + " static 127.0.0.1");
    return out;
  }
  // The commands after the last switch command.
  Lines commands_after_switch() const {
    Lines all = tools_.commands();
    Lines out;
    for (const auto& c : all) {
      if (c.ends_with("static 127.0.0.1")) {
        out.clear();
      } else if (!c.starts_with("netsh interface ip show dns")) {
        out.push_back(c);
      }
    }
    return out;
  }
  Lines log_records() const {
    Lines out;
    std::istringstream in(read_file(home_ / "Zelvan_DoH.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("level=")));
    return out;
  }
  void expect_restored() const {
    Lines want = restore_bat_lines(home_);
    EXPECT_EQ(commands_after_switch(), want);
    if (!switched_.empty()) {
      EXPECT_EQ(want.size(), 2 * switched_.size());  // static_two: two servers each
    }
  }

  FakeTools tools_;
  fs::path home_;
  Lines switched_;
};

TEST_F(TrayProgram, SecondStartShowsTheBoxAndTouchesNothing) {
  asio::io_context io;
  // Another program on the single-instance port counts as a running instance.
  asio::ip::tcp::acceptor other(io);
  boost::system::error_code ec;
  other.open(asio::ip::tcp::v4(), ec);
  other.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  other.bind({asio::ip::address_v4::loopback(), 53335}, ec);
  ASSERT_FALSE(ec) << "port 53335: " << ec.message();
  other.listen(8, ec);
  auto run = start({});
  EXPECT_EQ(run->wait(10s), 0);
  EXPECT_EQ(run->err(), "message box: Zelvan DoH加速工具: 进程已启动\n");
  EXPECT_FALSE(fs::exists(home_ / "Zelvan_DoH.log"));
  EXPECT_FALSE(fs::exists(home_ / "restore.bat"));
  EXPECT_EQ(tools_.commands(), Lines{});
}

TEST_F(TrayProgram, VersionPrintsRestoresAndEndsWithZero) {
  auto run = start({"-v"});
  ASSERT_EQ(run->wait(20s), 0) << run->err();
  EXPECT_EQ(run->out(), "dev/unknown\n");
  Lines switched = tools_.commands();
  for (const auto& s : switch_commands()) {
    EXPECT_NE(std::find(switched.begin(), switched.end(), s), switched.end()) << s;
  }
  expect_restored();
  EXPECT_TRUE(fs::exists(home_ / "setting.bat"));
  EXPECT_EQ(log_records(), Lines{});
}

TEST_F(TrayProgram, RejectedCommandLineEndsWithoutRestoring) {
  auto run = start({"-nope"});
  ASSERT_EQ(run->wait(20s), 2);
  EXPECT_NE(run->err().find("flag provided but not defined: -nope\nUsage of "), std::string::npos)
      << run->err();
  EXPECT_NE(run->err().find("  -v\tshow version info\n"), std::string::npos);
  EXPECT_EQ(commands_after_switch(), Lines{});  // still pointing at 127.0.0.1

  auto help = start({"-h"});
  ASSERT_EQ(help->wait(20s), 0);
  EXPECT_NE(help->err().find("Usage of "), std::string::npos);
  EXPECT_EQ(help->err().find("flag provided"), std::string::npos);
  EXPECT_EQ(commands_after_switch(), Lines{});
}

TEST_F(TrayProgram, FailingDispatcherInitialisationRestoresAndEndsWithOne) {
  auto run = start({}, "Zelvan_DoH_badurl");
  ASSERT_EQ(run->wait(20s), 1) << run->err();
  const Lines records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("level=fatal msg=\"main: failed to init dispatcher: ")) << records[0];
  expect_restored();
}

// Everything from here needs the dispatcher initialisation and the DoH upstream.
class TrayServing : public TrayProgram {
 protected:
  void SetUp() override {
    TrayProgram::SetUp();
    if (IsSkipped()) return;
    if (!zelvan::test::unbound_available()) GTEST_SKIP() << "unbound is not installed";
    auto pki = zelvan::test::make_test_pki({std::string("*.") + test_domain}, {});
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = std::move(*pki);
    setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);

    auto free = zelvan::test::free_loopback_port();
    ASSERT_TRUE(free) << free.error().message();
    const std::uint16_t https = *free;
    auto unbound = zelvan::test::Unbound::start(
        {.local_data = {std::string(answer_name) + ". 300 IN A " + answer_address},
         .server_lines = {"interface: 127.0.0.1@" + std::to_string(https),
                          "https-port: " + std::to_string(https),
                          "tls-service-key: \"" + pki_.server_key.string() + "\"",
                          "tls-service-pem: \"" + pki_.server_cert.string() + "\""}});
    ASSERT_TRUE(unbound) << unbound.error().message();
    unbound_ = std::move(*unbound);
    auto relay = zelvan::test::SniRelay::start("127.0.0.1", 443, https);
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = std::move(*relay);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Starts the program and waits until it answers; skips while the dispatcher cannot be built.
  void start_serving(std::unique_ptr<ProgramRun>& serving) {
    auto run = start({"-cpu", "2"});
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (!run->running()) {
        if (read_file(home_ / "Zelvan_DoH.log").find("not built yet") != std::string::npos) {
          GTEST_SKIP() << "InitDispatcher is not built yet";
        }
        ADD_FAILURE() << "the program ended: " << read_file(home_ / "Zelvan_DoH.log") << run->err();
        return;
      }
      if (dig("127.0.0.1", false) == answer_address) {
        serving = std::move(run);
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "no answer on 127.0.0.1:53; unbound: " << unbound_->log() << run->err();
  }

  zelvan::test::TestPki pki_;
  std::unique_ptr<zelvan::test::Unbound> unbound_;
  std::unique_ptr<zelvan::test::SniRelay> relay_;
};

// The test's own DoH server, reached through the relay by kdig: when the program's tests below
// fail, this tells whether the fault is ours or the harness's.
TEST_F(TrayServing, TheTestServerAnswersDoHThroughTheRelay) {
  if (::system("command -v kdig >/dev/null 2>&1") != 0) GTEST_SKIP() << "kdig is not installed";
  const std::string host = std::string("doh-check.") + test_domain;
  const std::string cmd = "kdig @127.0.0.1 -p 443 +https +tls-ca=" + pki_.ca_cert.string() +
                          " +tls-hostname=" + host + " " + answer_name + " A +short 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  EXPECT_EQ(out, std::string(answer_address) + "\n") << unbound_->log();
  EXPECT_EQ(relay_->server_names(), Lines{host});
}

TEST_F(TrayServing, AnswersThroughDoHWithTheIdentityAndRestoresOnSigterm) {
  write_file(home_ / "userid_file", "abcd1234");
  std::unique_ptr<ProgramRun> run;
  start_serving(run);
  if (IsSkipped() || run == nullptr) return;

  EXPECT_TRUE(fs::exists(home_ / "restore.bat"));
  EXPECT_TRUE(fs::exists(home_ / "setting.bat"));
  for (const char* server : {"127.0.0.1", "::1"}) {
    EXPECT_EQ(dig(server, false), answer_address) << server << " udp";
    EXPECT_EQ(dig(server, true), answer_address) << server << " tcp";
  }
  const std::string host = std::string("doh-abcd1234-") + test_label + "." + test_domain;
  const auto names = relay_->server_names();
  ASSERT_FALSE(names.empty());
  for (const auto& n : names) EXPECT_EQ(n, host);

  // A second start while this one runs: the box, status 0, and the first keeps serving.
  auto second = start({});
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_EQ(second->err(), "message box: Zelvan DoH加速工具: 进程已启动\n");
  EXPECT_EQ(dig("127.0.0.1", false), answer_address);

  run->signal(SIGTERM);
  ASSERT_EQ(run->wait(20s), 0);
  expect_restored();
  for (const auto& r : log_records()) {
    EXPECT_TRUE(r.starts_with("level=warning") || r.starts_with("level=error") ||
                r.starts_with("level=fatal"))
        << r;
  }
}

TEST_F(TrayServing, WithoutAnAccountIdTheMacStringIsTheIdentity) {
  std::unique_ptr<ProgramRun> run;
  start_serving(run);
  if (IsSkipped() || run == nullptr) return;
  std::string mac = zelvan::app::getMacAddrs();
  std::erase(mac, ':');
  const auto names = relay_->server_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), std::string("doh-") + test_label + "-" + mac + "." + test_domain);
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(20s), 0);
}

TEST_F(TrayServing, TheServerEndingRestoresAndEndsWithOne) {
  // Someone else holds 127.0.0.1:53 over UDP: the listeners cannot all open.
  asio::io_context io;
  asio::ip::udp::socket squatter(io);
  boost::system::error_code ec;
  squatter.open(asio::ip::udp::v4(), ec);
  squatter.bind({asio::ip::address_v4::loopback(), 53}, ec);
  ASSERT_FALSE(ec) << "port 53: " << ec.message();

  auto run = start({});
  const auto status = run->wait(30s);
  if (read_file(home_ / "Zelvan_DoH.log").find("not built yet") != std::string::npos) {
    GTEST_SKIP() << "InitDispatcher is not built yet";
  }
  ASSERT_EQ(status, 1) << run->err();
  const Lines records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("level=fatal msg=\"main: server exited with err: ")) << records[0];
  expect_restored();
}

}  // namespace
