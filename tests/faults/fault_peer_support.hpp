#pragma once
// An upstream that misbehaves on demand. It serves DNS over UDP and TCP on one loopback port,
// on a thread of its own, and answers every query the way its current mode says:
//
//   answer   one A record, 192.0.2.1
//   silent   nothing at all (TCP: the connection stays open)
//   garbage  UDP: random bytes, or the reply cut in half (its ID still right);
//            TCP: a framed message of random bytes, or a length prefix and then the close
//   late     the reply, but only after late_delay (set it past the client's read deadline)
//   reset    TCP: the length prefix and half the reply, then a reset; UDP: nothing
//
// stop() closes the port and every connection, start() opens the same port again: an
// upstream that flaps between up and down.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"

namespace zelvan::test {

enum class PeerMode { answer, silent, garbage, late, reset };

class FaultPeer {
 public:
  static Result<std::unique_ptr<FaultPeer>> start(PeerMode mode = PeerMode::answer);
  ~FaultPeer();
  FaultPeer(const FaultPeer&) = delete;
  FaultPeer& operator=(const FaultPeer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  void set_mode(PeerMode mode) noexcept { mode_.store(mode); }
  void set_late_delay(std::chrono::milliseconds d) noexcept { late_delay_.store(d.count()); }

  // Down: the port closed (UDP datagrams then bounce with ICMP port unreachable, TCP connects
  // are refused) and every TCP connection closed. Up: the same port open again. Both return
  // once done.
  void stop();
  Error restart();

  int queries() const noexcept { return queries_.load(); }
  int tcp_connections() const noexcept { return tcp_connections_.load(); }

 private:
  FaultPeer() = default;
  Error open();
  boost::asio::awaitable<void> serve_udp(std::shared_ptr<boost::asio::ip::udp::socket> s);
  boost::asio::awaitable<void> accept_tcp(std::shared_ptr<boost::asio::ip::tcp::acceptor> a);
  boost::asio::awaitable<void> serve_tcp(std::shared_ptr<boost::asio::ip::tcp::socket> s);

  boost::asio::io_context io_;
  // Keeps the thread running while the peer is down and nothing else is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::uint16_t port_ = 0;
  std::atomic<PeerMode> mode_{PeerMode::answer};
  std::atomic<std::int64_t> late_delay_{500};
  std::atomic<int> queries_{0};
  std::atomic<int> tcp_connections_{0};
  // Touched on the peer's thread only.
  std::shared_ptr<boost::asio::ip::udp::socket> udp_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> tcp_;
  std::set<std::shared_ptr<boost::asio::ip::tcp::socket>> conns_;
  std::minstd_rand rng_{7};
  std::thread thread_;
};

}  // namespace zelvan::test
