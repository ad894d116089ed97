#pragma once
// A SOCKS5 client (RFC 1928), CONNECT only, offering no authentication. The proxy is reached
// over plain TCP; the target goes to the proxy as written: an IPv4 or IPv6 literal as an
// address, anything else as a domain name that the proxy resolves.
//
//   auto dialer = net::Socks5Dialer::make("tcp", "127.0.0.1:1080");
//   auto sock = co_await dialer->dial(ctx, "dns.example:853");
//
// The whole dial (reaching the proxy and the handshake) is bounded by the context; the
// proxy's replies are read in exact, bounded pieces, so a proxy that stalls, closes early or
// answers garbage fails the dial with a clear error and nothing waits past the context.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace zelvan::net {

// Wire values of RFC 1928, shared by the dialler and the reading of the proxy's replies.
namespace socks5_wire {
inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kNoAuth = 0x00;
inline constexpr std::uint8_t kNoAcceptableMethods = 0xff;
inline constexpr std::uint8_t kConnect = 1;
inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;
}  // namespace socks5_wire

// The error a proxy's reply code stands for. Codes 1 to 8 give fixed values that is() can
// recognise ("general SOCKS server failure", "connection not allowed by ruleset", "network
// unreachable", "host unreachable", "connection refused", "TTL expired", "command not
// supported", "address type not supported"); any other code a new "unknown reply code %d".
// Code 0 (success) gives no error.
Error socks5_reply_error(std::uint8_t code);

// The proxy's answer to the offer of methods (VER METHOD): no error when it takes "no
// authentication", else why the dial cannot go on.
Error socks5_check_method(std::span<const std::uint8_t, 2> choice);

// The reply to CONNECT (VER REP RSV ATYP, BND.ADDR, BND.PORT) is read in pieces: the 4-byte
// head, for a domain name its length byte, then the rest. Given the bytes read so far (the
// head, or the head and that length byte), the reply's whole size (at most 4 + 1 + 255 + 2),
// 0 when the length byte must be read first, or the error the reply stands for.
Result<std::size_t> socks5_reply_size(std::span<const std::uint8_t> head);

class Socks5Dialer {
 public:
  // network reaches the proxy ("tcp", "tcp4", "tcp6"); proxy is its "host:port". Checked
  // here, no connection is made.
  static Result<Socks5Dialer> make(std::string_view network, std::string_view proxy);

  // A connection to addr ("host:port") through the proxy, ready for the caller's protocol.
  // The socket lives on the calling coroutine's executor. Errors read
  // "socks5 connect %s via %s: %w" (target, proxy) around the cause: the address, the dial
  // to the proxy, the proxy's refusal (socks5_reply_error), a malformed reply, or the
  // context's end (is() finds context_canceled / deadline_exceeded).
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial(const ContextPtr& ctx,
                                                                    std::string addr) const;

  const std::string& network() const noexcept { return network_; }
  const std::string& proxy() const noexcept { return proxy_; }

 private:
  Socks5Dialer(std::string network, std::string proxy)
      : network_(std::move(network)), proxy_(std::move(proxy)) {}

  std::string network_;
  std::string proxy_;
};

}  // namespace zelvan::net
