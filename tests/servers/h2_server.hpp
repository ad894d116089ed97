#pragma once
// An HTTP/2 TLS server for tests (nghttp2 server session on Asio), on its own thread. It
// records what it is asked, answers through a handler and can send GOAWAY on demand: what a
// real DoH server does not let a test see or trigger.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"
#include "h1_server.hpp"
#include "test_pki.hpp"

namespace zelvan::test {

struct H2Reply {
  int status = 200;
  std::string body = {};
  bool announce_length = true;  // send content-length
  std::chrono::milliseconds delay{0};
  bool reset = false;  // answer with RST_STREAM(INTERNAL_ERROR) instead
};

using H2Handler = std::function<H2Reply(const HttpRequestSeen&)>;

struct H2ServerOptions {
  std::uint32_t max_concurrent_streams = 1000;
  // Every this many frames written, TLS 1.3 asks the client to update its keys as well
  // (KeyUpdate with update_requested) before the frame; 0: never.
  int key_update_every = 0;
  // Close each connection once its first frames (the server's SETTINGS) are written.
  bool close_after_settings = false;
};

class H2TestServer {
 public:
  static Result<std::unique_ptr<H2TestServer>> start(const TestPki& pki, H2Handler handler,
                                                     H2ServerOptions options = {});
  ~H2TestServer();

  std::uint16_t port() const noexcept { return port_; }
  int accepted() const noexcept { return accepted_.load(); }
  std::vector<HttpRequestSeen> requests() const;
  // Drops the record of requests seen so far: a test that counts the process's heap objects
  // across rounds must not count the record's growth.
  void forget_requests();
  // Most streams that were open at once on any one connection.
  int max_open_streams() const noexcept { return max_open_.load(); }
  // Sends GOAWAY(NO_ERROR) on every live connection; streams already open still complete.
  void goaway_all();
  // Sends SETTINGS with a new SETTINGS_MAX_CONCURRENT_STREAMS on every live connection.
  void set_max_streams_all(std::uint32_t max_streams);

  struct Conn;

 private:
  H2TestServer() = default;
  boost::asio::awaitable<void> accept_loop();
  // Runs submit on the server's thread for every live connection's session, then sends.
  void submit_on_every_connection(const std::function<void(nghttp2_session*)>& submit);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  H2Handler handler_;
  H2ServerOptions options_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> max_open_{0};
  mutable std::mutex mu_;
  std::vector<HttpRequestSeen> requests_;
  std::set<std::shared_ptr<Conn>> conns_;  // touched on the server thread only
  std::thread thread_;

  friend struct Conn;
};

}  // namespace zelvan::test
