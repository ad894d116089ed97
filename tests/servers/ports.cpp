#include "servers/ports.hpp"

#include <fstream>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zelvan::test {

namespace asio = boost::asio;

namespace {

// The lowest port of the ephemeral range.
std::uint16_t ephemeral_port_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  unsigned high = 0;
  if (range >> low >> high && low > 10000 && low <= 65535) return static_cast<std::uint16_t>(low);
  return 32768;
}

}  // namespace

Result<std::uint16_t> free_loopback_port() {
  const unsigned low = ephemeral_port_low();
  std::minstd_rand pick(std::random_device{}());
  asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(10000 + pick() % (low - 10000));
    boost::system::error_code ec;
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4(), ec);
    if (!ec) u.bind({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) continue;
    asio::ip::tcp::acceptor t(io);
    t.open(asio::ip::tcp::v4(), ec);
    if (!ec) t.bind({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return port;
  }
  return failf("no free loopback port below {}", low);
}

}  // namespace zelvan::test
