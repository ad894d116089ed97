// The DoH transport against a real unbound serving DNS over HTTPS (HTTP/2) with a certificate
// from a test CA: replies, multiplexing, TLS resumption, and a peer that goes silent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "e2e/unbound_support.hpp"
#include "servers/loopback_dial.hpp"
#include "servers/tcp_proxy.hpp"
#include "servers/test_pki.hpp"
#include "zelvan-doh-main/dispatcher/upstream_doh.hpp"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One unbound and one test PKI serve the whole suite, held in static raw pointers that
// SetUpTestSuite creates and TearDownTestSuite deletes. If unbound is not installed or fails to
// start, unbound_ stays null and every test skips.
class DoHE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here, or an ASSERT failing below, leaves unbound_ null, and SetUp turns that into
    // a skip.
    if (!test::unbound_available()) return;
    auto pki = test::make_test_pki();
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = new test::TestPki(std::move(*pki));
    auto u = test::Unbound::start({.local_data = {"a.test. 300 IN A 192.0.2.1",
                                                  "a.test. 300 IN AAAA 2001:db8::1"},
                                   // unbound's default of 100 streams per connection
                                   // would make 200 queries need two connections.
                                   .server_lines = {"http-max-streams: 1000"},
                                   .tls_cert = pki_->server_cert.string(),
                                   .tls_key = pki_->server_key.string()});
    ASSERT_TRUE(u) << u.error().message();
    // release moves ownership from the unique_ptr to the static pointer, which TearDownTestSuite
    // deletes.
    unbound_ = u->release();
  }
  static void TearDownTestSuite() {
    delete unbound_;
    unbound_ = nullptr;
    // The PKI's directory is removed while pki_ still exists to name it.
    if (pki_ != nullptr) std::filesystem::remove_all(pki_->dir);
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    if (unbound_ == nullptr) GTEST_SKIP() << "unbound is not installed";
  }

  // Every connection goes through test::loopback_dial to the given loopback port, and each one is
  // counted in dials_, which the tests check. root_cas trusts the test CA that signed unbound's
  // certificate.
  std::shared_ptr<upstreamDoH> upstream(std::uint16_t port, net::HttpClientOptions http = {}) {
    DoHOptions options;
    options.http = http;
    auto u = newDoHUpstream("https://dns.test/dns-query", test::loopback_dial(port, dials_),
                            {.root_cas = pki_->pool()}, options);
    EXPECT_TRUE(u) << u.error().message();
    return *u;
  }

  static QueryPtr query(std::string name, std::uint16_t qtype, std::uint16_t id) {
    auto q = std::make_shared<dns::Msg>();
    q->set_question(name, qtype);
    q->header.id = id;
    return q;
  }

  Result<MsgPtr> exchange(const std::shared_ptr<upstreamDoH>& u, QueryPtr q) {
    // Blocks until the Exchange coroutine, run on the fixture's io threads, produces its result.
    return io_.run(u->Exchange(Context::background(), std::move(q)));
  }

  static test::TestPki* pki_;
  static test::Unbound* unbound_;
  std::shared_ptr<std::atomic<int>> dials_ = std::make_shared<std::atomic<int>>(0);
  test::IoThreads io_{2};
};

test::TestPki* DoHE2E::pki_ = nullptr;
test::Unbound* DoHE2E::unbound_ = nullptr;

