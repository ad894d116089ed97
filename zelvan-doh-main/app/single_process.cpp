#include "zelvan-doh-main/app/single_process.hpp"

#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process.hpp"
#include "zelvan-doh-main/app/task_count.hpp"

namespace zelvan::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> guard_task(tcp::acceptor listener) {
  TaskToken task;
  for (;;) {
    auto [ec, conn] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: the connection stays queued and every accept fails at once,
      // which without a pause would keep this thread, and the queries it carries, busy.
      asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Accepted connections are closed unread as conn goes out of scope.
  }
}

}  // namespace

bool SingleProcess(asio::io_context& io, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve("localhost", std::to_string(port), ec);
  if (ec) return false;

  tcp::socket probe(io);
  asio::connect(probe, endpoints, ec);
  if (!ec) {
    probe.close(ec);
    return true;
  }

  // The port alone is not enough: Windows may keep it from any listener (a range reserved by
  // Hyper-V or WinNAT), and then every start would take itself for the first, switch DNS and
  // save 127.0.0.1 as the servers to put back. A lock that fails to open counts for nothing.
  if (auto free = platform::hold_process_lock("Zelvan_DoH-" + std::to_string(port));
      free && !*free) {
    return true;
  }

  for (const auto& entry : endpoints) {
    tcp::acceptor listener(io);
    if (listener.open(entry.endpoint().protocol(), ec)) continue;
#ifndef _WIN32
    // As on Windows, a port left in TIME_WAIT by an earlier instance must not keep us out;
    // there SO_REUSEADDR would instead let a second listener share the port.
    listener.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    // An address in use here is no instance: one that started at the same moment holds the
    // lock. On Windows any local client may have it as the local end of its connection.
    if (listener.bind(entry.endpoint(), ec)) continue;
    if (listener.listen(tcp::socket::max_listen_connections, ec)) continue;
    asio::co_spawn(io, guard_task(std::move(listener)), asio::detached);
    break;  // one listener, on the first address that takes it
  }
  return false;
}

}  // namespace zelvan::app
