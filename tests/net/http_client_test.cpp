#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/h2_connection.hpp"
#include "net/strand.hpp"
#include "net/tls_client.hpp"
#include "servers/h1_server.hpp"
#include "servers/h2_server.hpp"
#include "servers/loopback_dial.hpp"
#include "servers/tcp_proxy.hpp"
#include "servers/test_pki.hpp"

namespace zelvan::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::H1TestServer;
using test::H2Reply;
using test::H2TestServer;
using test::HttpRequestSeen;
using test::IoThreads;
using test::RawReply;

constexpr std::string_view kAccept = "application/dns-message";

// Keeps the body, or its first `limit` bytes.
struct StringSink final : BodySink {
  explicit StringSink(std::size_t limit = SIZE_MAX) : limit(limit) {}
  bool begin(int s, std::optional<std::uint64_t>) override {
    status = s;
    return true;
  }
  bool append(std::span<const std::uint8_t> data) override {
    const std::size_t n = std::min(data.size(), limit - body.size());
    body.append(reinterpret_cast<const char*>(data.data()), n);
    return body.size() < limit;
  }
  std::size_t limit;
  int status = 0;
  std::string body;
};

struct Got {
  Result<HttpResponse> resp;
  std::string body;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = test::make_test_pki();
    ASSERT_TRUE(made) << made.error().message();
    pki_ = new test::TestPki(std::move(*made));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(pki_->dir);
    delete pki_;
  }

  std::shared_ptr<HttpClient> client(std::uint16_t port, HttpClientOptions options = {},
                                     std::string url = "https://dns.test/dns-query",
                                     TlsSettings tls = {}) {
    return client_dialling(test::loopback_dial(port, dials_), std::move(options), url,
                           std::move(tls));
  }

  std::shared_ptr<HttpClient> client_dialling(DialContextFunc dial, HttpClientOptions options = {},
                                              std::string_view url = "https://dns.test/dns-query",
                                              TlsSettings tls = {}) {
    if (!tls.root_cas && !tls.insecure_skip_verify) tls.root_cas = pki_->pool();
    auto tls_client = TlsClient::make(std::move(tls), {"h2", "http/1.1"});
    EXPECT_TRUE(tls_client);
    auto parsed = parse_url(url);
    EXPECT_TRUE(parsed);
    auto c = HttpClient::make(*parsed, std::move(dial), *tls_client, std::move(options));
    EXPECT_TRUE(c);
    return *c;
  }

  // Dials port; every dial after the first takes `delay` more.
  DialContextFunc slow_after_first(std::uint16_t port, std::chrono::milliseconds delay) {
    return [base = test::loopback_dial(port, dials_), delay,
            n = std::make_shared<std::atomic<int>>(0)](
               const ContextPtr& ctx) -> asio::awaitable<Result<asio::ip::tcp::socket>> {
      if (n->fetch_add(1) > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return co_await base(ctx);
    };
  }

  // Waits for done() to hold, at most 5 s; says whether it did.
  template <typename Done>
  static bool wait_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  Got get(const std::shared_ptr<HttpClient>& c, std::string_view target = "/dns-query?dns=AAA",
          ContextPtr ctx = Context::background(), std::size_t limit = SIZE_MAX) {
    return io_.run([&]() -> asio::awaitable<Got> {
      StringSink sink(limit);
      auto r = co_await c->get(ctx, target, kAccept, sink);
      co_return Got{std::move(r), sink.body};
    }());
  }

  // One request for target, started on executor, with `timeout` to live when one is given;
  // its result when it ends.
  static std::future<Got> spawn_get(std::shared_ptr<HttpClient> c, asio::any_io_executor executor,
                                    std::string target,
                                    std::optional<std::chrono::milliseconds> timeout = {}) {
    return asio::co_spawn(
        std::move(executor),
        [c = std::move(c), target = std::move(target), timeout]() -> asio::awaitable<Got> {
          StringSink sink;
          ContextPtr ctx = Context::background();
          if (timeout) {
            const auto here = co_await asio::this_coro::executor;
            ctx = Context::with_timeout(Context::background(), *timeout, here);
          }
          auto r = co_await c->get(ctx, target, kAccept, sink);
          co_return Got{std::move(r), sink.body};
        },
        asio::use_future);
  }

  // Runs held, an io_context no thread runs, until the request started on it has ended.
  static void run_until_ready(asio::io_context& held, const std::future<Got>& f) {
    while (f.wait_for(0s) != std::future_status::ready) held.run_for(10ms);
  }

  // The targets the server was asked for, in the order it saw them.
  static std::vector<std::string> targets_seen(const H2TestServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }

  // n requests at once, each under ctx; their results in order.
  std::vector<Got> get_concurrently(const std::shared_ptr<HttpClient>& c, int n,
                                    ContextPtr ctx = Context::background()) {
    std::vector<std::future<Got>> futures;
    for (int i = 0; i < n; ++i) {
      futures.push_back(asio::co_spawn(
          io_.io(),
          [c, i, ctx]() -> asio::awaitable<Got> {
            StringSink sink;
            const std::string target = "/dns-query?n=" + std::to_string(i);
            auto r = co_await c->get(ctx, target, kAccept, sink);
            co_return Got{std::move(r), sink.body};
          },
          asio::use_future));
    }
    std::vector<Got> out;
    for (auto& f : futures) out.push_back(f.get());
    return out;
  }

  // A server answering every request with its target after delay, granting max_streams.
  static Result<std::unique_ptr<H2TestServer>> delayed_echo(std::chrono::milliseconds delay,
                                                            std::uint32_t max_streams) {
    return H2TestServer::start(
        *pki_,
        [delay](const HttpRequestSeen& r) {
          return H2Reply{.status = 200, .body = r.target, .delay = delay};
        },
        {.max_concurrent_streams = max_streams});
  }

  // A server granting one stream at a time, answering slow_target after delay and every
  // other target at once, each with its target.
  static Result<std::unique_ptr<H2TestServer>> one_stream_slow_on(std::string slow_target,
                                                                  std::chrono::milliseconds delay) {
    return H2TestServer::start(
        *pki_,
        [slow_target, delay](const HttpRequestSeen& r) {
          return H2Reply{.status = 200, .body = r.target,
                         .delay = r.target == slow_target ? delay : 0ms};
        },
        {.max_concurrent_streams = 1});
  }

  static test::TestPki* pki_;
  std::shared_ptr<std::atomic<int>> dials_ = std::make_shared<std::atomic<int>>(0);
  // Threads of a test's own, for connections; the test ends them before io_ goes.
  std::optional<IoThreads> first_, second_;
  IoThreads io_{2};
};

