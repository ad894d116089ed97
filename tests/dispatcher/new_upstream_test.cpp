/*
 * Checks NewUpstream, which turns a server config record into an upstream. The upstream is a
 * wrapper holding the query limit, the ECS option and the IP and domain policies, around one
 * transport per protocol: either a common transport with dial, write and read functions and an
 * optional connection pool, or a DoH one. Failures are checked for the order in which they are
 * found and for their whole chain of causes. The dialer tests use real loopback sockets to show
 * that dial and TLS handshake deadlines end a stalled connection and close what was opened.
 */
#include "zelvan-doh-main/dispatcher/new_upstream.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "dispatcher/io_support.hpp"
#include "net/deadline.hpp"
#include "net/socks5.hpp"
#include "zelvan-doh-main/dispatcher/dialers.hpp"
#include "zelvan-doh-main/dispatcher/upstream_common.hpp"
#include "zelvan-doh-main/dispatcher/upstream_doh.hpp"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Collects each error's message down the cause chain, outermost first, stopping at the first error
// that tests false.
std::vector<std::string> chain_of(Error e) {
  std::vector<std::string> out;
  for (; e; e = e.cause()) out.emplace_back(e.message());
  return out;
}

// A configuration built from a few fields; the rest at their defaults.
std::shared_ptr<BasicServerConfig> cfg(std::function<void(BasicServerConfig&)> fill) {
  // Addr is set before fill so rows that need no address still get one, and a row can clear it
  // again, as the DoH row does.
  auto c = std::make_shared<BasicServerConfig>();
  c->Addr = "127.0.0.1:53";
  fill(*c);
  return c;
}

class NewUpstreamTest : public ::testing::Test {
 protected:
  // Builds with nullptr as the second argument and io_'s executor; io_ is never run by these
  // tests.
  Result<std::shared_ptr<upstream>> build(const std::shared_ptr<BasicServerConfig>& c) {
    return NewUpstream(c, nullptr, io_.get_executor());
  }
  // Returns null when the transport is not an upstreamCommon, as for DoH.
  upstreamCommon* common_of(const std::shared_ptr<upstream>& u) {
    return dynamic_cast<upstreamCommon*>(u->basicUpstream.get());
  }

  asio::io_context io_;
};

