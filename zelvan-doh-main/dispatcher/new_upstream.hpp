#pragma once
// Building one upstream from its configuration record: always the wrapper `upstream`, in
// front of an upstreamCommon ("udp", "tcp", "dot") or an upstreamDoH ("doh"). Construction
// makes no connection; dials happen per exchange.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "net/tls_client.hpp"
#include "zelvan-doh-main/dispatcher/config.hpp"
#include "zelvan-doh-main/dispatcher/upstream_wrapper.hpp"

namespace zelvan::dispatcher {

// Dial time limit of every udp, tcp and dot connection.
inline constexpr std::chrono::seconds kUpstreamDialTimeout{5};
// Connection pools: idle connections kept, cleaning period, and the udp sockets' idle time.
inline constexpr std::int64_t kConnPoolSize = 65535;
inline constexpr std::chrono::seconds kConnPoolCleanerInterval{2};
inline constexpr std::chrono::seconds kUDPConnTTL{10};
// The largest idle time-out, in seconds, whose nanosecond count is a positive 64-bit number.
inline constexpr std::uint64_t kMaxIdleTimeoutSeconds = 9223372036;

// config may be null. rootCAs are the trusted roots of dot and doh (null: the system's). Pool
// cleaners run on ex. The first failure ends construction, checked in this order:
//   "no server config"
//   "invaild ecs, %w"                      edns0 / client_subnet
//   "failed to load ip policies, %w"       policies / ip
//   "failed to load domain policies, %w"   policies / domain
//   "unsupport protocol: %s"               protocol other than "", udp, tcp, dot, doh
//   "protocol [%s] needs additional argument: server_name" / ": url"
//   "failed to init dialer: %v"            tcp, dot: the SOCKS5 client cannot be made
//   "failed to init dialContext: %v"       doh: the same
//   "failed to init DoH: %v"               doh: the URL is refused
//   "invalid arguments in newConnPool"     an idle time-out above kMaxIdleTimeoutSeconds
// Every %v keeps its cause attached, as %w does.
// A doh upstream makes its connections on the thread of the query that needs one.
Result<std::shared_ptr<upstream>> NewUpstream(const std::shared_ptr<BasicServerConfig>& config,
                                              const net::CertPool& rootCAs,
                                              const boost::asio::any_io_executor& ex);

}  // namespace zelvan::dispatcher
