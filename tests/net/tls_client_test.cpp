#include "net/tls_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/h2_connection.hpp"
#include "net/http_client.hpp"
#include "servers/h2_server.hpp"
#include "servers/loopback_dial.hpp"
#include "servers/test_pki.hpp"

namespace zelvan::net {
namespace {

namespace asio = boost::asio;

TEST(CertPool, TakesEveryCertificateOfAPemTextAndRefusesNone) {
  auto pki = test::make_test_pki();
  ASSERT_TRUE(pki) << pki.error().message();
  auto pool = new_cert_pool();
  auto added = append_certs_from_pem(*pool, pki->ca_pem + test::read_file(pki->server_cert));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 2u);
  EXPECT_FALSE(append_certs_from_pem(*pool, "not a certificate"));
  std::filesystem::remove_all(pki->dir);
}

struct NullSink final : BodySink {
  bool begin(int, std::optional<std::uint64_t>) override { return true; }
  bool append(std::span<const std::uint8_t>) override { return true; }
};

// Sessions are kept per server name, the least recently used one dropped when the cache is
// full; a name whose session is still there resumes it.
TEST(TlsClient, SessionCacheIsLeastRecentlyUsedPerServerName) {
  auto pki = test::make_test_pki();
  ASSERT_TRUE(pki);
  auto server = test::H2TestServer::start(*pki, [](const test::HttpRequestSeen&) {
    return test::H2Reply{.status = 200, .body = "ok"};
  });
  ASSERT_TRUE(server);
  auto tls = TlsClient::make({.insecure_skip_verify = true, .session_cache_size = 2}, {"h2"});
  ASSERT_TRUE(tls);
  test::IoThreads io;

  // One request to https://<name>/ on a client of its own (a fresh connection each time).
  auto visit = [&](const std::string& name) {
    auto c = HttpClient::make(*parse_url("https://" + name + "/"),
                              test::loopback_dial((*server)->port()), *tls);
    EXPECT_TRUE(c);
    NullSink sink;
    auto r = io.run((*c)->get(Context::background(), "/", "*/*", sink));
    EXPECT_TRUE(r) << r.error().message();
    return (*c)->stats().tls_resumed == 1;
  };
  EXPECT_FALSE(visit("a.test"));
  EXPECT_FALSE(visit("b.test"));
  EXPECT_EQ((*tls)->cached_sessions(), 2u);
  EXPECT_TRUE(visit("a.test"));   // a is now the most recent
  EXPECT_FALSE(visit("c.test"));  // drops b
  EXPECT_EQ((*tls)->cached_sessions(), 2u);
  EXPECT_FALSE(visit("b.test"));
  EXPECT_TRUE(visit("c.test"));
  std::filesystem::remove_all(pki->dir);
}

// A configured pool's certificates are trusted as they stand: the server's own certificate
// (signed by a CA the pool does not hold) ends the chain as a root does.
TEST(TlsClient, EveryCertificateOfAConfiguredPoolIsTrusted) {
  auto pki = test::make_test_pki();
  ASSERT_TRUE(pki) << pki.error().message();
  auto other = test::make_test_pki();
  ASSERT_TRUE(other) << other.error().message();
  auto server = test::H2TestServer::start(*pki, [](const test::HttpRequestSeen&) {
    return test::H2Reply{.status = 200, .body = "ok"};
  });
  ASSERT_TRUE(server);
  test::IoThreads io;
  const struct {
    const char* what;
    std::string pem;
    bool trusted;
  } cases[] = {
      {"the CA", pki->ca_pem, true},
      {"the server's own certificate", test::read_file(pki->server_cert), true},
      {"another CA and its server's certificate",
       other->ca_pem + test::read_file(other->server_cert), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pool = new_cert_pool();
    ASSERT_TRUE(append_certs_from_pem(*pool, c.pem));
    auto tls = TlsClient::make({.root_cas = pool}, {"h2"});
    ASSERT_TRUE(tls);
    auto client = HttpClient::make(*parse_url("https://dns.test/"),
                                   test::loopback_dial((*server)->port()), *tls);
    ASSERT_TRUE(client);
    NullSink sink;
    auto r = io.run((*client)->get(Context::background(), "/", "*/*", sink));
    EXPECT_EQ(r.has_value(), c.trusted) << (r ? "" : r.error().message());
  }
  std::filesystem::remove_all(pki->dir);
  std::filesystem::remove_all(other->dir);
}

// A server name is checked as users write one: with a final dot, or an address in brackets.
TEST(TlsClient, ServerNameWithAFinalDotOrBracketsNamesTheHost) {
  auto pki = test::make_test_pki();
  ASSERT_TRUE(pki) << pki.error().message();
  auto server = test::H2TestServer::start(*pki, [](const test::HttpRequestSeen&) {
    return test::H2Reply{.status = 200, .body = "ok"};
  });
  ASSERT_TRUE(server);
  auto tls = TlsClient::make({.root_cas = pki->pool()}, {"h2"});
  ASSERT_TRUE(tls);
  test::IoThreads io;
  const std::uint16_t port = (*server)->port();
  auto handshake = [&](std::string name) -> asio::awaitable<Result<void>> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_ec] = co_await socket.async_connect(
        {asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::deferred));
    if (connect_ec) co_return failf("connect: {}", connect_ec.message());
    TlsStream stream(std::move(socket), (*tls)->context());
    if (auto ready = (*tls)->prepare(stream.native_handle(), name); !ready) co_return ready;
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                asio::as_tuple(asio::deferred));
    if (ec) co_return failf("handshake: {}", ec.message());
    co_return Result<void>{};
  };
  const struct {
    const char* name;
    bool verified;
  } cases[] = {
      {"dns.test", true},  {"dns.test.", true},   {"DNS.test.", true},  {"::1", true},
      {"[::1]", true},     {"[127.0.0.1]", true}, {"dns.test..", false}, {"other.test", false},
      {"[dns.test]", false}, {"other.test.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = io.run(handshake(c.name));
    EXPECT_EQ(r.has_value(), c.verified) << (r ? "" : r.error().message());
  }
  std::filesystem::remove_all(pki->dir);
}

TEST(TlsClient, VerificationNeedsAServerName) {
  auto tls = TlsClient::make({.root_cas = new_cert_pool()});
  ASSERT_TRUE(tls);
  SSL* ssl = SSL_new((*tls)->context().native_handle());
  auto r = (*tls)->prepare(ssl, "");
  SSL_free(ssl);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tls: either server name or insecure skip verify must be set");
}

}  // namespace
}  // namespace zelvan::net
