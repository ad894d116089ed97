/*
 * Implements the scripted DNS peer. start binds UDP and TCP on one loopback port and runs the
 * io_context on its own thread, where serve_udp answers datagrams and accept_tcp spawns a
 * serve_tcp coroutine for each connection, which reads length-prefixed queries. reply_for builds
 * the scripted answer from the first label of the question. The counters are atomics, and
 * udp_ports_ sits behind mu_ because the peer's thread writes it while the test thread reads it.
 * The destructor stops the io_context and joins the thread.
 */
#include "e2e/dns_peer_support.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dns/message.hpp"

namespace zelvan::test {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
// With as_tuple, awaited operations return (error_code, result) instead of throwing, so each loop
// checks ec itself.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Gives the text before the first dot, the whole name when there is no dot, and an empty view when
// there is no question.
std::string_view first_label(const dns::Msg& q) {
  if (q.question.empty()) return {};
  std::string_view name = q.question[0].name;
  return name.substr(0, name.find('.'));
}

// The reply as it goes on the wire, or nothing.
std::vector<std::uint8_t> reply_for(const dns::Msg& q) {
  dns::Msg r;
  r.set_reply(q);
  const std::string_view label = first_label(q);
  const std::string owner = q.question.empty() ? "." : q.question[0].name;
  if (label == "silent") return {};
  // The message is packed once with one empty TXT string to learn its base size, then strings are
  // added until the total is 3000 octets. Each string costs its length plus one length octet. For
  // example, with a base of 60 octets, extra is 2940: eleven 255-octet strings use 2816, which
  // leaves 124, and the last string gets 123.
  if (label == "big") {
    auto rr = dns::new_rr(owner, dns::TypeTXT, 60, dns::rdata::TXT{{std::string()}});
    r.answer.push_back(rr);
    auto base = dns::pack(r);
    std::size_t extra = 3000 - base->size();
    // The vector is reached through rr, the same record object that r.answer holds, so the strings
    // added here are packed in the final reply.
    auto& strings = rr->as<dns::rdata::TXT>()->strings;
    while (extra > 0) {
      std::size_t len = std::min<std::size_t>(255, extra - 1);
      strings.emplace_back(len, 'x');
      extra -= len + 1;
    }
  } else {
    r.answer.push_back(dns::new_rr(owner, dns::TypeA, 60, dns::rdata::A{{192, 0, 2, 1}}));
  }
  // XOR with 0xffff changes every bit, so the id differs from the query's for any id.
  if (label == "wrongid") r.header.id = static_cast<std::uint16_t>(q.header.id ^ 0xffff);
  auto wire = dns::pack(r);
  return wire ? *wire : std::vector<std::uint8_t>{};
}

}  // namespace

// Tries up to 20 times to find one port number for both protocols. UDP binds to port 0 so the
// kernel picks a port, then TCP binds the same number. If TCP fails, a new UDP socket is tried,
// but a UDP error fails at once. If no attempt succeeds, port_ stays 0.
Result<std::unique_ptr<DnsPeer>> DnsPeer::start() {
  std::unique_ptr<DnsPeer> p(new DnsPeer());
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 20; ++attempt) {
    p->udp_ = udp::socket(p->io_);
    p->udp_.open(udp::v4(), ec);
    if (!ec) p->udp_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (ec) return failf("dns peer: udp: {}", ec.message());
    const auto port = p->udp_.local_endpoint().port();
    p->tcp_ = tcp::acceptor(p->io_);
    p->tcp_.open(tcp::v4(), ec);
    if (!ec) p->tcp_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) p->tcp_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      p->port_ = port;
      break;
    }
  }
  if (p->port_ == 0) return failf("dns peer: no port free for both udp and tcp: {}", ec.message());
  asio::co_spawn(p->io_, p->serve_udp(), asio::detached);
  asio::co_spawn(p->io_, p->accept_tcp(), asio::detached);
  // The raw pointer stays valid because the destructor joins this thread before any member is
  // destroyed.
  p->thread_ = std::thread([raw = p.get()] { raw->io_.run(); });
  return p;
}

// stop makes run return on the peer's thread, so the join completes.
DnsPeer::~DnsPeer() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::set<std::uint16_t> DnsPeer::udp_client_ports() const {
  std::lock_guard lock(mu_);
  return udp_ports_;
}

asio::awaitable<void> DnsPeer::serve_udp() {
  std::array<std::uint8_t, 65536> buf;
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, tuple_awaitable);
    // An aborted receive ends the loop, and any other error only skips that datagram.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    dns::Msg q;
    // Datagrams that fail to unpack are dropped without being counted.
    if (!dns::unpack(std::span<const std::uint8_t>(buf.data(), n), q)) continue;
    ++udp_queries_;
    {
      std::lock_guard lock(mu_);
      udp_ports_.insert(from.port());
    }
    // A UDP reset query is counted and its port recorded, but it gets no reply.
    if (first_label(q) == "reset") continue;
    auto wire = reply_for(q);
    if (wire.empty()) continue;
    // A dup query gets the same datagram sent twice.
    const int copies = first_label(q) == "dup" ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      co_await udp_.async_send_to(asio::buffer(wire), from, tuple_awaitable);
    }
  }
}

asio::awaitable<void> DnsPeer::accept_tcp() {
  for (;;) {
    auto [ec, sock] = co_await tcp_.async_accept(tuple_awaitable);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    ++tcp_connections_;
    asio::co_spawn(io_, serve_tcp(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> DnsPeer::serve_tcp(tcp::socket sock) {
  for (;;) {
    std::array<std::uint8_t, 2> prefix;
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(prefix), tuple_awaitable);
    if (ec) co_return;
    // The body length is the big-endian two-octet prefix; for example, 0x01 0x2c gives 300.
    std::vector<std::uint8_t> body(std::size_t{prefix[0]} << 8 | prefix[1]);
    auto [ec2, m] = co_await asio::async_read(sock, asio::buffer(body), tuple_awaitable);
    if (ec2) co_return;
    dns::Msg q;
    // A body that fails to unpack ends the coroutine, and the socket is destroyed with it. A
    // silent query instead keeps the connection open and waits for the next query.
    if (!dns::unpack(body, q)) co_return;
    ++tcp_queries_;
    auto wire = reply_for(q);
    if (wire.empty()) continue;
    std::vector<std::uint8_t> framed(2 + wire.size());
    framed[0] = static_cast<std::uint8_t>(wire.size() >> 8);
    framed[1] = static_cast<std::uint8_t>(wire.size());
    std::copy(wire.begin(), wire.end(), framed.begin() + 2);
    if (first_label(q) == "reset") {
      // Only the prefix and half the body are sent: a 100-octet reply goes out as a prefix that
      // claims 100, followed by just 50 octets.
      framed.resize(2 + wire.size() / 2);
      co_await asio::async_write(sock, asio::buffer(framed), tuple_awaitable);
      boost::system::error_code ignored;
      sock.set_option(asio::socket_base::linger(true, 0), ignored);  // close sends RST
      sock.close(ignored);
      co_return;
    }
    co_await asio::async_write(sock, asio::buffer(framed), tuple_awaitable);
  }
}

}  // namespace zelvan::test