test::TestPki* HttpClientTest::pki_ = nullptr;

H2Reply echo_path(const HttpRequestSeen& r) { return H2Reply{.status = 200, .body = r.target}; }

TEST_F(HttpClientTest, Http2SendsOnlyTheAcceptHeaderToTheUrlsAuthority) {
  auto server = H2TestServer::start(*pki_, echo_path);
  ASSERT_TRUE(server);
  auto c = client((*server)->port(), {}, "https://dns.test:8443/dns-query");

  auto got = get(c, "/dns-query?dns=q83");
  ASSERT_TRUE(got.resp) << got.resp.error().message();
  EXPECT_TRUE(got.resp->http2);
  EXPECT_EQ(got.resp->status, 200);
  EXPECT_EQ(got.resp->content_length, std::optional<std::uint64_t>(18));
  EXPECT_TRUE(got.resp->body_complete);
  EXPECT_EQ(got.body, "/dns-query?dns=q83");

  auto seen = (*server)->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/dns-query?dns=q83");
  EXPECT_EQ(seen[0].authority, "dns.test:8443");
  EXPECT_EQ(seen[0].headers, (std::multimap<std::string, std::string>{{"accept", std::string(kAccept)}}));
}

TEST_F(HttpClientTest, ConcurrentRequestsShareOneConnection) {
  auto server = H2TestServer::start(*pki_, [](const HttpRequestSeen& r) {
    return H2Reply{.status = 200, .body = r.target, .delay = 50ms};
  });
  ASSERT_TRUE(server);
  auto c = client((*server)->port());

  auto results = get_concurrently(c, 200);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(results[i].resp) << results[i].resp.error().message();
    EXPECT_EQ(results[i].body, "/dns-query?n=" + std::to_string(i));
  }
  EXPECT_EQ(dials_->load(), 1);
  EXPECT_EQ((*server)->accepted(), 1);
  EXPECT_GT((*server)->max_open_streams(), 100);
}

// Responses that come in one burst arrive as hundreds of TLS records, several to a socket read
// and some split between reads; the server also asks for new keys now and then, which the
// client answers in its next record. Every response reaches its own request, and the
// connection lives on.
TEST_F(HttpClientTest, BurstOfRecordsWithKeyUpdatesReachesEveryRequest) {
  auto server = H2TestServer::start(
      *pki_,
      [](const HttpRequestSeen& r) {
        return H2Reply{.status = 200, .body = r.target, .delay = 50ms};
      },
      {.key_update_every = 37});
  ASSERT_TRUE(server);
  auto c = client((*server)->port());

  for (int round = 0; round < 3; ++round) {
    // A response lost on the way fails its request here instead of hanging the test.
    auto results = get_concurrently(c, 150, Context::with_timeout(Context::background(), 10s,
                                                                  io_.io().get_executor()));
    for (int i = 0; i < 150; ++i) {
      ASSERT_TRUE(results[i].resp)
          << "round " << round << ": " << results[i].resp.error().message();
      EXPECT_EQ(results[i].body, "/dns-query?n=" + std::to_string(i));
    }
  }
  EXPECT_EQ(dials_->load(), 1);
  EXPECT_EQ((*server)->accepted(), 1);
}

TEST_F(HttpClientTest, NewConnectionOnlyAtTheServersStreamLimit) {
  auto server = delayed_echo(200ms, 10);
  ASSERT_TRUE(server);
  auto c = client((*server)->port());

  for (const auto& r : get_concurrently(c, 25)) ASSERT_TRUE(r.resp) << r.resp.error().message();
  EXPECT_EQ(dials_->load(), 3);
  EXPECT_EQ((*server)->max_open_streams(), 10);
}

