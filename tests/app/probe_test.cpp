#include "zelvan-doh-main/app/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "dns/message.hpp"
#include "servers/test_pki.hpp"

namespace zelvan::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// What the test server does with its one connection.
struct Behaviour {
  bool tls = false;
  bool answer = true;                   // answer the query (otherwise read it and stay silent)
  std::vector<std::uint8_t> extra = {};  // bytes sent right after the answer
  std::chrono::milliseconds close_after{0};  // then close; 0: wait for the client to close
};

// A DNS-over-TCP (or TLS) server for one connection on a free loopback port, on a thread.
class ProbeServer {
 public:
  ProbeServer(Behaviour b, const test::TestPki* pki) : b_(std::move(b)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    if (b_.tls) {
      tls_.use_certificate_chain_file(pki->server_cert.string());
      tls_.use_private_key_file(pki->server_key.string(), asio::ssl::context::pem);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ProbeServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  template <typename Stream>
  void converse(Stream& s) {
    boost::system::error_code ec;
    std::array<std::uint8_t, 2> len{};
    asio::read(s, asio::buffer(len), ec);
    std::vector<std::uint8_t> body(len[0] << 8 | len[1]);
    asio::read(s, asio::buffer(body), ec);
    if (ec) return;
    if (b_.answer) {
      auto query = dns::unpack(body);
      if (!query) return;
      dns::Msg reply;
      reply.set_reply(*query);
      auto wire = *dns::pack(reply);
      std::vector<std::uint8_t> out{static_cast<std::uint8_t>(wire.size() >> 8),
                                    static_cast<std::uint8_t>(wire.size())};
      out.insert(out.end(), wire.begin(), wire.end());
      out.insert(out.end(), b_.extra.begin(), b_.extra.end());
      asio::write(s, asio::buffer(out), ec);
    }
    if (b_.close_after > 0ms) {
      std::this_thread::sleep_for(b_.close_after);
      return;
    }
    std::array<std::uint8_t, 64> sink{};
    while (!ec) s.read_some(asio::buffer(sink), ec);  // until the client closes
  }

  void serve() {
    boost::system::error_code ec;
    tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    if (!b_.tls) {
      converse(sock);
      return;
    }
    asio::ssl::stream<tcp::socket&> tls(sock, tls_);
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) converse(tls);
  }

  Behaviour b_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = test::make_test_pki({"dns.test"}, {"127.0.0.1"});
    ASSERT_TRUE(made) << made.error().message();
    pki_ = new test::TestPki(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  Error probe(const std::string& address, bool tls, ProbeTimeouts t = {}) {
    sink_->clear();
    return probTCPTimeout(address, tls, log_, t);
  }
  Lines records() const {
    Lines out;
    for (auto& line : sink_->lines()) out.push_back(line.substr(line.find("msg=")));
    return out;
  }
  // The seconds of the closing record.
  double closed_after() const {
    std::smatch m;
    const std::string last = records().empty() ? "" : records().back();
    if (!std::regex_match(last, m, std::regex(R"(msg="connection closed by peer after (\d+\.\d\d)\")"))) {
      ADD_FAILURE() << "no closing record: " << last;
      return -1;
    }
    return std::stod(m[1]);
  }

  static test::TestPki* pki_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_{sink_, LogLevel::debug};
};
test::TestPki* ProbeTest::pki_ = nullptr;

TEST_F(ProbeTest, MeasuresHowLongThePeerKeepsTheConnection) {
  {
    ProbeServer server({.tls = false, .close_after = 2000ms}, pki_);
    EXPECT_EQ(probe(server.address(), false), Error());
    EXPECT_GE(closed_after(), 1.5);  // from the client's read: later than the server's write
    EXPECT_LT(closed_after(), 2.8);
  }
  {
    ProbeServer server({.tls = true, .close_after = 500ms}, pki_);
    EXPECT_EQ(probe(server.address(), true), Error());
    const double after = closed_after();
    EXPECT_GE(after, 0.3);
    EXPECT_LT(after, 1.3);
    Lines want = {"msg=\"connecting to " + server.address() + "\"",
                  R"(msg="connected, start TLS handshaking")",
                  R"(msg="TLS handshake completed")",
                  R"(msg="sending request")",
                  R"(msg="request sent, waiting for response")",
                  R"(msg="response received")",
                  R"(msg="waiting for peer to close the connection...")",
                  R"(msg="this may take a while...")",
                  R"(msg="if you think its long enough, to cancel the test, press Ctrl + C")"};
    Lines got = records();
    ASSERT_EQ(got.size(), want.size() + 1);
    got.pop_back();
    EXPECT_EQ(got, want);
  }
  {
    // Nobody closes: the wait ends at the idle deadline.
    ProbeServer server({.tls = false}, pki_);
    EXPECT_EQ(probe(server.address(), false, {.idle = 300ms}), Error());
    EXPECT_GE(closed_after(), 0.29);
  }
}

TEST_F(ProbeTest, Failures) {
  std::string nowhere;
  {
    ProbeServer gone({.tls = false, .close_after = 1ms}, pki_);
    nowhere = gone.address();
    // The server's one connection: let it end so the port is free.
    (void)probe(nowhere, false);
  }
  struct Case {
    const char* what;
    Behaviour server;  // ignored for "nothing listening"
    bool listening;
    bool tls;
    ProbeTimeouts timeouts;
    std::string error;  // exact text, or the prefix when it ends with "*"
  };
  const Case cases[] = {
      {"extra bytes", {.extra = {1, 2, 250}}, true, false, {}, "recieved unexpected data from peer: [1 2 250]"},
      {"extra bytes over TLS", {.tls = true, .extra = {7, 0, 9}}, true, true, {},
       "recieved unexpected data from peer: [7 0 9]"},
      {"nothing listening", {}, false, false, {}, "can not connect to server: *"},
      {"nothing listening, TLS", {}, false, true, {}, "can not connect to server: *"},
      {"no answer", {.answer = false}, true, false, {.exchange = 200ms},
       "failed to read probe msg response: i/o timeout"},
      {"no answer over TLS", {.tls = true, .answer = false}, true, true, {.exchange = 200ms},
       "failed to read probe msg response: i/o timeout"},
      {"no TLS at the server", {.answer = false}, true, true, {.handshake = 200ms},
       "tls handshake failed: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ProbeServer> server;
    if (c.listening) server = std::make_unique<ProbeServer>(c.server, pki_);
    const Error err = probe(server ? server->address() : nowhere, c.tls, c.timeouts);
    const std::string text(err.message());
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
}

}  // namespace
}  // namespace zelvan::app
