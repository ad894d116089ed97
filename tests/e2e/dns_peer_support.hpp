#pragma once
// A scripted DNS server for what real servers do not do. It serves UDP and TCP on one
// loopback port, on a thread of its own, and picks its behaviour by the first label of the
// question name:
//
//   big.*      a reply of exactly 3000 bytes (TXT strings)
//   dup.*      the reply twice (UDP): the second copy is a stale datagram for whoever reads next
//   wrongid.*  a reply whose ID is not the query's
//   silent.*   no reply at all
//   reset.*    TCP: the length prefix and half the message, then a reset; UDP: no reply
//   otherwise  one A record, 192.0.2.1
//
// It counts what it sees, so tests can tell connections and sockets apart.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"

namespace zelvan::test {

class DnsPeer {
 public:
  static Result<std::unique_ptr<DnsPeer>> start();
  ~DnsPeer();
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  int udp_queries() const noexcept { return udp_queries_.load(); }
  int tcp_connections() const noexcept { return tcp_connections_.load(); }
  int tcp_queries() const noexcept { return tcp_queries_.load(); }
  // The distinct client ports UDP queries came from.
  std::set<std::uint16_t> udp_client_ports() const;

 private:
  DnsPeer() = default;
  boost::asio::awaitable<void> serve_udp();
  boost::asio::awaitable<void> accept_tcp();
  boost::asio::awaitable<void> serve_tcp(boost::asio::ip::tcp::socket sock);

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket udp_{io_};
  boost::asio::ip::tcp::acceptor tcp_{io_};
  std::uint16_t port_ = 0;
  std::atomic<int> udp_queries_{0};
  std::atomic<int> tcp_connections_{0};
  std::atomic<int> tcp_queries_{0};
  mutable std::mutex mu_;
  std::set<std::uint16_t> udp_ports_;
  std::thread thread_;
};

}  // namespace zelvan::test
