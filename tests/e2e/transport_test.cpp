// The udp and tcp transports over real sockets, against the scripted DNS peer: socket reuse,
// stale datagrams, wrong IDs, silence, resets and long replies.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "dispatcher/dns_support.hpp"
#include "dispatcher/transport_support.hpp"
#include "e2e/dns_peer_support.hpp"
#include "servers/loopback_dial.hpp"
#include "zelvan-doh-main/dispatcher/upstream_common.hpp"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class TransportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = test::DnsPeer::start();
    ASSERT_TRUE(p) << p.error().message();
    peer_ = std::move(*p);
  }

  std::shared_ptr<upstreamCommon> udp(ExchangeTimings t = {}, std::chrono::milliseconds ttl = 10s) {
    return test::make_udp_upstream(io_.executor(), {loopback_, peer_->port()}, t, ttl);
  }
  std::shared_ptr<upstreamCommon> tcp(ExchangeTimings t = {}, std::chrono::milliseconds idle = 10s) {
    return test::make_tcp_upstream(io_.executor(), {loopback_, peer_->port()}, idle, t);
  }

  Result<MsgPtr> exchange(upstreamCommon& u, const std::string& name,
                          const ContextPtr& ctx = Context::background()) {
    const dns::Msg q = test::make_query(name);
    auto r = io_.run(u.exchange(ctx, std::make_shared<const dns::Msg>(q)));
    if (r && *r) {
      EXPECT_EQ((*r)->header.id, q.header.id);
      EXPECT_EQ((*r)->question, q.question);
    }
    return r;
  }

  const asio::ip::address loopback_ = asio::ip::make_address("127.0.0.1");
  std::unique_ptr<test::DnsPeer> peer_;
  test::IoThreads io_{2};
};

TEST_F(TransportE2E, UDPUpstreamReusesItsSocketWithinItsTTL) {
  auto u = udp({}, 150ms);
  for (const char* name : {"a.example.", "b.example.", "c.example."}) {
    ASSERT_TRUE(exchange(*u, name));
  }
  EXPECT_EQ(peer_->udp_client_ports().size(), 1u);
  EXPECT_EQ(u->cp->size(), 1u);

  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(exchange(*u, "d.example."));
  EXPECT_EQ(peer_->udp_client_ports().size(), 2u) << "an expired socket was reused";
}

// The peer answers "dup" twice; the second copy waits in the pooled socket and must not be
// taken for the answer to the next question.
TEST_F(TransportE2E, StaleDuplicateDatagramIsNotTakenForTheNextReply) {
  auto u = udp();
  ASSERT_TRUE(exchange(*u, "dup.example."));
  std::this_thread::sleep_for(20ms);  // the duplicate has arrived
  auto r = exchange(*u, "a.example.");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->question.at(0).name, "a.example.");
  EXPECT_EQ(peer_->udp_client_ports().size(), 1u) << "the socket was not reused";
}

TEST_F(TransportE2E, WrongIDOverTCPFailsAndTheConnectionIsNotReused) {
  auto u = tcp();
  ASSERT_TRUE(exchange(*u, "a.example."));
  // The reused connection fails, the one retry on a new connection fails the same way.
  auto r = exchange(*u, "wrongid.example.");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), dns::err_id_mismatch));
  EXPECT_EQ(r.error().message(), "failed to read msg: dns: id mismatch");
  EXPECT_EQ(u->cp->size(), 0u);
  EXPECT_EQ(peer_->tcp_connections(), 2);
  ASSERT_TRUE(exchange(*u, "b.example."));
  EXPECT_EQ(peer_->tcp_connections(), 3);
}

TEST_F(TransportE2E, WrongIDOverUDPIsDroppedUntilTheReadDeadline) {
  auto u = udp({.write = 1s, .read = 150ms});
  auto r = exchange(*u, "wrongid.example.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read msg: i/o timeout");
}

TEST_F(TransportE2E, SilentServerFailsAtTheReadDeadline) {
  for (bool over_udp : {true, false}) {
    SCOPED_TRACE(over_udp ? "udp" : "tcp");
    auto u = over_udp ? udp({.write = 1s, .read = 100ms}) : tcp({.write = 1s, .read = 100ms});
    const auto start = std::chrono::steady_clock::now();
    auto r = exchange(*u, "silent.example.");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to read msg: i/o timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    if (u->cp) {
      EXPECT_EQ(u->cp->size(), 0u);
    }
  }
}

// Nobody waits for a reply after the query's deadline: an earlier one ends the read.
TEST_F(TransportE2E, SilentServerFailsAtTheContextDeadlineWhenThatComesFirst) {
  for (bool over_udp : {true, false}) {
    SCOPED_TRACE(over_udp ? "udp" : "tcp");
    auto u = over_udp ? udp({.write = 1s, .read = 5s}) : tcp({.write = 1s, .read = 5s});
    const auto start = std::chrono::steady_clock::now();
    auto r = exchange(*u, "silent.example.",
                      Context::with_timeout(Context::background(), 100ms, io_.executor()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to read msg: i/o timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_TRUE(udp()->endsByContextDeadline());
  EXPECT_FALSE(tcp()->endsByContextDeadline()) << "dialing TCP waits for the handshake";
}

TEST_F(TransportE2E, ResetInTheMiddleOfAReply) {
  auto u = tcp();
  auto r = exchange(*u, "reset.example.");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to read msg: ")) << r.error().message();
  EXPECT_EQ(u->cp->size(), 0u);
  ASSERT_TRUE(exchange(*u, "a.example."));
  EXPECT_EQ(peer_->tcp_connections(), 2);
}

TEST_F(TransportE2E, LongReplyOverTCP) {
  auto u = tcp();
  auto r = exchange(*u, "big.example.");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(test::packed_size(**r), 3000u);
}

TEST_F(TransportE2E, TCPWithoutPoolOpensOneConnectionPerQuery) {
  auto u = tcp({}, 0ms);
  ASSERT_EQ(u->cp, nullptr);
  ASSERT_TRUE(exchange(*u, "a.example."));
  ASSERT_TRUE(exchange(*u, "b.example."));
  EXPECT_EQ(peer_->tcp_connections(), 2);
  EXPECT_EQ(peer_->tcp_queries(), 2);
}

TEST_F(TransportE2E, DialFailure) {
  asio::io_context local;
  asio::ip::tcp::acceptor closed(local, {loopback_, 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto u = test::make_tcp_upstream(io_.executor(), {loopback_, port});
  auto r = exchange(*u, "a.example.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to dial new conntion: Connection refused");
}

}  // namespace
}  // namespace zelvan::dispatcher
