#include "net/socks5.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp_dial.hpp"

namespace zelvan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What the scripted proxy does with the one connection it serves.
struct Script {
  // Sent after the 3-byte greeting is read; empty sends nothing.
  Bytes method_reply = {5, 0};
  // Read the request and send this; nullopt: stop after the method reply.
  std::optional<Bytes> reply = Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34};
  // After the last step: close the connection, or keep it open and silent.
  bool hold_open = false;
};

// A SOCKS5 proxy that follows a script instead of the protocol, on a thread of its own. It
// records the greeting and the request it read.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(Script script) : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedProxy() {
    io_.stop();
    thread_.join();
  }

  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  Bytes greeting() const {
    std::lock_guard lock(mu_);
    return greeting_;
  }
  Bytes request() const {
    std::lock_guard lock(mu_);
    return request_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  asio::awaitable<void> serve() {
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    auto [aec, sock] = co_await acceptor_.async_accept(tok);
    if (aec) co_return;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    held_ = std::make_unique<tcp::socket>(std::move(sock));
    tcp::socket& s = *held_;
    Bytes greeting(3);
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(greeting), tok); ec) co_return;
    record(greeting_, greeting);
    if (!script_.method_reply.empty()) {
      co_await asio::async_write(s, asio::buffer(script_.method_reply), tok);
    }
    if (script_.reply) {
      Bytes head(5);  // VER CMD RSV ATYP and the first address byte
      if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), tok); ec) co_return;
      std::size_t rest = head[3] == 1 ? 3 + 2 : head[3] == 4 ? 15 + 2 : std::size_t{head[4]} + 2;
      Bytes tail(rest);
      if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(tail), tok); ec) co_return;
      head.insert(head.end(), tail.begin(), tail.end());
      record(request_, head);
      co_await asio::async_write(s, asio::buffer(*script_.reply), tok);
    }
    if (!script_.hold_open) held_->close();
  }

  void record(Bytes& into, const Bytes& b) {
    std::lock_guard lock(mu_);
    into = b;
  }

  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::unique_ptr<tcp::socket> held_;
  mutable std::mutex mu_;
  Bytes greeting_, request_;
  int connections_ = 0;
  std::thread thread_;
};

// The outcome of a dial; the socket itself stays with the io_context it belongs to.
struct Dialed {
  Result<void> sock{std::unexpect, Error("not dialled")};
  std::string first_bytes;  // what the tunnel delivered right after the handshake
  std::chrono::steady_clock::duration took{};
};

// Dials target through proxy on a private io_context, with a context that ends after limit;
// on success reads `expect` bytes from the tunnel.
Dialed dial_via(const std::string& proxy, const std::string& target,
                std::chrono::milliseconds limit = 2000ms, std::size_t expect = 0) {
  asio::io_context io;
  auto dialer = Socks5Dialer::make("tcp", proxy);
  EXPECT_TRUE(dialer) << dialer.error().message();
  const auto start = std::chrono::steady_clock::now();
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Dialed> {
        auto ctx = Context::with_timeout(Context::background(), limit,
                                         co_await asio::this_coro::executor);
        Dialed d;
        auto sock = co_await dialer->dial(ctx, target);
        d.took = std::chrono::steady_clock::now() - start;
        if (!sock) {
          d.sock = fail(sock.error());
          co_return d;
        }
        d.sock = {};
        if (expect > 0) {
          std::string buf(expect, '\0');
          auto [ec, n] = co_await asio::async_read(*sock, asio::buffer(buf),
                                                   asio::as_tuple(asio::use_awaitable));
          d.first_bytes = buf.substr(0, n);
        }
        co_return d;
      },
      asio::use_future);
  io.run();
  return fut.get();
}

