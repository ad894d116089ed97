// Real clients (dig, kdig) against our UDP and TCP listeners on 127.0.0.1 and ::1, forwarding
// over a udp or a tcp upstream to a real unbound.

#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "e2e/command_support.hpp"
#include "dispatcher/transport_support.hpp"
#include "e2e/unbound_support.hpp"
#include "servers/loopback_dial.hpp"
#include "zelvan-doh-main/dispatcher/dispatcher.hpp"
#include "zelvan-doh-main/dispatcher/logger.hpp"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::CommandResult;
using test::have_program;
using test::run_command;

// The dispatcher with one upstream ("udp" or "tcp") to unbound, serving four listeners.
class ListenerE2E : public ::testing::TestWithParam<std::string> {
 protected:
  // Skips unless unbound, dig and kdig are all present. It starts unbound with the test records
  // and sends the global dispatcher log to a memory sink at debug level, because the listeners'
  // ports can only be read from that log. It then chooses the upstream from the test parameter,
  // starts StartServer on the strand with a cancellation slot, and waits for four listeners. The
  // completion handler hands StartServer's error to result_.
  void SetUp() override {
    if (!test::unbound_available() || !have_program("dig") || !have_program("kdig")) {
      GTEST_SKIP() << "needs unbound, dig and kdig";
    }
    test::UnboundOptions options;
    options.local_data = {"a.example. 300 IN A 192.0.2.1", "a.example. 300 IN AAAA 2001:db8::1",
                          "b.example. 300 IN A 192.0.2.2"};
    auto u = test::Unbound::start(options);
    ASSERT_TRUE(u) << u.error().message();
    unbound_ = std::move(*u);

    sink_ = std::make_shared<MemorySink>();
    dispatcher_log().set_sink(sink_);
    dispatcher_log().set_level(LogLevel::debug);

    const auto ex = io_.executor();
    const auto address = asio::ip::make_address("127.0.0.1");
    if (GetParam() == "udp") {
      d_.upstreams["unbound"] = test::make_udp_upstream(ex, {address, unbound_->port()});
    } else {
      d_.upstreams["unbound"] = test::make_tcp_upstream(ex, {address, unbound_->port()}, 10s);
    }
    // Port 0 lets the kernel choose each port, which is why the addresses must be read back from
    // the log.
    config_->Dispatcher.Bind = {"udp://127.0.0.1:0", "tcp://127.0.0.1:0", "udp://[::1]:0",
                                "tcp://[::1]:0"};
    asio::co_spawn(strand_, d_.StartServer(),
                   asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr, Error err) {
                     result_.set_value(std::move(err));
                   }));
    // running_ tells TearDown there is a server to cancel. It is set only after the spawn, so a
    // skipped or failed setup stops nothing.
    running_ = true;

    static const std::regex line("StartServer: (udp|tcp) server started at ([^\" ]+)");
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Polls the log every 5 ms for up to 5 s. listeners_ is rebuilt from all lines on each pass,
    // so an address is never listed twice, and the loop ends once four started lines appear.
    while (listeners_.size() < 4 && std::chrono::steady_clock::now() < until) {
      listeners_.clear();
      for (const auto& l : sink_->lines()) {
        std::smatch m;
        if (std::regex_search(l, m, line)) listeners_.emplace_back(m[1].str(), m[2].str());
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(listeners_.size(), 4u) << sink_->text();
  }

  void TearDown() override {
    if (running_) {
      // The terminal cancellation is emitted on strand_, the executor that StartServer runs on.
      // TearDown then waits at most 3 s for the completion handler to fill result_.
      asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
      result_.get_future().wait_for(3s);
    }
    // The pooled sockets belong to the io_context: free them while it still exists.
    d_.upstreams.clear();
    // dispatcher_log is global, so its default sink and info level are restored for the tests that
    // follow.
    dispatcher_log().set_sink(stderr_sink());
    dispatcher_log().set_level(LogLevel::info);
  }

  // "@127.0.0.1 -p 1234" for dig and kdig.
  static std::string server_args(const std::string& address) {
    // Splitting at the last colon keeps an IPv6 address whole, and its brackets are then stripped:
    // "[::1]:5353" gives "@::1 -p 5353".
    const auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    return "@" + host + " -p " + address.substr(colon + 1);
  }

  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::shared_ptr<Config> config_ = std::make_shared<Config>();
  Dispatcher d_{config_};  // outlives the io threads and everything they run
  std::unique_ptr<test::Unbound> unbound_;
  std::shared_ptr<MemorySink> sink_;
  test::IoThreads io_{2};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_.io());
  asio::cancellation_signal stop_;
  std::promise<Error> result_;
  bool running_ = false;
  std::vector<std::pair<std::string, std::string>> listeners_;  // (protocol, address)
};

TEST_P(ListenerE2E, DigAndKdigGetUnboundsAnswersOnEveryListener) {
  for (const auto& [proto, address] : listeners_) {
    // Each listener is queried by both clients. +tcp or +notcp makes the client use the listener's
    // own protocol, and timeout 10 with +retry=0 +time=3 keeps a dead listener from stalling the
    // test.
    for (const std::string client : {"dig", "kdig"}) {
      SCOPED_TRACE(client + " " + proto + " " + address);
      const std::string base = "timeout 10 " + client + " " + server_args(address) +
                               (proto == "tcp" ? " +tcp" : " +notcp") + " +retry=0 +time=3 ";
      auto a = run_command(base + "+short a.example A");
      EXPECT_EQ(a.status, 0) << a.out;
      // +short prints only the record data, one line per answer.
      EXPECT_EQ(a.out, "192.0.2.1\n");
      auto aaaa = run_command(base + "+short a.example AAAA");
      EXPECT_EQ(aaaa.out, "2001:db8::1\n");
      // Without +short, the full output includes the status line that shows NXDOMAIN.
      auto nx = run_command(base + "nx.example A");
      EXPECT_NE(nx.out.find("status: NXDOMAIN"), std::string::npos) << nx.out;
    }
  }
}

// dig keeps one TCP connection for both questions: two framed replies on it.
TEST_P(ListenerE2E, TwoQueriesOnOneTCPConnection) {
  for (const auto& [proto, address] : listeners_) {
    if (proto != "tcp") continue;
    SCOPED_TRACE(address);
    // Clearing the sink leaves only the lines from this dig run.
    sink_->clear();
    auto r = run_command("timeout 10 dig " + server_args(address) +
                         " +tcp +keepopen +retry=0 +time=3 +short a.example A b.example A");
    EXPECT_EQ(r.out, "192.0.2.1\n192.0.2.2\n");
    // Two query lines with the same client address and port mean both queries came over one TCP
    // connection.
    auto queries = lines_with("listenAndServeTCP " + address + ": new query from ");
    ASSERT_EQ(queries.size(), 2u) << sink_->text();
    static const std::regex from("new query from ([^\" ]+)");
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(queries[0], m1, from));
    ASSERT_TRUE(std::regex_search(queries[1], m2, from));
    EXPECT_EQ(m1[1].str(), m2[1].str()) << "the queries came over two connections";
  }
}

// The parameter names the test instances, so they end in /udp and /tcp.
INSTANTIATE_TEST_SUITE_P(Upstream, ListenerE2E, ::testing::Values("udp", "tcp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zelvan::dispatcher
