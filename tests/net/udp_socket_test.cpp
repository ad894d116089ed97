#include "net/udp_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

namespace zelvan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A listener that answered a client after it had gone still receives the next client's query.
TEST(UdpSocket, AClientThatHasGoneDoesNotFailTheNextReceive) {
  asio::io_context io;
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  udp::socket listener(io, loopback);
  boost::system::error_code ec;
  ignore_unreachable_peers(listener, ec);
  ASSERT_FALSE(ec) << ec.message();

  udp::endpoint gone;
  {
    udp::socket client(io, loopback);
    gone = client.local_endpoint();
  }
  listener.send_to(asio::buffer(std::string("late reply")), gone, 0, ec);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the ICMP answer comes back

  udp::socket next(io, loopback);
  next.send_to(asio::buffer(std::string("query")), listener.local_endpoint());
  char buf[16];
  udp::endpoint from;
  const std::size_t n = listener.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, n), "query");
  EXPECT_EQ(from, next.local_endpoint());
}

}  // namespace
}  // namespace zelvan::net