// The request goes out in the address form the target calls for, and a tunnel opens that
// starts right after the reply: bytes the proxy sends along with its reply reach the caller.
TEST(Socks5Test, ConnectRequestCarriesEachAddressType) {
  struct Case {
    std::string target;
    Bytes request;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7:53", {5, 1, 0, 1, 192, 0, 2, 7, 0, 53}},
      {"[2001:db8::1]:853",
       {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x03, 0x55}},
      {"dns.example:443", {5, 1, 0, 3, 11, 'd', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                           0x01, 0xbb}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Bound to a domain name, with the first tunnel bytes in the same segment as the reply.
    Bytes reply = {5, 0, 0, 3, 4, 'p', 'r', 'o', 'x', 0, 80, 'p', 'i', 'n', 'g'};
    ScriptedProxy proxy({.reply = reply, .hold_open = true});
    Dialed d = dial_via(proxy.address(), c.target, 2000ms, 4);
    ASSERT_TRUE(d.sock) << d.sock.error().message();
    EXPECT_EQ(proxy.greeting(), (Bytes{5, 1, 0})) << "exactly one method: no authentication";
    EXPECT_EQ(proxy.request(), c.request);
    EXPECT_EQ(d.first_bytes, "ping");
  }
}

// Every way a proxy can turn the request down or go wrong ends the dial with a clear error.
TEST(Socks5Test, RefusalsAndMalformedRepliesAreClearErrors) {
  struct Case {
    std::string name;
    Script script;
    std::string text;  // the error's message ends with this
  };
  std::vector<Case> cases = {
      {"no acceptable method", {.method_reply = {5, 0xff}, .reply = std::nullopt},
       "no acceptable authentication methods"},
      {"asks for a password", {.method_reply = {5, 2}, .reply = std::nullopt},
       "unsupported authentication method 2"},
      {"SOCKS4 answer", {.method_reply = {4, 0}, .reply = std::nullopt},
       "unexpected protocol version 4"},
      {"closes after the greeting", {.method_reply = {}, .reply = std::nullopt},
       "reading method: proxy closed the connection"},
      {"closes inside the reply", {.reply = Bytes{5, 0, 0, 1, 127, 0}},
       "reading reply: proxy closed the connection"},
      {"answers HTTP", {.reply = Bytes{'H', 'T', 'T', 'P', '/', '1'}},
       "unexpected protocol version 72"},
      {"reserved byte set", {.reply = Bytes{5, 0, 7, 1, 127, 0, 0, 1, 0, 1}},
       "reserved field is 7, not 0"},
      {"unknown address type", {.reply = Bytes{5, 0, 0, 9, 1, 2, 3, 4, 0, 1}},
       "unknown address type 9 in reply"},
      {"empty bound name", {.reply = Bytes{5, 0, 0, 3, 0, 0, 1}}, "empty bound host name in reply"},
  };
  for (std::uint8_t code = 1; code <= 9; ++code) {
    cases.push_back({"reply code " + std::to_string(code),
                     {.reply = Bytes{5, code, 0, 1, 0, 0, 0, 0, 0, 0}},
                     std::string(socks5_reply_error(code).message())});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.script);
    Dialed d = dial_via(proxy.address(), "dns.example:853");
    ASSERT_FALSE(d.sock);
    const std::string msg(d.sock.error().message());
    EXPECT_TRUE(msg.starts_with("socks5 connect dns.example:853 via " + proxy.address() + ": "))
        << msg;
    EXPECT_TRUE(msg.ends_with(c.text)) << msg;
    EXPECT_LT(d.took, 1500ms) << "a clear answer must not wait for the deadline";
  }
}

TEST(Socks5Test, ReplyCodesMapToFixedErrors) {
  const std::vector<std::string> texts = {
      "general SOCKS server failure", "connection not allowed by ruleset", "network unreachable",
      "host unreachable", "connection refused", "TTL expired", "command not supported",
      "address type not supported"};
  EXPECT_FALSE(socks5_reply_error(0));
  for (std::uint8_t code = 1; code <= 8; ++code) {
    EXPECT_EQ(socks5_reply_error(code).message(), texts[code - 1]);
    EXPECT_EQ(socks5_reply_error(code), socks5_reply_error(code)) << "one value per code";
  }
  EXPECT_EQ(socks5_reply_error(0x42).message(), "unknown reply code 66");

  // The refusal stays recognisable through the dial's wrapping.
  ScriptedProxy proxy({.reply = Bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}});
  Dialed d = dial_via(proxy.address(), "192.0.2.1:53");
  ASSERT_FALSE(d.sock);
  EXPECT_TRUE(is(d.sock.error(), socks5_reply_error(5))) << d.sock.error().message();
}