// A backlog opens no more connections than the bound: the rest wait for free streams. When a
// connection leaves (GOAWAY here), a waiting request dials again at once.
TEST_F(HttpClientTest, ConnectionsStopAtTheirBoundAndRequestsWaitForStreams) {
  auto server = delayed_echo(100ms, 10);
  ASSERT_TRUE(server);
  auto c = client((*server)->port(), {.max_http2_connections = 2});

  auto results = get_concurrently(c, 60);  // 3 rounds of 20 streams on 2 connections
  for (const auto& r : results) ASSERT_TRUE(r.resp) << r.resp.error().message();
  EXPECT_EQ(dials_->load(), 2);
  EXPECT_EQ((*server)->accepted(), 2);

  // Both connections go away while requests wait for their streams: the waiting ones are
  // not left to their deadlines.
  std::vector<std::future<Got>> waiting;
  for (int i = 0; i < 30; ++i) {
    waiting.push_back(spawn_get(c, io_.executor(), "/w" + std::to_string(i), 2s));
  }
  std::this_thread::sleep_for(30ms);
  (*server)->goaway_all();
  for (auto& f : waiting) {
    auto got = f.get();
    ASSERT_TRUE(got.resp) << got.resp.error().message();
  }
  EXPECT_LE((*server)->accepted(), 4);
  EXPECT_GT((*server)->accepted(), 2);
}

// Beyond max_waiting_requests a request fails at once instead of joining the queue.
TEST_F(HttpClientTest, RequestsBeyondTheWaitingBoundFailAtOnce) {
  auto server = delayed_echo(300ms, 2);
  ASSERT_TRUE(server);
  auto c = client((*server)->port(), {.max_http2_connections = 1, .max_waiting_requests = 3});
  ASSERT_TRUE(get(c).resp);  // the connection is up

  auto results = get_concurrently(c, 8);  // 2 streams, 3 waiting, 3 turned away
  int ok = 0, refused = 0;
  for (const auto& r : results) {
    if (r.resp) {
      ++ok;
    } else {
      EXPECT_TRUE(is(r.resp.error(), err_too_many_waiting)) << r.resp.error().message();
      ++refused;
    }
  }
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ((*server)->accepted(), 1);
  ASSERT_TRUE(get(c).resp);  // the queue drained: room again
}

// A request that finds every stream slot taken waits; when a slot frees up before the next
// connection is ready, the longest-waiting request takes it instead of waiting for the dial.
TEST_F(HttpClientTest, FreedStreamSlotGoesToAWaitingRequest) {
  auto server = one_stream_slow_on("/first", 300ms);
  ASSERT_TRUE(server);
  auto tls_client = TlsClient::make({.root_cas = pki_->pool()}, {"h2", "http/1.1"});
  ASSERT_TRUE(tls_client);
  auto url = parse_url("https://dns.test/dns-query");
  ASSERT_TRUE(url);
  auto c = HttpClient::make(*url, slow_after_first((*server)->port(), 3s), *tls_client, {});
  ASSERT_TRUE(c);

  auto first = asio::co_spawn(
      io_.io(),
      [c = *c]() -> asio::awaitable<Got> {
        StringSink sink;
        auto r = co_await c->get(Context::background(), "/first", kAccept, sink);
        co_return Got{std::move(r), sink.body};
      },
      asio::use_future);
  std::this_thread::sleep_for(100ms);  // the first request holds the only slot
  // Long enough for the slot (free after about 200 ms more), far too short for the dial.
  auto second = get(*c, "/second", Context::with_timeout(Context::background(), 1500ms,
                                                         io_.executor()));
  ASSERT_TRUE(second.resp) << second.resp.error().message();
  ASSERT_TRUE(first.get().resp);
  auto seen = (*server)->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/second");
  EXPECT_EQ(seen[1].connection, 1);
}

// A request that waited at the connection bound, then got a freed stream, leaves the dial
// record behind; the request that later starts a dial from it dials under its own deadline,
// not under that of the one long gone.
TEST_F(HttpClientTest, DialStartedLaterIsBoundByItsOwnRequestsDeadline) {
  auto server = one_stream_slow_on("/first", 200ms);
  ASSERT_TRUE(server);
  auto c = client((*server)->port(), {.idle_timeout = 300ms, .max_http2_connections = 1});
  auto first = spawn_get(c, io_.executor(), "/first", 5s);
  // The connection is up and its only stream taken: the next request makes a record of its own.
  ASSERT_TRUE(wait_until([&] { return (*server)->requests().size() == 1; }));
  const auto waited_since = std::chrono::steady_clock::now();
  auto waited = spawn_get(c, io_.executor(), "/waited", 1s);  // at the bound: waits
  ASSERT_TRUE(first.get().resp);
  Got got = waited.get();
  ASSERT_TRUE(got.resp) << got.resp.error().message();
  // Past the waiting request's deadline, and the connection gone idle.
  ASSERT_TRUE(wait_until([&] { return c->stats().h2_connections == 0; }));
  std::this_thread::sleep_until(waited_since + 1200ms);
  got = get(c, "/later", Context::with_timeout(Context::background(), 2s, io_.executor()));
  ASSERT_TRUE(got.resp) << got.resp.error().message();
  EXPECT_EQ(c->stats().dials, 2u);
}

