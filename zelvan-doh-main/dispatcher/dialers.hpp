#pragma once
// How the transports of one upstream reach its server. Every function here dials the address
// fixed when it was made, directly or through the upstream's SOCKS5 proxy; the DoH transport
// relies on that to reach `addr` whatever host its URL names.
//
//   dial-context function  bounded by the caller's context (the HTTP client's dials);
//   dial-TCP function      bounded by a deadline of its own, detached from any query;
//   connection dialers     the dialNewConn of the udp, tcp and dot upstreamCommon: each new
//                          connection lives on a strand: the calling task's when it runs
//                          on one, otherwise a new one.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "net/dial.hpp"
#include "net/tls_client.hpp"
#include "zelvan-doh-main/dispatcher/upstream_common.hpp"

namespace zelvan::dispatcher {

using DialTCPFunc = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>()>;

// Direct when socks5 is empty (only the context bounds the dial); otherwise a CONNECT to addr
// through the proxy at socks5, itself reached over network. Fails only when the SOCKS5 client
// cannot be made: "failed to init socks5 dialer: %v".
Result<net::DialContextFunc> getUpstreamDialContextFunc(std::string_view network,
                                                        std::string_view addr,
                                                        std::string_view socks5);

// Each call dials under a fresh context that ends timeout after the call; the connection
// outlives it. Error: "failed to get upstream dialTCP func: %v".
Result<DialTCPFunc> getUpstreamDialTCPFunc(std::string_view network, std::string_view addr,
                                           std::string_view socks5,
                                           std::chrono::steady_clock::duration timeout);

// Whether newUDPConnDialer(addr) dials without waiting: addr names an IP address or no host
// (the loopback), so nothing is looked up, and connecting a UDP socket sends nothing.
bool udpDialNeverWaits(std::string_view addr);

// A UDP socket connected to addr; a host name is resolved within timeout. Never proxied.
upstreamCommon::DialFunc newUDPConnDialer(std::string addr,
                                          std::chrono::steady_clock::duration timeout =
                                              std::chrono::seconds(5));

// The dial-TCP function's connection as it is.
upstreamCommon::DialFunc newTCPConnDialer(DialTCPFunc dialTCP);

// The dial-TCP function's connection secured with tls: the handshake must finish within
// handshake_timeout, or the TCP connection is closed. Errors: "failed to dial tcp connection:
// %v", "failed to tls handshake: %v".
upstreamCommon::DialFunc newDoTConnDialer(DialTCPFunc dialTCP, std::shared_ptr<net::TlsClient> tls,
                                          std::chrono::steady_clock::duration handshake_timeout =
                                              std::chrono::seconds(5));

}  // namespace zelvan::dispatcher