TEST_F(DoHE2E, RepliesComeOverHttp2WithTheQuerysId) {
  auto u = upstream(unbound_->https_port());
  auto a = exchange(u, query("a.test.", dns::TypeA, 0x1234));
  ASSERT_TRUE(a) << a.error().message() << "\n" << unbound_->log();
  EXPECT_EQ((*a)->header.id, 0x1234);
  EXPECT_TRUE((*a)->header.response);
  ASSERT_EQ((*a)->answer.size(), 1u);
  EXPECT_EQ((*a)->answer[0]->as<dns::rdata::A>()->addr, (std::array<std::uint8_t, 4>{192, 0, 2, 1}));

  // A name with no local data still yields a successful Result, carrying NXDOMAIN and the query's
  // id.
  auto missing = exchange(u, query("nowhere.test.", dns::TypeA, 77));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ((*missing)->header.id, 77);
  EXPECT_EQ((*missing)->header.rcode, dns::RcodeNameError);

  // Both exchanges went over one HTTP/2 connection from a single dial.
  EXPECT_EQ(u->http_client().stats().h2_connections, 1u);
  EXPECT_EQ(dials_->load(), 1);
}

TEST_F(DoHE2E, ConcurrentExchangesShareOneConnection) {
  auto u = upstream(unbound_->https_port());
  std::vector<std::future<Result<MsgPtr>>> pending;
  // 200 exchanges are started before any is awaited, alternating A for odd i and AAAA for even i.
  // Each id is i, so reply i must carry id i. With http-max-streams at 1000, all of them fit on
  // one connection, hence one dial.
  for (int i = 0; i < 200; ++i) {
    pending.push_back(asio::co_spawn(
        io_.io(), u->Exchange(Context::background(), query("a.test.", i % 2 ? dns::TypeA : dns::TypeAAAA, static_cast<std::uint16_t>(i))),
        asio::use_future));
  }
  for (int i = 0; i < 200; ++i) {
    auto r = pending[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ((*r)->header.id, i);
    EXPECT_EQ((*r)->answer.size(), 1u);
  }
  EXPECT_EQ(dials_->load(), 1);
}

TEST_F(DoHE2E, ConnectionAfterAnIdleCloseResumesTheTlsSession) {
  // With a 300 ms idle timeout, the 700 ms sleep lets the idle connection close, so no HTTP/2
  // connection is left.
  auto u = upstream(unbound_->https_port(), {.idle_timeout = 300ms});
  ASSERT_TRUE(exchange(u, query("a.test.", dns::TypeA, 1)));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(u->http_client().stats().h2_connections, 0u);

  ASSERT_TRUE(exchange(u, query("a.test.", dns::TypeA, 2)));
  const auto stats = u->http_client().stats();
  // The second exchange dials and handshakes again, and that handshake resumes the first session:
  // 2 dials, 2 handshakes, 1 resumed.
  EXPECT_EQ(stats.dials, 2u);
  EXPECT_EQ(stats.tls_handshakes, 2u);
  EXPECT_EQ(stats.tls_resumed, 1u);
}

TEST_F(DoHE2E, SilentPeerIsFoundByPingAndTheNextQueriesUseANewConnection) {
  // The proxy sits between client and unbound so the test can stop traffic on a connection that is
  // already open.
  auto proxy = test::TcpProxy::start(unbound_->https_port());
  ASSERT_TRUE(proxy);
  auto u = upstream((*proxy)->port());  // the real 2 s + 2 s
  ASSERT_TRUE(exchange(u, query("a.test.", dns::TypeA, 1)));

  (*proxy)->silence_open_connections();
  const auto start = std::chrono::steady_clock::now();
  // The silenced query fails only when the PING goes unanswered; the 3.8 s to 5 s window surrounds
  // the 4 s of the two 2 s waits.
  auto lost = exchange(u, query("a.test.", dns::TypeA, 2));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "doHTTP: http request failed: http2: connection dead: no answer to PING");
  EXPECT_TRUE(is(lost.error(), net::err_h2_conn_dead));
  EXPECT_GE(took, 3800ms);
  EXPECT_LT(took, 5s);

  // Each of the next three queries must answer within a second, and the proxy must have accepted
  // only two connections: the silenced one and a single new one shared by all three.
  for (std::uint16_t id = 3; id < 6; ++id) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = exchange(u, query("a.test.", dns::TypeA, id));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  EXPECT_EQ((*proxy)->accepted(), 2);
}

}  // namespace
}  // namespace zelvan::dispatcher