// Every way construction can fail, with the whole chain of texts: layer i of a row is the
// prefix its level adds, so chain entry i is the concatenation of layers i.. (the cause
// keeps its own texts below the listed depth).
TEST_F(NewUpstreamTest, FailuresInOrderWithTheirTextsAndCauses) {
  struct Row {
    std::string name;
    std::shared_ptr<BasicServerConfig> config;
    std::vector<std::string> layers;
  };
  const std::string too_long = std::to_string(kMaxIdleTimeoutSeconds + 1);
  // Some rows hold several faults, of which only the earliest checked is reported; together the
  // rows fix the order: client subnet, IP policies, domain policies, protocol name, protocol
  // arguments, then dialer and pool set-up.
  const std::vector<Row> rows = {
      {"no record", nullptr, {"no server config"}},
      {"bad client subnet",
       cfg([](auto& c) { c.EDNS0.ClientSubnet = "192.0.2.0"; }),
       {"invaild ecs, ", "invalid ECS address [192.0.2.0], not a CIDR notation"}},
      {"bad client subnet wins over everything after it",
       cfg([](auto& c) {
         c.EDNS0.ClientSubnet = "192.0.2.0/33";
         c.Policies.IP = "bogus";
         c.Protocol = "quic";
       }),
       {"invaild ecs, ", "invalid ECS address [192.0.2.0/33], invalid net mask"}},
      {"bad ip policies",
       cfg([](auto& c) {
         c.Policies.IP = "accept|bogus";
         c.Policies.Domain = "bogus";
       }),
       {"failed to load ip policies, ", "invalid ip policies string, ", "unknown action [bogus]"}},
      {"bad domain policies",
       cfg([](auto& c) {
         c.Policies.Domain = "nope";
         c.Protocol = "quic";
       }),
       {"failed to load domain policies, ", "invalid domain policies string, ",
        "unknown action [nope]"}},
      {"protocol in capitals", cfg([](auto& c) { c.Protocol = "UDP"; }),
       {"unsupport protocol: UDP"}},
      {"unknown protocol", cfg([](auto& c) { c.Protocol = "doq"; }), {"unsupport protocol: doq"}},
      {"dot without server name", cfg([](auto& c) { c.Protocol = "dot"; }),
       {"protocol [dot] needs additional argument: server_name"}},
      {"dot: server name checked before the proxy",
       cfg([](auto& c) {
         c.Protocol = "dot";
         c.Socks5 = "no-port";
       }),
       {"protocol [dot] needs additional argument: server_name"}},
      {"doh without url",
       cfg([](auto& c) {
         c.Protocol = "doh";
         c.Socks5 = "no-port";
       }),
       {"protocol [doh] needs additional argument: url"}},
      {"tcp: proxy address without port", cfg([](auto& c) {
         // The TCP and DoT rows fail inside the dialer set-up and gain its two wrapping layers
         // above the SOCKS5 error; the DoH row below fails in its own dial-context set-up and has
         // one wrapping layer.
         c.Protocol = "tcp";
         c.Socks5 = "no-port";
       }),
       {"failed to init dialer: ", "failed to get upstream dialTCP func: ",
        "failed to init socks5 dialer: ", "address no-port: missing port in address"}},
      {"dot: proxy address with a bad port", cfg([](auto& c) {
         c.Protocol = "dot";
         c.DoT.ServerName = "dns.test";
         c.Socks5 = "127.0.0.1:socks";
       }),
       {"failed to init dialer: ", "failed to get upstream dialTCP func: ",
        "failed to init socks5 dialer: ", "address 127.0.0.1:socks: invalid port"}},
      {"doh: proxy address without port", cfg([](auto& c) {
         c.Protocol = "doh";
         c.DoH.URL = "https://dns.test/dns-query";
         // "::1" has colons but no port, so the address splitter reports too many colons rather
         // than a missing port.
         c.Socks5 = "::1";
       }),
       {"failed to init dialContext: ", "failed to init socks5 dialer: ",
        "address ::1: too many colons in address"}},
      {"doh: url not https", cfg([](auto& c) {
         c.Protocol = "doh";
         c.DoH.URL = "http://dns.test/dns-query";
       }),
       {"failed to init DoH: ", "invalid url scheme [http]"}},
      {"doh: url not absolute", cfg([](auto& c) {
         c.Protocol = "doh";
         c.DoH.URL = "/dns-query";
       }),
       {"failed to init DoH: ", "invalid url: "}},
      {"tcp: idle time-out past the nanosecond range", cfg([&](auto& c) {
         c.Protocol = "tcp";
         // One second past kMaxIdleTimeoutSeconds must be refused with the pool's argument error.
         c.TCP.IdleTimeout = kMaxIdleTimeoutSeconds + 1;
       }),
       {"invalid arguments in newConnPool"}},
      {"dot: idle time-out past the nanosecond range", cfg([&](auto& c) {
         c.Protocol = "dot";
         c.DoT.ServerName = "dns.test";
         // UINT64_MAX must be refused the same way as a value just past the limit.
         c.DoT.IdleTimeout = UINT64_MAX;
       }),
       {"invalid arguments in newConnPool"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto u = build(row.config);
    ASSERT_FALSE(u) << "built an upstream";
    const auto chain = chain_of(u.error());
    ASSERT_GE(chain.size(), row.layers.size()) << u.error().message();
    // Entry i is layers i onward joined: for the http-scheme row, chain[0] is "failed to init DoH:
    // invalid url scheme [http]" and chain[1] is "invalid url scheme [http]".
    for (std::size_t i = 0; i < row.layers.size(); ++i) {
      std::string want;
      for (std::size_t j = i; j < row.layers.size(); ++j) want += row.layers[j];
      // When the deepest layer ends in ": ", the parser's own words follow it, so only the
      // beginning is compared.
      if (row.layers.back().ends_with(": ")) {
        EXPECT_TRUE(chain[i].starts_with(want)) << chain[i];  // the parser's own words follow
      } else {
        EXPECT_EQ(chain[i], want);
      }
    }
  }
}

// What a valid record turns into: the wrapper's options, the transport and its pool.
TEST_F(NewUpstreamTest, BuildsTheWrapperAndTheTransportOfEachProtocol) {
  struct Row {
    std::string name;
    std::shared_ptr<BasicServerConfig> config;
    bool doh = false;
    std::chrono::seconds pool_ttl{0};  // 0: no pool
    bool drops_mismatched = false;
  };
  // The default and UDP rows both get a 10-second pool and drop mismatched replies. TCP and DoT
  // get a pool only with a non-zero idle time-out, and each reads only its own protocol's field,
  // as the 99 set on the other protocol shows.
  const std::vector<Row> rows = {
      {"empty protocol is udp", cfg([](auto&) {}), false, 10s, true},
      {"udp ignores socks5", cfg([](auto& c) {
         // SOCKS5 is not parsed for UDP, so even a non-address passes.
         c.Protocol = "udp";
         c.Socks5 = "not even an address";
       }),
       false, 10s, true},
      {"tcp without idle time-out", cfg([](auto& c) { c.Protocol = "tcp"; }), false, 0s},
      {"tcp with idle time-out", cfg([](auto& c) {
         c.Protocol = "tcp";
         c.TCP.IdleTimeout = 30;
         c.DoT.IdleTimeout = 99;
       }),
       false, 30s},
      {"dot with the largest idle time-out", cfg([](auto& c) {
         c.Protocol = "dot";
         c.DoT.ServerName = "dns.test";
         c.DoT.IdleTimeout = kMaxIdleTimeoutSeconds;
       }),
       false, std::chrono::seconds(kMaxIdleTimeoutSeconds)},
      {"dot without idle time-out", cfg([](auto& c) {
         c.Protocol = "dot";
         c.DoT.ServerName = "dns.test";
         c.TCP.IdleTimeout = 99;
       }),
       false, 0s},
      {"doh with an empty addr", cfg([](auto& c) {
         // DoH builds with an empty Addr and a host under .invalid, so construction needs neither
         // an address nor a resolvable host.
         c.Protocol = "doh";
         c.Addr.clear();
         c.DoH.URL = "https://unresolvable.invalid/dns-query?x=1";
         c.Socks5 = "127.0.0.1:1080";
       }),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto u = build(row.config);
    ASSERT_TRUE(u) << u.error().message();
    ASSERT_TRUE((*u)->basicUpstream);
    if (row.doh) {
      EXPECT_NE(dynamic_cast<upstreamDoH*>((*u)->basicUpstream.get()), nullptr);
      continue;
    }
    upstreamCommon* common = common_of(*u);
    ASSERT_NE(common, nullptr);
    EXPECT_TRUE(common->dialNewConn && common->writeMsg && common->readMsg);
    EXPECT_EQ(common->dropMismatched, row.drops_mismatched);
    // Every pool built here has a size cap of 65535 and a 2-second cleaner interval; only its ttl
    // follows the record.
    if (row.pool_ttl == 0s) {
      EXPECT_EQ(common->cp, nullptr);
    } else {
      ASSERT_NE(common->cp, nullptr);
      EXPECT_EQ(common->cp->ttl, row.pool_ttl);
      EXPECT_EQ(common->cp->maxSize, 65535);
      EXPECT_EQ(common->cp->cleanerInterval, 2s);
    }
  }
}

TEST_F(NewUpstreamTest, WrapperOptionsComeFromTheRecord) {
  // Zero and negative limits both leave bk empty.
  for (std::int64_t max : {-3, 0}) {
    auto u = build(cfg([&](auto& c) { c.MaxConcurrentQueries = max; }));
    ASSERT_TRUE(u);
    EXPECT_FALSE((*u)->bk.has_value()) << max << " means no limit";
  }

  auto plain = build(cfg([](auto&) {}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->edns0.clientSubnet || (*plain)->policies.ip || (*plain)->policies.domain);

  auto u = build(cfg([](auto& c) {
    c.MaxConcurrentQueries = 7;
    c.EDNS0.ClientSubnet = "192.0.2.77/24";
    c.EDNS0.OverwriteECS = true;
    c.Policies.IP = "deny_all";
    c.Policies.Domain = "accept|deny_all";
    c.Policies.CheckCNAME = true;
    c.Policies.DenyUnhandlableTypes = true;
    c.Policies.DenyErrorRcode = true;
    c.Policies.DenyEmptyIPReply = true;
    c.Deduplicate = true;
  }));
  ASSERT_TRUE(u) << u.error().message();
  ASSERT_TRUE((*u)->bk.has_value());
  EXPECT_EQ((*u)->bk->max(), 7);
  EXPECT_EQ((*u)->bk->inFlight(), 0);
  ASSERT_TRUE((*u)->edns0.clientSubnet.has_value());
  EXPECT_EQ((*u)->edns0.clientSubnet->family, 1);
  EXPECT_EQ((*u)->edns0.clientSubnet->source_prefix, 24);
  EXPECT_TRUE((*u)->edns0.overwriteECS);
  ASSERT_TRUE((*u)->policies.ip && (*u)->policies.domain);
  // "deny_all" gives one policy and "accept|deny_all" gives two, one per bar-separated entry.
  EXPECT_EQ((*u)->policies.ip->policies.size(), 1u);
  EXPECT_EQ((*u)->policies.domain->policies.size(), 2u);
  EXPECT_TRUE((*u)->policies.checkCNAME && (*u)->policies.denyUnhandlableTypes &&
              (*u)->policies.denyErrorRcode && (*u)->policies.denyEmptyIPReply &&
              (*u)->deduplicate);

  // overwrite_ecs is copied even without a subnet.
  auto bare = build(cfg([](auto& c) { c.EDNS0.OverwriteECS = true; }));
  ASSERT_TRUE(bare);
  EXPECT_TRUE((*bare)->edns0.overwriteECS);
}

// --- dialers ---------------------------------------------------------------------------------

// A TCP server that accepts and then neither speaks nor closes; it notices when the client
// closes.
class SilentServer {
 public:
  // The acceptor is bound during member construction to a kernel-chosen loopback port, so
  // address() works at once; serve is queued before the thread starts running io_.
  SilentServer() {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    // Stopping first ends the pending accept or read so that join can return before the members
    // are destroyed.
    io_.stop();
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  bool peer_closed() const { return closed_.load(); }

 private:
  // Accepts a single connection; a second client would never be served.
  asio::awaitable<void> serve() {
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    auto [aec, sock] = co_await acceptor_.async_accept(tok);
    if (aec) co_return;
    // Reads whatever comes (a TLS hello, a SOCKS5 greeting) until the client goes.
    char buf[512];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), tok);
      // Any read error, end of stream included, counts as the peer having closed.
      if (ec) break;
    }
    closed_ = true;
  }

  // io_ is declared before acceptor_, which is built on it, and thread_ comes last because it is
  // started in the constructor body.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// Binds a kernel-chosen loopback port and releases it on return, so a later connect there normally
// finds no listener.
std::string free_address() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

// Runs one awaitable to completion and returns its value; an exception thrown inside leaves
// io.run() through the completion handler. restart clears the stopped state left by an earlier run
// on the same io.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
  return std::move(*out);
}

// The dial-TCP function's own deadline bounds a dial that would otherwise wait forever, here
// a proxy that never answers the greeting.
TEST(DialersTest, DialTCPRunsUnderItsOwnDeadline) {
  SilentServer proxy;
  auto dial = getUpstreamDialTCPFunc("tcp", "192.0.2.1:53", proxy.address(), 150ms);
  ASSERT_TRUE(dial);
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto sock = run_on(io, (*dial)());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sock);
  EXPECT_TRUE(is(sock.error(), deadline_exceeded)) << sock.error().message();
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1500ms);
}

