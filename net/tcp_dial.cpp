#include "net/tcp_dial.hpp"

#include <charconv>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/deadline.hpp"
#include "net/lookup.hpp"

namespace zelvan::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
constexpr std::chrono::steady_clock::duration kLeastTimePerAddress = std::chrono::seconds(2);

Error addr_error(std::string_view addr, std::string_view what) {
  return Error::format("address {}: {}", addr, what);
}

}  // namespace

Result<HostPort> split_host_port(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail(addr_error(addr, "missing port in address"));
  std::string_view host;
  std::string_view port = addr.substr(colon + 1);
  if (!addr.empty() && addr.front() == '[') {
    const auto end = addr.find(']');
    if (end == std::string_view::npos) return fail(addr_error(addr, "missing ']' in address"));
    if (end + 1 == addr.size()) return fail(addr_error(addr, "missing port in address"));
    if (end + 1 != colon) {
      // Something other than the port's colon follows the bracket.
      return fail(addr_error(addr, addr[end + 1] == ':' ? "too many colons in address"
                                                        : "missing port in address"));
    }
    host = addr.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) {
      return fail(addr_error(addr, "unexpected '[' in address"));
    }
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fail(addr_error(addr, "too many colons in address"));
    }
    if (host.find('[') != std::string_view::npos) {
      return fail(addr_error(addr, "unexpected '[' in address"));
    }
    if (host.find(']') != std::string_view::npos) {
      return fail(addr_error(addr, "unexpected ']' in address"));
    }
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail(addr_error(addr, "invalid port"));
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

Result<void> check_tcp_network(std::string_view network) {
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return {};
  return failf("unknown network {}", network);
}

asio::awaitable<Result<tcp::socket>> dial_tcp(const ContextPtr& ctx, std::string network,
                                              std::string addr) {
  auto failed = [&addr](const Error& cause) {
    return fail(Error::wrap(cause, "dial tcp {}: {}", addr, cause));
  };
  if (auto ok = check_tcp_network(network); !ok) co_return failed(ok.error());
  auto hp = split_host_port(addr);
  if (!hp) co_return failed(hp.error());
  const bool want4 = network != "tcp6";
  const bool want6 = network != "tcp4";

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code parse_ec;
  const auto ip = hp->host.empty() ? asio::ip::address(asio::ip::address_v4::loopback())
                                   : asio::ip::make_address(hp->host, parse_ec);
  if (!parse_ec) {
    endpoints.emplace_back(ip, hp->port);
  } else {
    auto found = co_await lookup_host(hp->host, hp->port, kNoDeadline, ctx);
    if (!found) {
      co_return failed(Error::wrap(found.error(), "lookup {}: {}", hp->host, found.error()));
    }
    for (const auto& address : *found) endpoints.emplace_back(address, hp->port);
  }

  std::erase_if(endpoints, [&](const tcp::endpoint& ep) {
    return ep.address().is_v4() ? !want4 : !want6;
  });
  auto dialled = co_await dial_endpoints(ctx, std::move(endpoints));
  if (!dialled) co_return failed(dialled.error());
  co_return std::move(*dialled);
}

std::chrono::steady_clock::time_point share_of_time(std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::size_t tries_left) {
  if (deadline <= now || tries_left <= 1) return deadline;
  const auto remaining = deadline - now;
  auto share = remaining / tries_left;
  if (share < kLeastTimePerAddress) share = std::min(remaining, kLeastTimePerAddress);
  return now + share;
}

asio::awaitable<Result<tcp::socket>> dial_endpoints(const ContextPtr& ctx,
                                                    std::vector<tcp::endpoint> endpoints) {
  auto ex = co_await asio::this_coro::executor;
  Error last = Error::format("no suitable address found");
  const auto whole = ctx ? ctx->deadline() : std::nullopt;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    // An address that swallows the connection must leave the others time of their own. A
    // try that may take all the time left is bounded by the context alone, so that its end
    // is the context's error.
    auto deadline = kNoDeadline;
    if (whole) {
      deadline = share_of_time(std::chrono::steady_clock::now(), *whole, endpoints.size() - i);
      if (deadline >= *whole) deadline = kNoDeadline;
    }
    tcp::socket socket(ex);
    auto [ec] = co_await with_deadline(socket.async_connect(endpoints[i], asio::deferred),
                                       deadline, ctx);
    if (!ec) co_return std::move(socket);
    last = to_error(ec);
    if (ctx && ctx->done()) co_return fail(ctx->err());
  }
  co_return fail(std::move(last));
}

}  // namespace zelvan::net
