#pragma once
// Plain TCP dialling by "host:port" text under a Context: the direct way to an upstream and
// the way to a SOCKS5 proxy. Host names are resolved by the system resolver; every address
// is tried in turn and the first connection wins. Only the context bounds the dial; with a
// deadline, each address has an equal share of the time left, at least 2 s (or all of it).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace zelvan::net {

struct HostPort {
  std::string host;  // without IPv6 brackets; may be empty
  std::uint16_t port = 0;
};

// "host:port", "[ipv6]:port"; the port is a decimal number from 0 to 65535. Errors name the
// address: "address %s: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address", "... unexpected ']' in
// address", "... invalid port".
Result<HostPort> split_host_port(std::string_view addr);

// "tcp", "tcp4" or "tcp6"; anything else is "unknown network %s".
Result<void> check_tcp_network(std::string_view network);

// Connects to addr over network (as check_tcp_network accepts) on the calling coroutine's
// executor. An empty host means the local system (loopback). Errors:
// "dial tcp %s: %w" around the address error, the resolver's, the last connect error, or the
// context's error when ctx ends first (is() finds context_canceled / deadline_exceeded).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial_tcp(const ContextPtr& ctx,
                                                                      std::string network,
                                                                      std::string addr);

// The dial's steps, for tests: the deadline of one try with tries_left addresses to go, and
// the tries themselves, each address in turn (errors: the last connect error, or the
// context's when it ends first).
std::chrono::steady_clock::time_point share_of_time(std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::size_t tries_left);
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial_endpoints(
    const ContextPtr& ctx, std::vector<boost::asio::ip::tcp::endpoint> endpoints);

}  // namespace zelvan::net
