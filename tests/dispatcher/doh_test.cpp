#include "zelvan-doh-main/dispatcher/upstream_doh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "dispatcher/dns_support.hpp"
#include "dns/errors.hpp"
#include "net/base64url.hpp"
#include "servers/h1_server.hpp"
#include "servers/h2_server.hpp"
#include "servers/loopback_dial.hpp"
#include "servers/test_pki.hpp"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpRequestSeen;

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The query a DoH request carries in its dns= parameter.
Result<dns::Msg> query_of(const HttpRequestSeen& r) {
  const auto at = r.target.find("dns=");
  if (at == std::string::npos) return failf("no dns parameter in {}", r.target);
  std::string_view text = std::string_view(r.target).substr(at + 4);
  text = text.substr(0, text.find('&'));
  auto wire = net::decode_base64url(text);
  if (!wire) return fail(wire.error());
  return dns::unpack(*wire);
}

std::string packed(const dns::Msg& m) { return as_text(*dns::pack(m)); }

// A reply to the request's query, as the server puts it on the wire (ID as received: 0).
std::string answer(const HttpRequestSeen& r) {
  auto q = query_of(r);
  if (!q) return "";
  return packed(test::make_a_reply(*q, {192, 0, 2, 1}));
}

// What the test servers do for a query, chosen by its first label.
struct Behaviour {
  std::string label;
  std::string expected_error;  // empty: success
};

// The full failure table, over HTTP/1.1 where the test server writes raw bytes.
test::RawReply h1_behaviour(const HttpRequestSeen& r) {
  auto q = query_of(r);
  if (!q) return {.bytes = test::http1_reply(400, "bad query"), .close = true};
  const std::string name = q->question.at(0).name;
  const std::string label = name.substr(0, name.find('.'));
  auto reply = test::make_a_reply(*q, {192, 0, 2, 1});
  if (label == "ok") return {.bytes = test::http1_reply(200, packed(reply))};
  if (label == "s204") return {.bytes = "HTTP/1.1 204 No Content\r\n\r\n"};
  if (label == "s404") return {.bytes = test::http1_reply(404, "not found", "text/plain")};
  if (label == "cl11") return {.bytes = test::http1_reply(200, std::string(11, '\0'))};
  if (label == "cl12") {
    dns::Msg header_only;
    header_only.header.id = 0;
    header_only.header.response = true;
    return {.bytes = test::http1_reply(200, packed(header_only))};
  }
  if (label == "cl65536") {
    return {.bytes = test::http1_reply(200, std::string(65536, 'x')), .close = true};
  }
  if (label == "chunked70000") {
    return {.bytes = test::http1_chunked_reply(200, std::string(70000, 'x')), .close = true};
  }
  if (label == "chunked5") return {.bytes = test::http1_chunked_reply(200, "12345")};
  if (label == "chunkedok") return {.bytes = test::http1_chunked_reply(200, packed(reply))};
  if (label == "tail") {  // bytes beyond the announced length are not read
    return {.bytes = test::http1_reply_with_length(200, packed(reply).size(), packed(reply) + "trailing"),
            .close = true};
  }
  if (label == "short") {
    return {.bytes = test::http1_reply_with_length(200, 100, std::string(50, 'x')), .close = true};
  }
  if (label == "id") {
    reply.header.id = 7;
    return {.bytes = test::http1_reply(200, packed(reply))};
  }
  if (label == "garbage") return {.bytes = test::http1_reply(200, "this is not a dns message", "text/html")};
  if (label == "slow") return {.bytes = test::http1_reply(200, packed(reply)), .delay = 1500ms};
  return {.bytes = test::http1_reply(500, "unknown case", "text/plain")};
}