// When the server lowers its stream limit below the streams in use, the slots they free are
// no longer the server's to give: the waiting requests go to the next connection instead of
// streams the server will never open.
TEST_F(HttpClientTest, FreedSlotsAreNotHandedOnAfterTheServerLowersItsLimit) {
  auto server = H2TestServer::start(*pki_, [](const HttpRequestSeen& r) {
    return H2Reply{.body = r.target, .delay = r.target.starts_with("/q") ? 300ms : 0ms};
  }, {.max_concurrent_streams = 2});
  ASSERT_TRUE(server);
  // The second connection comes 700 ms late: the busy streams end well before it.
  auto c = client_dialling(slow_after_first((*server)->port(), 700ms), {.max_http2_connections = 2});
  ASSERT_TRUE(get(c, "/up").resp);
  auto busy1 = spawn_get(c, io_.executor(), "/q1");
  auto busy2 = spawn_get(c, io_.executor(), "/q2");
  ASSERT_TRUE(wait_until([&] { return (*server)->requests().size() == 3; }));
  (*server)->set_max_streams_all(0);
  std::this_thread::sleep_for(50ms);  // the client has the new limit
  std::vector<std::future<Got>> waiting;
  for (const char* target : {"/w1", "/w2"}) {
    waiting.push_back(spawn_get(c, io_.executor(), target, 3s));
  }
  EXPECT_TRUE(busy1.get().resp);
  EXPECT_TRUE(busy2.get().resp);
  for (auto& w : waiting) {
    auto got = w.get();
    ASSERT_TRUE(got.resp) << got.resp.error().message();
    EXPECT_EQ(got.body.substr(0, 2), "/w");
  }
  EXPECT_EQ((*server)->accepted(), 2);
}

// A server whose connections end before they give any stream is not dialled without end: the
// request fails after a few connections, well before its deadline.
TEST_F(HttpClientTest, ConnectionsThatGiveNoStreamFailTheRequestSoon) {
  auto server = H2TestServer::start(*pki_, echo_path,
                                    {.max_concurrent_streams = 0, .close_after_settings = true});
  ASSERT_TRUE(server);
  auto c = client((*server)->port());
  const auto start = std::chrono::steady_clock::now();
  auto got = get(c, "/dns-query", Context::with_timeout(Context::background(), 5s, io_.executor()));
  ASSERT_FALSE(got.resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << got.resp.error().message();
  EXPECT_LE((*server)->accepted(), 4);
}

// A freed slot is handed to the waiting request before it is woken: a request that arrives
// while the woken one has yet to run (its thread busy) waits behind it instead of taking the
// slot and sending it to the back of the queue.
TEST_F(HttpClientTest, WokenRequestKeepsTheSlotItWasGiven) {
  auto server = one_stream_slow_on("/a", 100ms);
  ASSERT_TRUE(server);
  auto c = client((*server)->port(), {.max_http2_connections = 1});
  ASSERT_TRUE(get(c, "/up").resp);  // the connection is up

  auto a = spawn_get(c, io_.executor(), "/a");  // holds the only stream for 100 ms
  ASSERT_TRUE(wait_until([&] { return (*server)->requests().size() == 2; }));  // a has it
  // b waits for the stream on an io_context that runs only when the test says so.
  asio::io_context held;
  auto b = spawn_get(c, held.get_executor(), "/b");
  held.run_for(30ms);
  ASSERT_TRUE(a.get().resp);  // the stream is b's now, though b has not run since
  auto late = spawn_get(c, io_.executor(), "/c");
  std::this_thread::sleep_for(30ms);
  run_until_ready(held, b);
  ASSERT_TRUE(b.get().resp);
  ASSERT_TRUE(late.get().resp);
  EXPECT_EQ(targets_seen(**server), (std::vector<std::string>{"/up", "/a", "/b", "/c"}));
}

// A waiting request whose context has ended gives up its place at once, though it has yet to
// run again (its thread busy): it neither counts against the waiting bound nor takes the
// stream that frees up.
TEST_F(HttpClientTest, EndedWaitingRequestGivesUpItsPlaceBeforeItRunsAgain) {
  auto server = one_stream_slow_on("/a", 200ms);
  ASSERT_TRUE(server);
  auto c = client((*server)->port(), {.max_http2_connections = 1, .max_waiting_requests = 1});
  ASSERT_TRUE(get(c, "/up").resp);  // the connection is up

  auto a = spawn_get(c, io_.executor(), "/a");  // holds the only stream for 200 ms
  ASSERT_TRUE(wait_until([&] { return (*server)->requests().size() == 2; }));  // a has it
  // b waits on an io_context that runs only when the test says so; then its context ends.
  asio::io_context held;
  auto b_ctx = Context::with_cancel(Context::background());
  auto b = asio::co_spawn(
      held,
      [c, b_ctx]() -> asio::awaitable<Got> {
        StringSink sink;
        auto r = co_await c->get(b_ctx, "/b", kAccept, sink);
        co_return Got{std::move(r), sink.body};
      },
      asio::use_future);
  held.run_for(30ms);
  b_ctx->cancel();

  // c finds the queue's one place free, and the stream when a is done, while b has not run.
  auto late = get(c, "/c", Context::with_timeout(Context::background(), 2s, io_.executor()));
  ASSERT_TRUE(late.resp) << late.resp.error().message();
  ASSERT_TRUE(a.get().resp);
  run_until_ready(held, b);
  auto ended = b.get();
  ASSERT_FALSE(ended.resp);
  EXPECT_EQ(ended.resp.error(), context_canceled) << ended.resp.error().message();
  EXPECT_EQ(targets_seen(**server), (std::vector<std::string>{"/up", "/a", "/c"}));
}

// A new connection's stream is the waiting request's from the moment the connection joins
// the pool, before the request (or the dial it started) runs again.
TEST_F(HttpClientTest, NewConnectionsStreamGoesToTheRequestThatWaitedForIt) {
  auto server = delayed_echo(0ms, 1);
  ASSERT_TRUE(server);
  // The dial rests a moment once connected, so that the test can tell its steps apart.
  auto dialled = std::make_shared<std::atomic<int>>(0);
  auto base = test::loopback_dial((*server)->port(), dials_);
  DialContextFunc dial = [base, dialled](const ContextPtr& ctx)
      -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    auto socket = co_await base(ctx);
    asio::steady_timer rest(co_await asio::this_coro::executor, 20ms);
    co_await rest.async_wait(asio::use_awaitable);
    ++*dialled;
    co_return socket;
  };
  auto c = client_dialling(std::move(dial),
                           {.max_http2_connections = 1, .connection_executors = {io_.executor()}});
  // a's request, on an io_context that runs only when the test says so, starts the dial, which
  // goes on on io_. Once it has connected, held runs the one step that hands the socket on to
  // be set up, on io_ again, and no more.
  asio::io_context held;
  auto a = spawn_get(c, held.get_executor(), "/a");
  ASSERT_TRUE(wait_until([&] {
    held.poll();
    return dials_->load() > 0;
  }));
  ASSERT_TRUE(wait_until([&] { return dialled->load() > 0; }));
  ASSERT_TRUE(wait_until([&] { return held.poll_one() > 0; }));
  ASSERT_TRUE(wait_until([&] { return c->stats().h2_connections > 0; }));
  // The connection is up and a has not run since: a newcomer finds its stream taken.
  auto late = spawn_get(c, io_.executor(), "/late");
  std::this_thread::sleep_for(30ms);
  run_until_ready(held, a);
  ASSERT_TRUE(a.get().resp);
  ASSERT_TRUE(late.get().resp);
  EXPECT_EQ(targets_seen(**server), (std::vector<std::string>{"/a", "/late"}));
}

