#include "tcp_proxy.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zelvan::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
}

Result<std::unique_ptr<TcpProxy>> TcpProxy::start(std::uint16_t target_port) {
  std::unique_ptr<TcpProxy> p(new TcpProxy());
  p->target_port_ = target_port;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  boost::system::error_code ec;
  p->acceptor_.open(ep.protocol(), ec);
  if (!ec) p->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) p->acceptor_.bind(ep, ec);
  if (!ec) p->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("tcp proxy: listen: {}", ec.message());
  p->port_ = p->acceptor_.local_endpoint().port();
  asio::co_spawn(p->io_, p->accept_loop(), asio::detached);
  p->thread_ = std::thread([proxy = p.get()] { proxy->io_.run(); });
  return p;
}

TcpProxy::~TcpProxy() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void TcpProxy::silence_open_connections() { ++generation_; }

asio::awaitable<void> TcpProxy::accept_loop() {
  for (;;) {
    auto [ec, client] = co_await acceptor_.async_accept(tok);
    if (ec) co_return;
    ++accepted_;
    auto upstream = std::make_shared<tcp::socket>(io_);
    if (auto [cec] = co_await upstream->async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_port_), tok);
        cec) {
      continue;
    }
    // Connections remember the generation they started in; a newer one means silence.
    auto gen = std::make_shared<std::atomic<int>>(generation_.load());
    auto client_ptr = std::make_shared<tcp::socket>(std::move(client));
    asio::co_spawn(io_, relay(client_ptr, upstream, gen), asio::detached);
    asio::co_spawn(io_, relay(upstream, client_ptr, gen), asio::detached);
  }
}

asio::awaitable<void> TcpProxy::relay(std::shared_ptr<tcp::socket> from,
                                      std::shared_ptr<tcp::socket> to,
                                      std::shared_ptr<std::atomic<int>> generation) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), tok);
    if (ec) break;
    if (generation->load() != generation_.load()) continue;  // silent: swallow
    if (auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), tok); wec) {
      break;
    }
  }
  if (generation->load() == generation_.load()) {
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }
}

}  // namespace zelvan::test