test::H2Reply h2_behaviour(const HttpRequestSeen& r) {
  auto q = query_of(r);
  if (!q) return {.status = 400};
  const std::string name = q->question.at(0).name;
  const std::string label = name.substr(0, name.find('.'));
  auto reply = test::make_a_reply(*q, {192, 0, 2, 1});
  if (label == "ok") return {.status = 200, .body = packed(reply)};
  if (label == "s204") return {.status = 204};
  if (label == "s404") return {.status = 404, .body = "not found"};
  if (label == "cl11") return {.status = 200, .body = std::string(11, '\0')};
  if (label == "cl65536") return {.status = 200, .body = std::string(65536, 'x')};
  if (label == "chunked70000") {
    return {.status = 200, .body = std::string(70000, 'x'), .announce_length = false};
  }
  if (label == "chunked5") return {.status = 200, .body = "12345", .announce_length = false};
  if (label == "chunkedok") return {.status = 200, .body = packed(reply), .announce_length = false};
  if (label == "reset") return {.reset = true};
  if (label == "id") {
    reply.header.id = 7;
    return {.status = 200, .body = packed(reply)};
  }
  if (label == "garbage") return {.status = 200, .body = "this is not a dns message"};
  if (label == "slow") return {.status = 200, .body = packed(reply), .delay = 1500ms};
  return {.status = 500};
}

class DoHTest : public ::testing::Test {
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

  std::shared_ptr<upstreamDoH> upstream(std::uint16_t port,
                                        std::string url = "https://dns.test/dns-query",
                                        DoHOptions options = {}) {
    auto u = newDoHUpstream(url, test::loopback_dial(port, dials_), {.root_cas = pki_->pool()},
                            options);
    EXPECT_TRUE(u) << u.error().message();
    return u ? *u : nullptr;
  }

  Result<MsgPtr> exchange(const std::shared_ptr<upstreamDoH>& u, const dns::Msg& query,
                          ContextPtr ctx = Context::background()) {
    auto q = std::make_shared<const dns::Msg>(query);
    return io_.run(u->Exchange(std::move(ctx), q));
  }

  static test::TestPki* pki_;
  std::shared_ptr<std::atomic<int>> dials_ = std::make_shared<std::atomic<int>>(0);
  test::IoThreads io_{2};
};

test::TestPki* DoHTest::pki_ = nullptr;

TEST(NewDoHUpstream, UrlPrefixIsTheCanonicalUrlWithItsQueryParameterStarted) {
  const struct {
    std::string url;
    std::string prefix;
  } cases[] = {
      {"https://dns.test/dns-query", "https://dns.test/dns-query?dns="},
      {"https://dns.test/dns-query?", "https://dns.test/dns-query?dns="},
      {"https://dns.test/dns-query?ct", "https://dns.test/dns-query?ct&dns="},
      {"HTTPS://dns.test:8443/q?a=1&b=%2F", "https://dns.test:8443/q?a=1&b=%2F&dns="},
      {"https://dns.test", "https://dns.test?dns="},
      {"https://[::1]:443/dns-query", "https://[::1]:443/dns-query?dns="},
      {"https://1.2.3.4/a/b%20c", "https://1.2.3.4/a/b%20c?dns="},
  };
  for (const auto& c : cases) {
    auto u = newDoHUpstream(c.url, test::loopback_dial(1), {});
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ((*u)->url_prefix(), c.prefix) << c.url;
  }
}

TEST(NewDoHUpstream, RefusesWhatIsNotAnAbsoluteHttpsUrl) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://dns.test/dns-query", "invalid url scheme [http]"},
      {"FTP://dns.test/", "invalid url scheme [ftp]"},
      {"dns.test/dns-query", "invalid url: parse \"dns.test/dns-query\": missing protocol scheme"},
      {"", "invalid url: parse \"\": empty url"},
      {"https:/dns-query", "invalid url: parse \"https:/dns-query\": invalid URI for request"},
      {"https://dns.test/a b", "invalid url: parse \"https://dns.test/a b\": invalid character \" \" in path"},
      {"https://dns.test:99999/", "invalid url: parse \"https://dns.test:99999/\": invalid port \":99999\" after host"},
      {"https://dns.test/q#frag", "invalid url: parse \"https://dns.test/q#frag\": fragment not allowed in a request URL"},
  };
  for (const auto& c : cases) {
    auto u = newDoHUpstream(c.url, test::loopback_dial(1), {});
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.error().message(), c.error);
    if (c.error.starts_with("invalid url: ")) {
      EXPECT_TRUE(u.error().cause()) << "%w keeps the cause";
    }
  }
}