// With connection executors given, each new connection is made (and runs) on the next one in
// turn, starting with the second, whatever thread the request that needs it runs on.
TEST_F(HttpClientTest, ConnectionsAreMadeOnTheGivenExecutorsInTurn) {
  auto server = delayed_echo(150ms, 1);
  ASSERT_TRUE(server);
  IoThreads& first = first_.emplace(1);
  IoThreads& second = second_.emplace(1);
  auto where = std::make_shared<std::vector<asio::execution_context*>>();
  auto mu = std::make_shared<std::mutex>();
  auto base = test::loopback_dial((*server)->port(), dials_);
  DialContextFunc recording = [base, where, mu](const ContextPtr& ctx)
      -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(*mu);
      where->push_back(&asio::query(ex, asio::execution::context));
    }
    co_return co_await base(ctx);
  };
  auto tls_client = TlsClient::make({.root_cas = pki_->pool()}, {"h2", "http/1.1"});
  ASSERT_TRUE(tls_client);
  auto url = parse_url("https://dns.test/dns-query");
  ASSERT_TRUE(url);
  auto c = HttpClient::make(*url, recording, *tls_client,
                            {.connection_executors = {first.executor(), second.executor()}});
  ASSERT_TRUE(c);

  for (const auto& r : get_concurrently(*c, 3)) ASSERT_TRUE(r.resp) << r.resp.error().message();
  {
    std::lock_guard lock(*mu);
    EXPECT_EQ(*where,
              (std::vector<asio::execution_context*>{&second.io(), &first.io(), &second.io()}));
  }
  // The client goes here, then the connection threads, while io_ still runs: nothing is left
  // to post to an io_context that is gone, on either side.
  while (c->use_count() > 1) std::this_thread::sleep_for(1ms);
  c->reset();
  first_.reset();
  second_.reset();
}

TEST_F(HttpClientTest, GoawayLetsOpenStreamsFinishAndMovesNewOnes) {
  auto server = H2TestServer::start(*pki_, [](const HttpRequestSeen& r) {
    return H2Reply{.status = 200, .body = r.target, .delay = 300ms};
  });
  ASSERT_TRUE(server);
  auto c = client((*server)->port());
  ASSERT_TRUE(get(c).resp);

  auto in_flight = asio::co_spawn(
      io_.io(),
      [c]() -> asio::awaitable<Got> {
        StringSink sink;
        auto r = co_await c->get(Context::background(), "/slow", kAccept, sink);
        co_return Got{std::move(r), sink.body};
      },
      asio::use_future);
  std::this_thread::sleep_for(100ms);
  (*server)->goaway_all();
  std::this_thread::sleep_for(50ms);

  auto after = get(c, "/after");
  ASSERT_TRUE(after.resp) << after.resp.error().message();
  auto first = in_flight.get();
  ASSERT_TRUE(first.resp) << first.resp.error().message();
  EXPECT_EQ(first.body, "/slow");
  EXPECT_EQ((*server)->accepted(), 2);
  auto seen = (*server)->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].connection, 2);  // "/after" went over the new connection
}