TEST(DialersTest, DoTDialerFailuresCloseAndSayWhichStepFailed) {
  auto tls = net::TlsClient::make({.server_name = "dns.test"});
  ASSERT_TRUE(tls);
  asio::io_context io;

  // Nothing listens: the TCP step fails.
  const std::string nobody = free_address();
  // Free port, no proxy: the DoT dialer's error starts with the failed TCP step and the address
  // that was dialed.
  auto refused = getUpstreamDialTCPFunc("tcp", nobody, "", 1s);
  ASSERT_TRUE(refused);
  auto r1 = run_on(io, newDoTConnDialer(*refused, *tls, 1s)());
  ASSERT_FALSE(r1);
  EXPECT_TRUE(std::string(r1.error().message())
                  .starts_with("failed to dial tcp connection: dial tcp " + nobody + ": "))
      << r1.error().message();

  // A server that accepts and never answers the hello: the handshake deadline ends it and
  // the TCP connection is closed.
  SilentServer server;
  auto silent = getUpstreamDialTCPFunc("tcp", server.address(), "", 1s);
  ASSERT_TRUE(silent);
  const auto start = std::chrono::steady_clock::now();
  // The TCP step succeeds and the 150 ms handshake limit ends the TLS step, reported as an i/o
  // timeout that net::is_timeout recognises.
  auto r2 = run_on(io, newDoTConnDialer(*silent, *tls, 150ms)());
  ASSERT_FALSE(r2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(r2.error().message(), "failed to tls handshake: i/o timeout");
  EXPECT_TRUE(net::is_timeout(r2.error()));
  // Polls up to 100 times at 10 ms, one second in all, for the server thread to see the client
  // close.
  for (int i = 0; i < 100 && !server.peer_closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.peer_closed()) << "the TCP connection was left open";
}

}  // namespace
}  // namespace zelvan::dispatcher
