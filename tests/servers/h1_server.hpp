#pragma once
// An HTTP/1.1-only TLS server for tests (Boost.Beast), running on its own thread. Its handler
// answers with raw bytes, so a test can send what no well-behaved server would: odd lengths,
// short bodies, garbage, slow replies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"
#include "test_pki.hpp"

namespace zelvan::test {

struct HttpRequestSeen {
  std::string method;
  std::string target;     // path and query, or the :path of HTTP/2
  std::string authority;  // Host header or :authority
  std::multimap<std::string, std::string> headers;  // lower-case names, pseudo-headers excluded
  int connection = 0;  // 1 for the first connection accepted, and so on
};

struct RawReply {
  std::string bytes;                   // written as they are
  std::chrono::milliseconds delay{0};  // before writing
  bool close = false;                  // close the connection after writing
  std::string later = {};              // written 100 ms after bytes, asked for or not
};

using H1Handler = std::function<RawReply(const HttpRequestSeen&)>;

// "HTTP/1.1 <status> <reason>" with Content-Length (unless chunked) and the body.
std::string http1_reply(int status, std::string_view body,
                        std::string_view content_type = "application/dns-message");
// The body in one chunk with Transfer-Encoding: chunked.
std::string http1_chunked_reply(int status, std::string_view body);
// Headers announcing content_length, followed by body (which may be shorter or longer).
std::string http1_reply_with_length(int status, std::size_t content_length, std::string_view body);

class H1TestServer {
 public:
  static Result<std::unique_ptr<H1TestServer>> start(const TestPki& pki, H1Handler handler);
  ~H1TestServer();

  std::uint16_t port() const noexcept { return port_; }
  int accepted() const noexcept { return accepted_.load(); }
  std::vector<HttpRequestSeen> requests() const;

 private:
  H1TestServer() = default;
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, int number);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  H1Handler handler_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<HttpRequestSeen> requests_;
  std::thread thread_;
};

}  // namespace zelvan::test
