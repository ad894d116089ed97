#include "faults/fault_peer_support.hpp"

#include <array>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dns/message.hpp"
#include "servers/ports.hpp"

namespace zelvan::test {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint8_t> reply_for(const dns::Msg& q) {
  dns::Msg r;
  r.set_reply(q);
  const std::string owner = q.question.empty() ? "." : q.question[0].name;
  r.answer.push_back(dns::new_rr(owner, dns::TypeA, 60, dns::rdata::A{{192, 0, 2, 1}}));
  auto wire = dns::pack(r);
  return wire ? *wire : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> random_bytes(std::minstd_rand& rng, std::size_t max) {
  std::vector<std::uint8_t> out(1 + rng() % max);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::array<std::uint8_t, 2> length_prefix(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}


}  // namespace

Result<std::unique_ptr<FaultPeer>> FaultPeer::start(PeerMode mode) {
  std::unique_ptr<FaultPeer> p(new FaultPeer());
  p->mode_ = mode;
  // A port below the ephemeral range, free for both udp and tcp; another test that picks one
  // the same way may take it before open() does.
  for (int attempt = 0; attempt < 20 && p->port_ == 0; ++attempt) {
    auto free = free_loopback_port();
    if (!free) break;
    p->port_ = *free;
    if (p->open()) p->port_ = 0;
  }
  if (p->port_ == 0) return fail(Error("fault peer: no port free for both udp and tcp"));
  p->thread_ = std::thread([peer = p.get()] { peer->io_.run(); });
  return p;
}

// On the peer's thread, or before it runs: binds port_ for udp and tcp.
Error FaultPeer::open() {
  boost::system::error_code ec;
  auto u = std::make_shared<udp::socket>(io_);
  u->open(udp::v4(), ec);
  if (!ec) u->bind(udp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
  if (ec) return Error::format("fault peer: udp: {}", ec.message());
  const auto port = u->local_endpoint().port();
  auto a = std::make_shared<tcp::acceptor>(io_);
  a->open(tcp::v4(), ec);
  if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a->bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::format("fault peer: tcp: {}", ec.message());
  port_ = port;
  udp_ = u;
  tcp_ = a;
  asio::co_spawn(io_, serve_udp(u), asio::detached);
  asio::co_spawn(io_, accept_tcp(a), asio::detached);
  return {};
}

FaultPeer::~FaultPeer() {
  if (!thread_.joinable()) return;  // never started: nothing runs
  stop();
  io_.stop();
  thread_.join();
}

void FaultPeer::stop() {
  std::promise<void> done;
  asio::post(io_, [&] {
    boost::system::error_code ignored;
    if (udp_) udp_->close(ignored);
    if (tcp_) tcp_->close(ignored);
    for (auto& c : conns_) c->close(ignored);
    conns_.clear();
    udp_.reset();
    tcp_.reset();
    done.set_value();
  });
  done.get_future().wait();
}

Error FaultPeer::restart() {
  std::promise<Error> done;
  asio::post(io_, [&] { done.set_value(udp_ ? Error() : open()); });
  return done.get_future().get();
}

asio::awaitable<void> FaultPeer::serve_udp(std::shared_ptr<udp::socket> s) {
  std::array<std::uint8_t, 4096> buf;
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, tuple_awaitable);
    if (ec == asio::error::operation_aborted || !s->is_open()) co_return;
    if (ec) continue;
    auto q = dns::unpack(std::span<const std::uint8_t>(buf.data(), n));
    if (!q) continue;
    ++queries_;
    auto reply = reply_for(*q);
    switch (mode_.load()) {
      case PeerMode::answer:
        break;
      case PeerMode::silent:
      case PeerMode::reset:
        continue;
      case PeerMode::garbage:
        if (rng_() % 2) {
          reply = random_bytes(rng_, 200);
        } else {
          reply.resize(reply.size() / 2);
        }
        break;
      case PeerMode::late: {
        asio::co_spawn(
            io_,
            [s, from, reply, delay = late_delay_.load()]() -> asio::awaitable<void> {
              asio::steady_timer t(s->get_executor(), std::chrono::milliseconds(delay));
              co_await t.async_wait(tuple_awaitable);
              co_await s->async_send_to(asio::buffer(reply), from, tuple_awaitable);
            },
            asio::detached);
        continue;
      }
    }
    co_await s->async_send_to(asio::buffer(reply), from, tuple_awaitable);
  }
}

asio::awaitable<void> FaultPeer::accept_tcp(std::shared_ptr<tcp::acceptor> a) {
  for (;;) {
    auto [ec, sock] = co_await a->async_accept(tuple_awaitable);
    if (ec == asio::error::operation_aborted || !a->is_open()) co_return;
    if (ec) continue;
    ++tcp_connections_;
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    conns_.insert(s);
    asio::co_spawn(io_, serve_tcp(s), asio::detached);
  }
}

asio::awaitable<void> FaultPeer::serve_tcp(std::shared_ptr<tcp::socket> s) {
  for (;;) {
    std::array<std::uint8_t, 2> len{};
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(len), tuple_awaitable);
    if (ec) break;
    std::vector<std::uint8_t> msg(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    std::tie(ec, n) = co_await asio::async_read(*s, asio::buffer(msg), tuple_awaitable);
    if (ec) break;
    auto q = dns::unpack(msg);
    if (!q) break;
    ++queries_;
    auto reply = reply_for(*q);
    bool close_after = false;
    switch (mode_.load()) {
      case PeerMode::answer:
        break;
      case PeerMode::silent:
        continue;
      case PeerMode::garbage:
        if (rng_() % 2) {
          reply = random_bytes(rng_, 200);
        } else {
          reply.clear();  // the length prefix of an empty message, then the close
          close_after = true;
        }
        break;
      case PeerMode::late: {
        asio::steady_timer t(s->get_executor(), std::chrono::milliseconds(late_delay_.load()));
        co_await t.async_wait(tuple_awaitable);
        break;
      }
      case PeerMode::reset: {
        const auto prefix = length_prefix(reply.size());
        std::array<asio::const_buffer, 2> half{asio::buffer(prefix),
                                               asio::buffer(reply.data(), reply.size() / 2)};
        co_await asio::async_write(*s, half, tuple_awaitable);
        boost::system::error_code ignored;
        s->set_option(asio::socket_base::linger(true, 0), ignored);  // close sends RST
        s->close(ignored);
        conns_.erase(s);
        co_return;
      }
    }
    const auto prefix = length_prefix(reply.size());
    std::array<asio::const_buffer, 2> framed{asio::buffer(prefix), asio::buffer(reply)};
    std::tie(ec, n) = co_await asio::async_write(*s, framed, tuple_awaitable);
    if (ec || close_after) break;
  }
  boost::system::error_code ignored;
  s->close(ignored);
  conns_.erase(s);
}

}  // namespace zelvan::test