TEST_F(DoHTest, SendsTheQueryWithIdZeroInBase64UrlAndGivesTheReplyItsId) {
  auto server = test::H2TestServer::start(*pki_, [](const HttpRequestSeen& r) {
    return test::H2Reply{.status = 200, .body = answer(r)};
  });
  ASSERT_TRUE(server);
  for (const std::string url : {"https://dns.test/dns-query", "https://dns.test/dns-query?ct=1"}) {
    auto u = upstream((*server)->port(), url);
    auto query = test::make_query("www.example.", dns::TypeAAAA);
    query.header.id = 0xBEEF;
    query.set_edns0(1232);

    auto reply = exchange(u, query);
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_TRUE(*reply);
    EXPECT_EQ((*reply)->header.id, 0xBEEF);
    EXPECT_EQ(query.header.id, 0xBEEF) << "the caller's query is left alone";
    ASSERT_EQ((*reply)->answer.size(), 1u);

    auto on_wire = query;
    on_wire.header.id = 0;
    std::string b64;
    net::append_base64url(b64, *dns::pack(on_wire));
    const auto seen = (*server)->requests().back();
    EXPECT_EQ("https://dns.test" + seen.target, u->url_prefix() + b64);
    EXPECT_EQ(b64.find('='), std::string::npos);
    EXPECT_EQ(seen.headers, (std::multimap<std::string, std::string>{
                                {"accept", "application/dns-message"}}));
  }
}

// Every row of the failure table, with the whole text of the error, over both protocols.
struct Row {
  std::string label;
  std::string error;  // empty: a reply
  bool http1_only = false;
  bool http2_only = false;
};

// What our own codec says about a body that is not a DNS message.
std::string garbage_error() {
  const std::string body = "this is not a dns message";
  auto r = dns::unpack(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return "doHTTP: invalid reply: " + std::string(r ? "<decoded>" : r.error().message());
}

// A function, not a global: the codec's error values are only there once main() runs.
std::vector<Row> rows() {
  return {
    {"ok", ""},
    {"s204", "doHTTP: bad http status codes 204"},
    {"s404", "doHTTP: bad http status codes 404"},
    {"cl11", "doHTTP: content-length 11 is smaller than dns header size 12"},
    {"cl12", "", true},
    {"cl65536", "doHTTP: content-length 65536 is larger than max dns msg size 65535"},
    {"chunked70000", "doHTTP: invalid body length: 65536"},
    {"chunked5", "doHTTP: invalid body length: 5"},
    {"chunkedok", ""},
    {"tail", "", true},
    {"short", "doHTTP: unexpected err when read http resp body: unexpected EOF", true},
    {"reset", "doHTTP: http request failed: http2: stream closed before the response: INTERNAL_ERROR", false, true},
    {"garbage", garbage_error()},
    {"id", "dns: id mismatch"},
    {"slow", "doHTTP: http request failed: context deadline exceeded"},
  };
}

class DoHFailureTable : public DoHTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DoHFailureTable, EveryRowHasItsText) {
  const bool http2 = GetParam();
  std::unique_ptr<test::H1TestServer> h1;
  std::unique_ptr<test::H2TestServer> h2;
  std::uint16_t port = 0;
  if (http2) {
    auto s = test::H2TestServer::start(*pki_, h2_behaviour);
    ASSERT_TRUE(s);
    h2 = std::move(*s);
    port = h2->port();
  } else {
    auto s = test::H1TestServer::start(*pki_, h1_behaviour);
    ASSERT_TRUE(s);
    h1 = std::move(*s);
    port = h1->port();
  }
  DoHOptions options;
  options.exchange_timeout = 500ms;  // "slow" answers after 1.5 s
  auto u = upstream(port, "https://dns.test/dns-query", options);

