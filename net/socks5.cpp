#include "net/socks5.hpp"

#include <array>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/deadline.hpp"
#include "net/tcp_dial.hpp"

namespace zelvan::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using namespace socks5_wire;
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// The CONNECT request for host:port, or why there can be none.
Result<std::vector<std::uint8_t>> connect_request(const HostPort& target) {
  std::vector<std::uint8_t> req = {kVersion, kConnect, 0};
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(target.host, ec);
  if (!ec && ip.is_v4()) {
    req.push_back(kAtypIPv4);
    const auto bytes = ip.to_v4().to_bytes();
    req.insert(req.end(), bytes.begin(), bytes.end());
  } else if (!ec) {
    req.push_back(kAtypIPv6);
    const auto bytes = ip.to_v6().to_bytes();  // a zone cannot travel: it is dropped
    req.insert(req.end(), bytes.begin(), bytes.end());
  } else {
    if (target.host.empty()) return failf("missing target host");
    if (target.host.size() > 255) return failf("target host name too long: {} bytes", target.host.size());
    req.push_back(kAtypDomain);
    req.push_back(static_cast<std::uint8_t>(target.host.size()));
    req.insert(req.end(), target.host.begin(), target.host.end());
  }
  req.push_back(static_cast<std::uint8_t>(target.port >> 8));
  req.push_back(static_cast<std::uint8_t>(target.port & 0xff));
  return req;
}

// The error of a read or write on the proxy connection; the context's when it ended first.
Error io_error(const boost::system::error_code& ec, std::string_view step) {
  if (ec == asio::error::eof) return Error::format("{}: proxy closed the connection", step);
  Error cause = to_error(ec);
  return Error::wrap(cause, "{}: {}", step, cause);
}

}  // namespace

Result<Socks5Dialer> Socks5Dialer::make(std::string_view network, std::string_view proxy) {
  if (auto ok = check_tcp_network(network); !ok) return fail(ok.error());
  if (auto hp = split_host_port(proxy); !hp) return fail(hp.error());
  return Socks5Dialer(std::string(network), std::string(proxy));
}

asio::awaitable<Result<tcp::socket>> Socks5Dialer::dial(const ContextPtr& ctx,
                                                        std::string addr) const {
  const std::string proxy = proxy_;
  auto failed = [&](const Error& cause) {
    return fail(Error::wrap(cause, "socks5 connect {} via {}: {}", addr, proxy, cause));
  };

  // The request is checked before the proxy is bothered.
  auto target = split_host_port(addr);
  if (!target) co_return failed(target.error());
  auto request = connect_request(*target);
  if (!request) co_return failed(request.error());

  auto dialed = co_await dial_tcp(ctx, network_, proxy);
  if (!dialed) co_return failed(dialed.error());
  tcp::socket socket = std::move(*dialed);

  auto write = [&](std::span<const std::uint8_t> data) {
    return with_deadline(asio::async_write(socket, asio::buffer(data.data(), data.size()),
                                           asio::deferred),
                         kNoDeadline, ctx);
  };
  auto read = [&](std::span<std::uint8_t> data) {
    return with_deadline(asio::async_read(socket, asio::buffer(data.data(), data.size()),
                                          asio::deferred),
                         kNoDeadline, ctx);
  };

  // Method negotiation: only "no authentication" is offered.
  const std::array<std::uint8_t, 3> greeting = {kVersion, 1, kNoAuth};
  if (auto [ec, n] = co_await write(greeting); ec) co_return failed(io_error(ec, "greeting"));
  std::array<std::uint8_t, 2> choice{};
  if (auto [ec, n] = co_await read(choice); ec) co_return failed(io_error(ec, "reading method"));
  if (Error err = socks5_check_method(choice)) co_return failed(err);

  if (auto [ec, n] = co_await write(*request); ec) co_return failed(io_error(ec, "request"));

  // VER REP RSV ATYP, then BND.ADDR (by ATYP) and BND.PORT: at most 4 + 1 + 255 + 2 bytes.
  std::array<std::uint8_t, 4 + 1 + 255 + 2> reply{};
  std::size_t have = 4;
  if (auto [ec, n] = co_await read(std::span(reply).first(have)); ec) {
    co_return failed(io_error(ec, "reading reply"));
  }
  auto size = socks5_reply_size(std::span(reply).first(have));
  if (size && *size == 0) {
    if (auto [ec, n] = co_await read(std::span(reply).subspan(have, 1)); ec) {
      co_return failed(io_error(ec, "reading reply"));
    }
    ++have;
    size = socks5_reply_size(std::span(reply).first(have));
  }
  if (!size) co_return failed(size.error());
  if (auto [ec, n] = co_await read(std::span(reply).subspan(have, *size - have)); ec) {
    co_return failed(io_error(ec, "reading reply"));
  }
  co_return std::move(socket);
}

}  // namespace zelvan::net