TEST_F(HttpClientTest, EndOfContextResetsTheStreamAndKeepsTheConnection) {
  auto server = H2TestServer::start(*pki_, [](const HttpRequestSeen& r) {
    return H2Reply{.status = 200, .body = r.target, .delay = r.target == "/slow" ? 3000ms : 0ms};
  });
  ASSERT_TRUE(server);
  auto c = client((*server)->port());

  auto ctx = Context::with_timeout(Context::background(), 100ms, io_.executor());
  const auto start = std::chrono::steady_clock::now();
  auto slow = get(c, "/slow", ctx);
  ASSERT_FALSE(slow.resp);
  EXPECT_EQ(slow.resp.error(), deadline_exceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  auto next = get(c, "/fast");
  ASSERT_TRUE(next.resp) << next.resp.error().message();
  EXPECT_EQ(dials_->load(), 1);
}

TEST_F(HttpClientTest, SinkThatWantsNoMoreStopsTheBodyNotTheConnection) {
  auto server = H2TestServer::start(*pki_, [](const HttpRequestSeen& r) {
    return H2Reply{.status = 200, .body = r.target == "/big" ? std::string(70000, 'x') : "small",
                   .announce_length = false};
  });
  ASSERT_TRUE(server);
  auto c = client((*server)->port());

  auto big = get(c, "/big", Context::background(), 65536);
  ASSERT_TRUE(big.resp) << big.resp.error().message();
  EXPECT_EQ(big.body.size(), 65536u);
  EXPECT_FALSE(big.resp->body_complete);
  EXPECT_FALSE(big.resp->content_length);

  auto small = get(c, "/small");
  ASSERT_TRUE(small.resp);
  EXPECT_EQ(small.body, "small");
  EXPECT_EQ(dials_->load(), 1);
}

TEST_F(HttpClientTest, SilentPeerIsFoundDeadByPingAndReplaced) {
  auto server = H2TestServer::start(*pki_, echo_path);
  ASSERT_TRUE(server);
  auto proxy = test::TcpProxy::start((*server)->port());
  ASSERT_TRUE(proxy);
  auto c = client((*proxy)->port(), {.ping_after_silence = 200ms, .ping_timeout = 200ms});
  ASSERT_TRUE(get(c).resp);

  (*proxy)->silence_open_connections();
  const auto start = std::chrono::steady_clock::now();
  auto lost = get(c, "/lost");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lost.resp);
  EXPECT_EQ(lost.resp.error(), err_h2_conn_dead);
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1500ms);

  auto next = get(c, "/next");
  ASSERT_TRUE(next.resp) << next.resp.error().message();
  EXPECT_EQ(next.body, "/next");
  EXPECT_EQ((*proxy)->accepted(), 2);
}

// A request that nghttp2 still holds when its connection dies (here held back at the server's
// stream limit of one) never reached the server: it may go out again on another connection,
// while the one that did reach it may have been processed.
TEST_F(HttpClientTest, RequestThatNeverLeftADeadConnectionMayBeSentAgain) {
  auto server = H2TestServer::start(
      *pki_,
      [](const HttpRequestSeen& r) {
        return H2Reply{.status = 200, .body = r.target, .delay = r.target == "/slow" ? 3s : 0ms};
      },
      {.max_concurrent_streams = 1});
  ASSERT_TRUE(server);
  auto proxy = test::TcpProxy::start((*server)->port());
  ASSERT_TRUE(proxy);
  auto tls = TlsClient::make({.root_cas = pki_->pool()}, {"h2"});
  ASSERT_TRUE(tls);
  const HttpClientOptions options{.ping_after_silence = 200ms, .ping_timeout = 200ms};
  const auto strand = new_strand(io_.executor());
  const std::uint16_t port = (*proxy)->port();
  auto connect = [&]() -> asio::awaitable<std::shared_ptr<H2Connection>> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return nullptr;
    auto stream = std::make_unique<TlsStream>(std::move(socket), (*tls)->context());
    if (!(*tls)->prepare(stream->native_handle(), "dns.test")) co_return nullptr;
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client,
                                                  asio::as_tuple(asio::use_awaitable));
    if (hec) co_return nullptr;
    auto conn = std::make_shared<H2Connection>(strand, std::move(stream), "dns.test", options,
                                               std::weak_ptr<HttpClient>());
    auto limit = co_await conn->start(2s);
    if (!limit || *limit != 1) co_return nullptr;
    co_return conn;
  };
  auto conn = asio::co_spawn(strand, connect(), asio::use_future).get();
  ASSERT_TRUE(conn);
  auto send = [&](std::string target) {
    return asio::co_spawn(
        strand,
        [conn, target]() -> asio::awaitable<Result<HttpResponse>> {
          StringSink sink;
          co_return co_await conn->round_trip(Context::background(), target, kAccept, sink);
        },
        asio::use_future);
  };
  auto slow = send("/slow");
  ASSERT_TRUE(wait_until([&] { return (*server)->requests().size() == 1; }));
  auto held = send("/held");  // past the server's limit: nghttp2 keeps its HEADERS
  std::this_thread::sleep_for(50ms);
  (*proxy)->silence_open_connections();
  auto held_result = held.get();
  ASSERT_FALSE(held_result);
  EXPECT_TRUE(is(held_result.error(), err_h2_retry)) << held_result.error().message();
  auto slow_result = slow.get();
  ASSERT_FALSE(slow_result);
  EXPECT_EQ(slow_result.error(), err_h2_conn_dead);
  EXPECT_EQ(targets_seen(**server), std::vector<std::string>{"/slow"});
}

TEST_F(HttpClientTest, IdleConnectionClosesAndTheNextResumesTheTlsSession) {
  auto server = H2TestServer::start(*pki_, echo_path);
  ASSERT_TRUE(server);
  auto c = client((*server)->port(), {.idle_timeout = 200ms});
  ASSERT_TRUE(get(c).resp);
  EXPECT_EQ(c->stats().h2_connections, 1u);

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(c->stats().h2_connections, 0u);
  ASSERT_TRUE(get(c).resp);
  const auto stats = c->stats();
  EXPECT_EQ(stats.dials, 2u);
  EXPECT_EQ(stats.tls_handshakes, 2u);
  EXPECT_EQ(stats.tls_resumed, 1u);
}