  for (const auto& row : rows()) {
    if ((http2 && row.http1_only) || (!http2 && row.http2_only)) continue;
    SCOPED_TRACE(row.label);
    auto query = test::make_query(row.label + ".test.");
    query.header.id = 4242;
    auto reply = exchange(u, query);
    if (row.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ((*reply)->header.id, 4242);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), row.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, DoHFailureTable, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http11"; });

TEST_F(DoHTest, ErrorsKeepTheirCauses) {
  auto server = test::H1TestServer::start(*pki_, h1_behaviour);
  ASSERT_TRUE(server);
  DoHOptions options;
  options.exchange_timeout = 300ms;
  auto u = upstream((*server)->port(), "https://dns.test/dns-query", options);

  auto slow = exchange(u, test::make_query("slow.test."));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(is(slow.error(), deadline_exceeded));
  auto id = exchange(u, test::make_query("id.test."));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), dns::err_id_mismatch);

  // Nothing listens on the port any more: the dial's error, wrapped twice.
  std::uint16_t closed = 0;
  {
    asio::ip::tcp::acceptor a(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  auto refused = exchange(upstream(closed), test::make_query("ok.test."));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("doHTTP: http request failed: dial tcp"))
      << refused.error().message();
  EXPECT_TRUE(is(refused.error(), refused.error().cause().cause()));
}

TEST_F(DoHTest, QueryThatCannotBePackedAndRequestThatCannotBeMade) {
  auto u = upstream(1);
  auto bad = test::make_query(std::string(64, 'a') + ".test.");
  auto r = exchange(u, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid msg q: dns: label longer than 63 octets");

  auto other = io_.run(u->doHTTP(Context::background(), "https://elsewhere.test/dns-query?dns=AA"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "interal err: NewRequestWithContext: url \"https://elsewhere.test/dns-query?dns=AA\" "
            "is not under \"https://dns.test\"");
}

TEST_F(DoHTest, CallersContextDoesNotEndTheRequestItsOwnDeadlineDoes) {
  auto server = test::H2TestServer::start(*pki_, [](const HttpRequestSeen& r) {
    return test::H2Reply{.status = 200, .body = answer(r), .delay = 600ms};
  });
  ASSERT_TRUE(server);
  auto query = test::make_query("late.test.");

  // The caller gives up after 200 ms; the exchange still gets its reply at 600 ms.
  auto u = upstream((*server)->port());
  auto caller = Context::with_timeout(Context::background(), 200ms, io_.executor());
  const auto start = std::chrono::steady_clock::now();
  auto reply = exchange(u, query, caller);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(caller->done());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);

  // Its own limit (400 ms here instead of 10 s) ends it.
  DoHOptions options;
  options.exchange_timeout = 400ms;
  auto limited = upstream((*server)->port(), "https://dns.test/dns-query", options);
  const auto start2 = std::chrono::steady_clock::now();
  auto timed_out = exchange(limited, query, Context::background());
  const auto took = std::chrono::steady_clock::now() - start2;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "doHTTP: http request failed: context deadline exceeded");
  EXPECT_GE(took, 350ms);  // had the limit not cut it, the 600 ms reply would have come
}

TEST(DoHPools, ReadBuffersKeepTheirStorageAndUrlBuildersComeBackEmpty) {
  auto buf = getDoHReadBuf();
  buf->assign(1000, 1);
  const auto* storage = buf->data();
  releaseDoHReadBuf(std::move(buf));
  auto again = getDoHReadBuf();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(again->data(), storage);  // same thread, same cache slot: the same buffer
  releaseDoHReadBuf(std::move(again));

  auto builder = getDoHURLBuilder();
  *builder = "https://dns.test/dns-query?dns=AAAA";
  releaseDoHURLBuilder(std::move(builder));
  EXPECT_TRUE(getDoHURLBuilder()->empty());
}

}  // namespace
}  // namespace zelvan::dispatcher
