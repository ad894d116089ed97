#pragma once
// A TCP relay for tests, on its own thread: forwards every accepted connection to a target
// port on 127.0.0.1 until told to go silent; then it drops whatever arrives from either side
// and keeps the connections open, like a peer that vanished without closing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"

namespace zelvan::test {

class TcpProxy {
 public:
  static Result<std::unique_ptr<TcpProxy>> start(std::uint16_t target_port);
  ~TcpProxy();

  std::uint16_t port() const noexcept { return port_; }
  int accepted() const noexcept { return accepted_.load(); }
  // Silence applies to connections open now; later connections are forwarded again.
  void silence_open_connections();

 private:
  TcpProxy() = default;
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> relay(std::shared_ptr<boost::asio::ip::tcp::socket> from,
                                     std::shared_ptr<boost::asio::ip::tcp::socket> to,
                                     std::shared_ptr<std::atomic<int>> generation);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::uint16_t target_port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> generation_{0};
  std::thread thread_;
};

}  // namespace zelvan::test