TEST_F(HttpClientTest, Http11WhenTheServerDoesNotSelectH2) {
  auto server = H1TestServer::start(*pki_, [](const HttpRequestSeen& r) {
    return RawReply{.bytes = test::http1_reply(200, r.target)};
  });
  ASSERT_TRUE(server);
  auto c = client((*server)->port(), {}, "https://dns.test/dns-query");

  for (int i = 0; i < 3; ++i) {
    auto got = get(c, "/dns-query?dns=" + std::to_string(i));
    ASSERT_TRUE(got.resp) << got.resp.error().message();
    EXPECT_FALSE(got.resp->http2);
    EXPECT_EQ(got.body, "/dns-query?dns=" + std::to_string(i));
  }
  EXPECT_EQ((*server)->accepted(), 1);  // kept alive
  auto seen = (*server)->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authority, "dns.test");
  EXPECT_EQ(seen[0].headers, (std::multimap<std::string, std::string>{
                                 {"accept", std::string(kAccept)}, {"host", "dns.test"}}));
}

TEST_F(HttpClientTest, Http11StaleKeepAliveConnectionIsRetriedOnANewOne) {
  auto server = H1TestServer::start(*pki_, [](const HttpRequestSeen& r) {
    return RawReply{.bytes = test::http1_reply(200, r.target), .close = true};
  });
  ASSERT_TRUE(server);
  auto c = client((*server)->port());
  ASSERT_TRUE(get(c, "/one").resp);
  std::this_thread::sleep_for(50ms);
  auto second = get(c, "/two");
  ASSERT_TRUE(second.resp) << second.resp.error().message();
  EXPECT_EQ(second.body, "/two");
  EXPECT_EQ((*server)->accepted(), 2);
}

// A chunk-size line or a trailer is held whole before it is parsed, and nothing bounds its
// length but what the client is willing to hold: a server that sends one without end is cut
// off there, not buffered until it stops.
TEST_F(HttpClientTest, Http11ChunkLineOrTrailerWithoutEndIsCutOff) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(4 << 20, 'a');
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"chunk size", head + "1"
                                                                          + endless},
                                    {"trailer", head + "0\r\nx-a: " + endless}}) {
    SCOPED_TRACE(name);
    auto server = H1TestServer::start(*pki_, [bytes](const HttpRequestSeen&) {
      return RawReply{.bytes = bytes, .close = true};
    });
    ASSERT_TRUE(server);
    auto got = get(client((*server)->port()), "/endless");
    ASSERT_TRUE(got.resp) << got.resp.error().message();
    ASSERT_TRUE(got.resp->body_error);
    EXPECT_EQ(std::string(got.resp->body_error.message()), "http: read body: buffer overflow");
  }
}

// A sink that wants no more once it has the whole body (as a DoH reply of announced length
// does) leaves the connection to the next request; one that stops while the body is still on
// its way does not.
TEST_F(HttpClientTest, Http11ConnectionIsKeptWhenTheSinkStopsAtTheEndOfTheBody) {
  struct Case {
    std::string target;
    std::size_t limit;
    int connections;  // for three requests
  };
  for (const auto& [target, limit, connections] :
       {Case{"/small", 6, 1}, Case{"/big", 4, 3}}) {
    SCOPED_TRACE(target);
    auto server = H1TestServer::start(*pki_, [](const HttpRequestSeen& r) {
      const std::string body = r.target == "/big" ? std::string(200000, 'x') : r.target;
      return RawReply{.bytes = test::http1_reply(200, body)};
    });
    ASSERT_TRUE(server);
    auto c = client((*server)->port());
    for (int i = 0; i < 3; ++i) {
      auto got = get(c, target, Context::background(), limit);
      ASSERT_TRUE(got.resp) << got.resp.error().message();
      EXPECT_EQ(got.body.size(), limit);
    }
    EXPECT_EQ((*server)->accepted(), connections);
  }
}

// A response that no request asked for, whether it comes with the one asked for or while the
// connection is idle, must not be taken by the next request: that connection is not used again.
TEST_F(HttpClientTest, Http11ResponseBeyondTheOneAskedForEndsTheConnection) {
  struct Case {
    const char* name;
    bool chunked;
    bool stray_later;
  };
  for (const auto& [name, chunked, stray_later] :
       {Case{"chunked, stray behind it", true, false}, Case{"sized, stray behind it", false, false},
        Case{"chunked, stray while idle", true, true}, Case{"sized, stray while idle", false, true}}) {
    SCOPED_TRACE(name);
    auto server = H1TestServer::start(*pki_, [=](const HttpRequestSeen& r) {
      const std::string reply =
          chunked ? test::http1_chunked_reply(200, r.target) : test::http1_reply(200, r.target);
      const std::string stray = test::http1_reply(200, "/stray");
      return stray_later ? RawReply{.bytes = reply, .later = stray}
                         : RawReply{.bytes = reply + stray};
    });
    ASSERT_TRUE(server);
    auto c = client((*server)->port());
    for (const std::string target : {"/one", "/two", "/three"}) {
      auto got = get(c, target);
      ASSERT_TRUE(got.resp) << got.resp.error().message();
      EXPECT_EQ(got.body, target);
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ((*server)->accepted(), 3);
  }
}

TEST_F(HttpClientTest, ConcurrentHttp11RequestsRunSideBySide) {
  auto server = H1TestServer::start(*pki_, [](const HttpRequestSeen& r) {
    return RawReply{.bytes = test::http1_reply(200, r.target), .delay = 200ms};
  });
  ASSERT_TRUE(server);
  auto c = client((*server)->port());
  const auto start = std::chrono::steady_clock::now();
  auto results = get_concurrently(c, 10);
  // Not one after another: that would take 10 delays at least. (Each request also makes a
  // TLS handshake, slow under the sanitizers, so the margin is the whole serial time.)
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * 200ms);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(results[i].resp) << results[i].resp.error().message();
    EXPECT_EQ(results[i].body, "/dns-query?n=" + std::to_string(i));
  }
  // One connection per request in progress (a request may take another's fresh one).
  EXPECT_GE((*server)->accepted(), 10);
  EXPECT_EQ(c->stats().http1_idle, 8u);  // the rest were closed
}