TEST(Socks5Test, ReplySizeFollowsTheAddressType) {
  struct Case {
    Bytes head;
    std::optional<std::size_t> size;  // nullopt: an error
  };
  const Case cases[] = {
      {{5, 0, 0, 1}, 10},
      {{5, 0, 0, 4}, 22},
      {{5, 0, 0, 3}, 0},  // the length byte comes first
      {{5, 0, 0, 3, 11}, 18},
      {{5, 0, 0, 3, 255}, 262},  // the largest reply there is
      {{5, 0, 0, 3, 0}, std::nullopt},
      {{5, 0, 0, 2}, std::nullopt},
      {{5, 1, 0, 1}, std::nullopt},
      {{5, 0, 1, 1}, std::nullopt},
      {{4, 0, 0, 1}, std::nullopt},
      {{5, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = socks5_reply_size(c.head);
    ASSERT_EQ(got.has_value(), c.size.has_value()) << ::testing::PrintToString(c.head);
    if (got) {
      EXPECT_EQ(*got, *c.size) << ::testing::PrintToString(c.head);
    }
  }
  EXPECT_TRUE(is(socks5_reply_size(Bytes{5, 2, 0, 1}).error(), socks5_reply_error(2)));

  EXPECT_FALSE(socks5_check_method(std::array<std::uint8_t, 2>{5, 0}));
  EXPECT_EQ(socks5_check_method(std::array<std::uint8_t, 2>{5, 0xff}).message(),
            "no acceptable authentication methods");
}

// A proxy that accepts and then says nothing holds the dial only until the context ends.
TEST(Socks5Test, SilentProxyEndsAtTheContextDeadline) {
  const std::vector<std::pair<std::string, Script>> cases = {
      {"silent after accept", {.method_reply = {}, .reply = std::nullopt, .hold_open = true}},
      {"silent after the request", {.reply = Bytes{}, .hold_open = true}},
      {"stops inside the bound name", {.reply = Bytes{5, 0, 0, 3, 200, 'a'}, .hold_open = true}},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    ScriptedProxy proxy(script);
    Dialed d = dial_via(proxy.address(), "dns.example:853", 150ms);
    ASSERT_FALSE(d.sock);
    EXPECT_TRUE(is(d.sock.error(), deadline_exceeded)) << d.sock.error().message();
    EXPECT_GE(d.took, 140ms);
    EXPECT_LT(d.took, 1000ms);
  }
}

TEST(Socks5Test, BadArgumentsFailBeforeAnyTraffic) {
  EXPECT_EQ(Socks5Dialer::make("tcp", "127.0.0.1").error().message(),
            "address 127.0.0.1: missing port in address");
  EXPECT_EQ(Socks5Dialer::make("tcp", "127.0.0.1:http").error().message(),
            "address 127.0.0.1:http: invalid port");
  EXPECT_EQ(Socks5Dialer::make("udp", "127.0.0.1:1080").error().message(), "unknown network udp");

  ScriptedProxy proxy({});
  for (const std::string& target :
       std::vector<std::string>{"dns.example", ":53", std::string(256, 'a') + ":53"}) {
    Dialed d = dial_via(proxy.address(), target);
    ASSERT_FALSE(d.sock);
    EXPECT_TRUE(std::string(d.sock.error().message()).starts_with("socks5 connect "));
  }
  EXPECT_EQ(proxy.connections(), 0) << "a target the proxy cannot be asked for is not sent";
}

TEST(Socks5Test, UnreachableProxyIsADialError) {
  // A port that was free a moment ago: nothing listens there.
  std::string addr;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  Dialed d = dial_via(addr, "dns.example:853");
  ASSERT_FALSE(d.sock);
  EXPECT_TRUE(std::string(d.sock.error().message())
                  .starts_with("socks5 connect dns.example:853 via " + addr + ": dial tcp " + addr))
      << d.sock.error().message();
}

TEST(DialTcpTest, EachAddressHasAShareOfTheTimeLeft) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const struct {
    std::chrono::milliseconds left;
    std::size_t tries;
    std::chrono::milliseconds share;
  } cases[] = {
      {10s, 2, 5s},        // an equal share
      {10s, 1, 10s},       // the last address has all that is left
      {5s, 4, 2s},         // never less than 2 s...
      {1500ms, 3, 1500ms}, // ...unless less than that is left
      {0ms, 2, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left.count() << " ms, " << c.tries << " tries");
    EXPECT_EQ(share_of_time(t0, t0 + c.left, c.tries), t0 + c.share);
  }
}

// A listener whose queue of connections is full drops new connection attempts, as an address
// behind a broken route does: the dial goes on to the next address before the context ends.
TEST(DialTcpTest, AnAddressThatSwallowsTheConnectionLeavesTheNextItsTurn) {
#ifdef _WIN32
  GTEST_SKIP() << "a full listening queue refuses on Windows";
#else
  asio::io_context io;
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind({asio::ip::address_v4::loopback(), 0});
  full.listen(0);
  tcp::socket queued(io);
  queued.connect(full.local_endpoint());  // fills the queue; never accepted
  tcp::acceptor open(io, {asio::ip::address_v4::loopback(), 0});

  auto ctx = Context::with_timeout(Context::background(), 3s, io.get_executor());
  std::optional<Result<tcp::socket>> socket;
  std::vector<tcp::endpoint> endpoints = {full.local_endpoint(), open.local_endpoint()};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { socket = co_await dial_endpoints(ctx, endpoints); },
      asio::detached);
  io.run();
  ASSERT_TRUE(socket && *socket) << (*socket).error().message();
  EXPECT_EQ((*socket)->remote_endpoint(), open.local_endpoint());
#endif
}

TEST(SplitHostPortTest, Forms) {
  struct Case {
    std::string in, host;
    int port;  // -1: an error is expected, whose text ends with `host`
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:53", "127.0.0.1", 53},
      {"[::1]:853", "::1", 853},
      {"dns.example:65535", "dns.example", 65535},
      {":1080", "", 1080},
      {"dns.example", "missing port in address", -1},
      {"::1:53", "too many colons in address", -1},
      {"[::1]", "missing port in address", -1},
      {"[::1:53", "missing ']' in address", -1},
      {"[::1]x:53", "missing port in address", -1},
      {"a]:53", "unexpected ']' in address", -1},
      {"a[:53", "unexpected '[' in address", -1},
      {"dns.example:65536", "invalid port", -1},
      {"dns.example:", "invalid port", -1},
      {"dns.example:-1", "invalid port", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = split_host_port(c.in);
    if (c.port < 0) {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().message(), "address " + c.in + ": " + c.host);
    } else {
      ASSERT_TRUE(hp) << hp.error().message();
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

}  // namespace
}  // namespace zelvan::net
