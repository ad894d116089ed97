// Every upstream protocol end to end: dig and kdig ask the zelvan-dispatcher tool, which
// forwards over udp, tcp, dot or doh to a real unbound, directly or through microsocks. Also
// the tool's ways out, and the TLS trust of dot and doh upstreams built in-process.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "e2e/command_support.hpp"
#include "dispatcher/dns_support.hpp"
#include "e2e/unbound_support.hpp"
#include "servers/loopback_dial.hpp"
#include "servers/test_pki.hpp"
#include "zelvan-doh-main/dispatcher/new_upstream.hpp"

extern char** environ;

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef ZELVAN_DISPATCHER_EXE
#define ZELVAN_DISPATCHER_EXE ""
#endif

using test::CommandResult;
using test::have_program;
using test::run_command;

// A child process whose standard output and error go to a file. The destructor kills it if
// it still runs.
class Child {
 public:
  static Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv,
                                              fs::path log) {
    std::unique_ptr<Child> c(new Child());
    c->log_ = std::move(log);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, c->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawnp(&c->pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return failf("spawn {}: {}", argv[0], std::strerror(rc));
    return c;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string log() const { return test::read_file(log_); }

  // The exit status once it has ended within limit; -1 when it was still running (it is
  // killed then) or died of a signal.
  int wait(std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (pid_ > 0) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  int stop(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
    return wait();
  }
  bool running() {
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }

  // Waits until the log holds text; false when the process ended or limit passed first.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      if (!running()) return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  Child() = default;
  pid_t pid_ = -1;
  fs::path log_;
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// One unbound with DoT and DoH, a test CA it is signed by, and microsocks, for the whole
// suite; each test writes a configuration and runs the tool on it.
class ProtocolsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::unbound_available() || !have_program("dig") || !have_program("kdig") ||
        !have_program("microsocks") || fs::path(ZELVAN_DISPATCHER_EXE).empty()) {
      return;
    }
    // doh.invalid never resolves: the DoH URL names it, and the dial still reaches addr.
    auto pki = test::make_test_pki({"dns.test", "doh.invalid"}, {"127.0.0.1"});
    if (!pki) {
      setup_error_ = pki.error().message();
      return;
    }
    pki_ = new test::TestPki(std::move(*pki));
    auto u = test::Unbound::start({.local_data = {"a.example. 300 IN A 192.0.2.1",
                                                  "a.example. 300 IN AAAA 2001:db8::1"},
                                   .server_lines = {},
                                   .tls_cert = pki_->server_cert.string(),
                                   .tls_key = pki_->server_key.string()});
    if (!u) {
      setup_error_ = u.error().message();
      return;
    }
    unbound_ = u->release();
    auto port = test::free_loopback_port();
    if (!port) {
      setup_error_ = port.error().message();
      return;
    }
    socks_ = "127.0.0.1:" + std::to_string(*port);
    auto ms = Child::spawn({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(*port)},
                           pki_->dir / "microsocks.log");
    if (!ms) {
      setup_error_ = ms.error().message();
      return;
    }
    microsocks_ = ms->release();
    if (!wait_for_tcp(*port)) setup_error_ = "microsocks did not start listening";
  }
  static void TearDownTestSuite() {
    delete microsocks_;
    delete unbound_;
    if (pki_ != nullptr) fs::remove_all(pki_->dir);
    delete pki_;
    microsocks_ = nullptr;
    unbound_ = nullptr;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    if (microsocks_ == nullptr) GTEST_SKIP() << "needs unbound, dig, kdig and microsocks";
    dir_ = test::make_temp_dir("zelvan-protocols-");
  }
  void TearDown() override {
    tool_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static bool wait_for_tcp(std::uint16_t port) {
    asio::io_context io;
    for (int i = 0; i < 500; ++i) {
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Where each protocol reaches unbound.
  static std::string unbound_addr(const std::string& protocol) {
    const std::uint16_t port = protocol == "dot"   ? unbound_->tls_port()
                               : protocol == "doh" ? unbound_->https_port()
                                                   : unbound_->port();
    return "127.0.0.1:" + std::to_string(port);
  }

  // The YAML of one upstream entry, indented under "upstream:".
  static std::string upstream_yaml(const std::string& name, const std::string& protocol,
                                   const std::string& addr, const std::string& socks5 = "",
                                   const std::string& extra = "") {
    std::string y = "  " + name + ":\n    protocol: " + protocol + "\n    addr: \"" + addr + "\"\n";
    if (!socks5.empty()) y += "    socks5: \"" + socks5 + "\"\n";
    if (protocol == "dot") y += "    dot:\n      server_name: dns.test\n      idle_timeout: 10\n";
    if (protocol == "tcp") y += "    tcp:\n      idle_timeout: 10\n";
    // Host and port of the URL are not where the connection goes.
    if (protocol == "doh") y += "    doh:\n      url: \"https://doh.invalid:8443/dns-query\"\n";
    return y + extra;
  }

  // Writes the configuration, starts the tool on it and waits for both listeners.
  void start_tool(const std::string& upstreams, bool with_ca = true) {
    auto port = test::free_loopback_port();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    std::string yaml = "dispatcher:\n  bind:\n    - \"udp://127.0.0.1:" + std::to_string(port_) +
                       "\"\n    - \"tcp://127.0.0.1:" + std::to_string(port_) + "\"\n";
    yaml += "upstream:\n" + upstreams;
    if (with_ca) yaml += "ca:\n  path:\n    - \"" + pki_->ca_cert.string() + "\"\n";
    std::ofstream(dir_ / "config.yaml") << yaml;
    auto tool = Child::spawn({ZELVAN_DISPATCHER_EXE, "-config", (dir_ / "config.yaml").string(),
                              "-cpu", "2"},
                             dir_ / "tool.log");
    ASSERT_TRUE(tool) << tool.error().message();
    tool_ = std::move(*tool);
    ASSERT_TRUE(tool_->wait_for_log("StartServer: tcp server started at")) << tool_->log();
    ASSERT_TRUE(tool_->wait_for_log("StartServer: udp server started at")) << tool_->log();
  }

  // dig over UDP and kdig over TCP to the tool; both must get unbound's answer.
  void expect_answers() {
    const std::string at = "@127.0.0.1 -p " + std::to_string(port_);
    for (const std::string& client :
         {"dig " + at + " +notcp", "kdig " + at + " +tcp"}) {
      SCOPED_TRACE(client);
      auto a = run_command("timeout 15 " + client + " +retry=0 +time=6 +short a.example A");
      EXPECT_EQ(a.out, "192.0.2.1\n") << tool_->log();
      auto aaaa = run_command("timeout 15 " + client + " +retry=0 +time=6 +short a.example AAAA");
      EXPECT_EQ(aaaa.out, "2001:db8::1\n") << tool_->log();
    }
  }

  static inline test::TestPki* pki_ = nullptr;
  static inline test::Unbound* unbound_ = nullptr;
  static inline Child* microsocks_ = nullptr;
  static inline std::string socks_;
  static inline std::string setup_error_;

  fs::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> tool_;
};

class EveryProtocol : public ProtocolsE2E,
                      public ::testing::WithParamInterface<std::tuple<std::string, bool>> {};

TEST_P(EveryProtocol, DigAndKdigGetUnboundsAnswer) {
  const auto& [protocol, via_socks5] = GetParam();
  // A proxy for udp is ignored: name one where nothing listens.
  const std::string socks5 = !via_socks5 ? "" : protocol == "udp" ? "127.0.0.1:9" : socks_;
  const std::string target = unbound_addr(protocol);
  const std::string proxied = "connected to " + target;
  const std::size_t before = count_of(microsocks_->log(), proxied);

  ASSERT_NO_FATAL_FAILURE(start_tool(upstream_yaml("u", protocol, target, socks5)));
  expect_answers();

  const std::size_t after = count_of(microsocks_->log(), proxied);
  if (via_socks5 && protocol != "udp") {
    EXPECT_GT(after, before) << "no connection went through microsocks";
  } else {
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(tool_->stop(SIGTERM), 0) << tool_->log();
}

INSTANTIATE_TEST_SUITE_P(
    Upstreams, EveryProtocol,
    ::testing::Combine(::testing::Values("udp", "tcp", "dot", "doh"), ::testing::Bool()),
    [](const auto& info) {
      return std::get<0>(info.param) + (std::get<1>(info.param) ? "_via_socks5" : "_direct");
    });

// Upstreams that fail at once or never answer do not hold the reply up: the first accepted
// one comes back.
TEST_F(ProtocolsE2E, SeveralUpstreamsRaceAndTheFirstAcceptedReplyWins) {
  asio::io_context io;
  asio::ip::udp::socket blackhole(io, {asio::ip::make_address("127.0.0.1"), 0});  // never read
  auto closed = test::free_loopback_port();
  ASSERT_TRUE(closed);
  const std::string nothing_there = "127.0.0.1:" + std::to_string(*closed);
  const std::string silent = "127.0.0.1:" + std::to_string(blackhole.local_endpoint().port());
  ASSERT_NO_FATAL_FAILURE(start_tool(upstream_yaml("refused", "tcp", nothing_there) +
                                     upstream_yaml("silent", "udp", silent) +
                                     upstream_yaml("dot", "dot", unbound_addr("dot")) +
                                     upstream_yaml("proxied-doh", "doh", unbound_addr("doh"), socks_) +
                                     upstream_yaml("plain-udp", "udp", unbound_addr("udp"))));
  const auto start = std::chrono::steady_clock::now();
  expect_answers();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "an upstream held the replies up";
  static const std::regex accepted("reply from upstream (proxied-doh|plain-udp|dot) accepted");
  EXPECT_TRUE(std::regex_search(tool_->log(), accepted)) << tool_->log();
  EXPECT_EQ(tool_->stop(SIGINT), 0) << tool_->log();
}

// What the tool says and how it ends when it cannot serve.
TEST_F(ProtocolsE2E, ToolRefusesWhatItCannotServe) {
  const fs::path missing = dir_ / "missing.yaml";
  std::ofstream(dir_ / "bad.yaml") << "dispatcher:\n  bind: \"udp://127.0.0.1:53\"\n";
  std::ofstream(dir_ / "caps.yaml") << "upstream:\n  u:\n    addr: 127.0.0.1:53\n    protocol: UDP\n";
  std::ofstream(dir_ / "empty.yaml") << "";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Row> rows = {
      {{}, 2, "-config is required"},
      {{"-config", missing.string()}, 1,
       "zelvan-dispatcher: can not read config file: open " + missing.string() +
           ": No such file or directory"},
      {{"-config", (dir_ / "bad.yaml").string()}, 1, "zelvan-dispatcher: can not load config file, "},
      {{"-config", (dir_ / "caps.yaml").string()}, 1,
       "zelvan-dispatcher: failed to init dispatcher: failed to init upstream u: unsupport "
       "protocol: UDP"},
      {{"-config", (dir_ / "empty.yaml").string()}, 1,
       "zelvan-dispatcher: failed to init dispatcher: no upstream"},
      {{"-nosuchflag"}, 2, "flag provided but not defined: -nosuchflag"},
      {{"-h"}, 0, "-config"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.says);
    std::vector<std::string> argv = {ZELVAN_DISPATCHER_EXE};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto tool = Child::spawn(argv, dir_ / "refused.log");
    ASSERT_TRUE(tool);
    EXPECT_EQ((*tool)->wait(), row.status);
    EXPECT_NE((*tool)->log().find(row.says), std::string::npos) << (*tool)->log();
  }
}

// --- TLS trust, in-process -----------------------------------------------------------------

std::vector<std::string> chain_of(Error e) {
  std::vector<std::string> out;
  for (; e; e = e.cause()) out.emplace_back(e.message());
  return out;
}

// dot and doh trust the configured pool, or the system's roots without one; a certificate
// neither trusts gets through only with insecure_skip_verify, and otherwise the exchange fails
// with the verification error in its chain.
TEST_F(ProtocolsE2E, CertificatesAreVerifiedUnlessSkipped) {
  test::IoThreads io(1);
  struct Row {
    std::string protocol;
    bool with_pool;
    bool skip_verify;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"dot", true, false, true},  {"dot", false, false, false}, {"dot", false, true, true},
      {"doh", true, false, true},  {"doh", false, false, false}, {"doh", false, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.protocol + (row.with_pool ? " with the test CA" : " with the system's roots") +
                 (row.skip_verify ? ", verification skipped" : ""));
    auto c = std::make_shared<BasicServerConfig>();
    c->Protocol = row.protocol;
    c->Addr = unbound_addr(row.protocol);
    c->DoT.ServerName = "dns.test";
    c->DoH.URL = "https://doh.invalid/dns-query";
    c->InsecureSkipVerify = row.skip_verify;
    auto u = NewUpstream(c, row.with_pool ? pki_->pool() : nullptr, io.executor());
    ASSERT_TRUE(u) << u.error().message();
    auto query = std::make_shared<const dns::Msg>(test::make_query("a.example."));
    auto reply = io.run((*u)->Exchange(Context::background(), query));
    if (row.ok) {
      ASSERT_TRUE(reply) << reply.error().message();
      ASSERT_TRUE(*reply);
      ASSERT_EQ((*reply)->answer.size(), 1u);
      EXPECT_EQ((*reply)->header.id, query->header.id);
      continue;
    }
    ASSERT_FALSE(reply);
    const auto chain = chain_of(reply.error());
    const bool verify_error = std::any_of(chain.begin(), chain.end(), [](const std::string& m) {
      return m.starts_with("tls: failed to verify certificate: ");
    });
    EXPECT_TRUE(verify_error) << reply.error().message();
    const std::string outer = row.protocol == "dot"
                                  ? "failed to dial new conntion: failed to tls handshake: "
                                  : "doHTTP: http request failed: ";
    EXPECT_TRUE(chain.front().starts_with(outer)) << chain.front();
  }
}

}  // namespace
}  // namespace zelvan::dispatcher
