#include "e2e/tray_sni_relay.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zelvan::test {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string client_hello_server_name(const std::vector<std::uint8_t>& r) {
  std::size_t at = 0;
  auto need = [&](std::size_t n) { return at + n <= r.size(); };
  auto u8 = [&] { return r[at++]; };
  auto u16 = [&] {
    std::size_t v = static_cast<std::size_t>(r[at]) << 8 | r[at + 1];
    at += 2;
    return v;
  };
  // record header, handshake header, version and random
  if (!need(5 + 4 + 2 + 32) || r[0] != 0x16 || r[5] != 0x01) return {};
  at = 5 + 4 + 2 + 32;
  if (!need(1)) return {};
  at += u8();  // session id
  if (!need(2)) return {};
  at += u16();  // cipher suites
  if (!need(1)) return {};
  at += u8();  // compression methods
  if (!need(2)) return {};
  const std::size_t end = at + u16();
  while (at + 4 <= end && need(4)) {
    const std::size_t type = u16();
    const std::size_t len = u16();
    if (!need(len)) return {};
    if (type == 0 && len >= 5) {  // server_name: list length, name type 0, name length, name
      std::size_t p = at + 2;
      if (r[p] != 0) return {};
      const std::size_t n = static_cast<std::size_t>(r[p + 1]) << 8 | r[p + 2];
      if (p + 3 + n > r.size()) return {};
      return std::string(r.begin() + static_cast<std::ptrdiff_t>(p + 3),
                         r.begin() + static_cast<std::ptrdiff_t>(p + 3 + n));
    }
    at += len;
  }
  return {};
}

Result<std::unique_ptr<SniRelay>> SniRelay::start(const std::string& listen_address,
                                                  std::uint16_t listen_port,
                                                  std::uint16_t target_port) {
  std::unique_ptr<SniRelay> relay(new SniRelay());
  relay->target_port_ = target_port;
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address(listen_address, ec), listen_port);
  if (ec) return failf("relay: {}: {}", listen_address, ec.message());
  auto& a = relay->acceptor_;
  if (a.open(at.protocol(), ec) || a.set_option(tcp::acceptor::reuse_address(true), ec) ||
      a.bind(at, ec) || a.listen(64, ec)) {
    return failf("relay: listen on {}:{}: {}", listen_address, listen_port, ec.message());
  }
  asio::co_spawn(relay->io_, relay->accept_loop(), asio::detached);
  relay->thread_ = std::thread([r = relay.get()] { r->io_.run(); });
  return relay;
}

SniRelay::~SniRelay() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> SniRelay::server_names() const {
  std::lock_guard lock(mu_);
  return names_;
}

asio::awaitable<void> SniRelay::accept_loop() {
  for (;;) {
    auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(client)), asio::detached);
  }
}

namespace {

asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> SniRelay::serve(tcp::socket client_socket) {
  auto client = std::make_shared<tcp::socket>(std::move(client_socket));
  std::vector<std::uint8_t> record(5);
  auto [hec, hn] = co_await asio::async_read(*client, asio::buffer(record), asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  record.resize(5 + (static_cast<std::size_t>(record[3]) << 8 | record[4]));
  auto [bec, bn] = co_await asio::async_read(*client, asio::buffer(record.data() + 5, record.size() - 5),
                                             asio::as_tuple(asio::use_awaitable));
  if (bec) co_return;
  {
    std::lock_guard lock(mu_);
    names_.push_back(client_hello_server_name(record));
  }
  auto server = std::make_shared<tcp::socket>(io_);
  auto [cec] = co_await server->async_connect({asio::ip::address_v4::loopback(), target_port_},
                                              asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  auto [wec, wn] = co_await asio::async_write(*server, asio::buffer(record), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  asio::co_spawn(io_, pump(server, client), asio::detached);
  co_await pump(client, server);
}

}  // namespace zelvan::test
