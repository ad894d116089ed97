#pragma once
// Assembles udp and tcp upstreamCommon objects the way the upstream construction does: a
// dialer that connects a socket on a strand of its own within 5 s, the transport's framing and,
// for udp always and for tcp with an idle time-out, a pool. Header-only, so that the e2e tests
// and the benchmarks can use it too.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/deadline.hpp"
#include "zelvan-doh-main/dispatcher/conn_pool.hpp"
#include "zelvan-doh-main/dispatcher/upstream_common.hpp"
#include "zelvan-doh-main/dispatcher/utils.hpp"

namespace zelvan::test {

// Connects on the new connection's strand (the caller's, when it runs on one), so that the dial
// timeout may cancel the connect.
template <typename ConnType, typename Endpoint>
dispatcher::upstreamCommon::DialFunc dial_to(Endpoint server,
                                             std::chrono::steady_clock::duration timeout =
                                                 std::chrono::seconds(5)) {
  namespace asio = boost::asio;
  using Socket = typename Endpoint::protocol_type::socket;
  return [server, timeout]() -> asio::awaitable<Result<dispatcher::ConnPtr>> {
    auto strand = dispatcher::strand_of(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand,
        [server, timeout]() -> asio::awaitable<Result<dispatcher::ConnPtr>> {
          Socket s(co_await asio::this_coro::executor);
          auto [ec] = co_await net::with_timeout(s.async_connect(server, asio::deferred), timeout);
          if (ec) co_return fail(net::to_error(ec));
          boost::system::error_code ignored;
          s.non_blocking(true, ignored);  // writes are tried at once
          co_return dispatcher::ConnPtr(std::make_unique<ConnType>(std::move(s)));
        },
        asio::use_awaitable);
  };
}

// udp: a pool of 65535 sockets kept 10 s (cleaned every 2 s); stale datagrams dropped.
inline std::shared_ptr<dispatcher::upstreamCommon> make_udp_upstream(
    const boost::asio::any_io_executor& ex, boost::asio::ip::udp::endpoint server,
    dispatcher::ExchangeTimings timings = {},
    std::chrono::steady_clock::duration ttl = std::chrono::seconds(10)) {
  auto u = std::make_shared<dispatcher::upstreamCommon>();
  u->dialNewConn = dial_to<dispatcher::UDPConn>(server);
  u->writeMsg = dispatcher::udp_write_msg;
  u->readMsg = dispatcher::udp_read_msg;
  u->tryWriteMsg = dispatcher::udp_try_write_msg;
  u->tryReadMsg = dispatcher::udp_try_read_msg;
  u->cp = *dispatcher::newConnPool(ex, 65535, ttl, std::chrono::seconds(2));
  u->dropMismatched = true;
  u->dialNeverWaits = true;  // an address: connecting sends nothing
  u->timings = timings;
  return u;
}

// tcp: pooled only with an idle time-out above zero.
inline std::shared_ptr<dispatcher::upstreamCommon> make_tcp_upstream(
    const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::endpoint server,
    std::chrono::steady_clock::duration idle_timeout = {}, dispatcher::ExchangeTimings timings = {}) {
  auto u = std::make_shared<dispatcher::upstreamCommon>();
  u->dialNewConn = dial_to<dispatcher::TCPConn>(server);
  u->writeMsg = dispatcher::tcp_write_msg;
  u->readMsg = dispatcher::tcp_read_msg;
  if (idle_timeout > std::chrono::steady_clock::duration::zero()) {
    u->cp = *dispatcher::newConnPool(ex, 65535, idle_timeout, std::chrono::seconds(2));
  }
  u->timings = timings;
  return u;
}

}  // namespace zelvan::test
