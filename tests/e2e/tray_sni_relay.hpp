#pragma once
// A TCP relay on a fixed local address for the tray program's end-to-end tests: it notes the
// server name (SNI) of every TLS client that connects and forwards the connection unchanged to
// a DoH server on another port. What a DoH client puts in its URL's host reaches the server
// only as the SNI and the :authority inside the encrypted stream; the relay sees the first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"

namespace zelvan::test {

class SniRelay {
 public:
  // Listens on listen_address:listen_port, forwards to 127.0.0.1:target_port.
  static Result<std::unique_ptr<SniRelay>> start(const std::string& listen_address,
                                                 std::uint16_t listen_port,
                                                 std::uint16_t target_port);
  ~SniRelay();

  // The server names seen so far, one per connection ("" when a client sent none).
  std::vector<std::string> server_names() const;

 private:
  SniRelay() = default;
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket client);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t target_port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::thread thread_;
};

// The server name of a TLS ClientHello record (header included); "" when it has none or the
// bytes are no ClientHello.
std::string client_hello_server_name(const std::vector<std::uint8_t>& record);

}  // namespace zelvan::test