TEST_F(HttpClientTest, CertificateChecks) {
  auto server = H2TestServer::start(*pki_, echo_path);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();

  auto wrong_name = get(client(port, {}, "https://other.test/"));
  ASSERT_FALSE(wrong_name.resp);
  EXPECT_EQ(wrong_name.resp.error().message(),
            "tls: failed to verify certificate: hostname mismatch");

  auto untrusted = get(client(port, {}, "https://dns.test/", TlsSettings{.root_cas = new_cert_pool()}));
  ASSERT_FALSE(untrusted.resp);
  EXPECT_EQ(untrusted.resp.error().message(),
            "tls: failed to verify certificate: unable to get local issuer certificate");

  auto skipped = get(client(port, {}, "https://other.test/",
                            TlsSettings{.root_cas = new_cert_pool(), .insecure_skip_verify = true}));
  EXPECT_TRUE(skipped.resp);

  auto by_ip = get(client(port, {}, "https://127.0.0.1/"));
  EXPECT_TRUE(by_ip.resp) << by_ip.resp.error().message();
}

TEST_F(HttpClientTest, HandshakeThatNeverEndsTimesOut) {
  // A peer that accepts and then says nothing.
  asio::ip::tcp::acceptor mute(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io_.io());
  mute.async_accept(held, [](boost::system::error_code) {});
  auto c = client(mute.local_endpoint().port(), {.tls_handshake_timeout = 200ms});
  const auto start = std::chrono::steady_clock::now();
  auto got = get(c);
  ASSERT_FALSE(got.resp);
  EXPECT_EQ(got.resp.error(), err_tls_handshake_timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(HttpClientTest, RequestsWaitForTheDialInProgressAndShareItsFailure) {
  auto tls = TlsClient::make({.root_cas = pki_->pool()}, {"h2", "http/1.1"});
  ASSERT_TRUE(tls);
  auto dials = dials_;
  DialContextFunc slow_refusal =
      [dials](const ContextPtr&) -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    ++*dials;
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return failf("dial tcp 127.0.0.1:1: connect: connection refused");
  };
  auto c = HttpClient::make(*parse_url("https://dns.test/"), slow_refusal, *tls);
  ASSERT_TRUE(c);
  for (const auto& r : get_concurrently(*c, 5)) {
    ASSERT_FALSE(r.resp);
    EXPECT_EQ(r.resp.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  }
  EXPECT_EQ(dials_->load(), 1);
}

// A dial that hangs ends at the deadline of the request that started it, even while later
// requests keep joining it; the next request then dials again.
TEST_F(HttpClientTest, HangingDialEndsWithTheRequestThatStartedIt) {
  auto server = H2TestServer::start(*pki_, echo_path);
  ASSERT_TRUE(server) << server.error().message();
  auto dials = dials_;
  DialContextFunc reach = test::loopback_dial((*server)->port(), dials_);
  DialContextFunc first_hangs =
      [dials, reach](const ContextPtr& ctx) -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    if (dials->load() > 0) co_return co_await reach(ctx);
    ++*dials;
    co_await ctx->wait();  // a proxy that accepted and never answers
    co_return fail(ctx->err());
  };
  auto c = client_dialling(first_hangs);

  // A request every 100 ms, each willing to wait 300 ms: one always waits for the dial.
  std::vector<std::future<Got>> got;
  for (int i = 0; i < 10; ++i) {
    auto ctx = Context::with_timeout(Context::background(), 300ms, io_.io().get_executor());
    got.push_back(asio::co_spawn(
        io_.io(),
        [c, ctx, i]() -> asio::awaitable<Got> {
          StringSink sink;
          auto r = co_await c->get(ctx, "/dns-query?n=" + std::to_string(i), kAccept, sink);
          co_return Got{std::move(r), sink.body};
        },
        asio::use_future));
    std::this_thread::sleep_for(100ms);
  }
  std::vector<Got> results;
  for (auto& f : got) results.push_back(f.get());
  ASSERT_FALSE(results.front().resp);
  EXPECT_TRUE(is(results.front().resp.error(), deadline_exceeded))
      << results.front().resp.error().message();
  EXPECT_GE(dials_->load(), 2) << "no second dial while the first one hung";
  ASSERT_TRUE(results.back().resp) << results.back().resp.error().message();
  EXPECT_EQ(results.back().body, "/dns-query?n=9");
}

}  // namespace
}  // namespace zelvan::net
