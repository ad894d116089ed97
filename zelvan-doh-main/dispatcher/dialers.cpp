/*
 * Builds the functions an upstream uses to reach its fixed server address.
 * getUpstreamDialContextFunc chooses between a direct TCP dial and a SOCKS5 CONNECT.
 * getUpstreamDialTCPFunc wraps that choice in a private timeout context for each call. Each
 * connection dialer pairs a dial coroutine (UDP connect, plain TCP, or TCP plus TLS handshake)
 * with on_conn_strand, so the finished Conn is created on the strand it keeps. Failures come back
 * as Result values wrapped with the transport's message, and a half-built TLS connection is closed
 * before it is dropped.
 */
#include "zelvan-doh-main/dispatcher/dialers.hpp"

#include <openssl/x509.h>

#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/deadline.hpp"
#include "net/lookup.hpp"
#include "net/socks5.hpp"
#include "net/tcp_dial.hpp"
#include "zelvan-doh-main/dispatcher/utils.hpp"

namespace zelvan::dispatcher {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Duration = std::chrono::steady_clock::duration;

namespace {

// The coroutines below take their state by value: the frame, not the function object that
// started it, keeps it alive.

asio::awaitable<Result<tcp::socket>> dial_direct(ContextPtr ctx, std::string network,
                                                 std::string addr) {
  co_return co_await net::dial_tcp(ctx, std::move(network), std::move(addr));
}

asio::awaitable<Result<tcp::socket>> dial_socks5(ContextPtr ctx, net::Socks5Dialer dialer,
                                                 std::string addr) {
  co_return co_await dialer.dial(ctx, std::move(addr));
}

asio::awaitable<Result<tcp::socket>> dial_with_timeout(net::DialContextFunc dial,
                                                       Duration timeout) {
  // The timer runs on the dialing coroutine's executor and starts at this call, so every dial gets
  // the whole timeout no matter how old the function is.
  auto ctx = Context::with_timeout(Context::background(), timeout,
                                   co_await asio::this_coro::executor);
  auto conn = co_await dial(ctx);
  ctx->cancel();  // releases the timer; the connection does not depend on the context
  co_return conn;
}

// The server of an address that needs no lookup: an IP address, or no host (the loopback).
std::optional<udp::endpoint> literal_endpoint(const net::HostPort& hp) {
  boost::system::error_code ec;
  // make_address succeeds only for a literal IPv4 or IPv6 text; a host name sets ec and falls
  // through.
  if (auto ip = asio::ip::make_address(hp.host, ec); !ec) return udp::endpoint(ip, hp.port);
  if (hp.host.empty()) return udp::endpoint(asio::ip::address_v4::loopback(), hp.port);
  return std::nullopt;
}

asio::awaitable<Result<ConnPtr>> dial_udp_on_strand(std::string addr, Duration timeout) {
  auto hp = net::split_host_port(addr);
  if (!hp) co_return fail(Error::wrap(hp.error(), "dial udp {}: {}", addr, hp.error()));
  auto ex = co_await asio::this_coro::executor;
  udp::endpoint server;
  if (auto literal = literal_endpoint(*hp)) {
    server = *literal;
  } else {
    // The lookup and the connect below each get the full timeout, so a dial that needs a lookup
    // can take up to twice timeout.
    auto found = co_await net::lookup_host(hp->host, hp->port,
                                           std::chrono::steady_clock::now() + timeout);
    if (!found || found->empty()) {
      // A lookup that succeeds but returns no addresses is reported as "no such host", wrapped
      // like any other lookup failure.
      Error cause = !found ? found.error() : Error::format("no such host");
      co_return fail(Error::wrap(cause, "dial udp {}: lookup {}: {}", addr, hp->host, cause));
    }
    // Only the first resolved address is used; other addresses are never tried.
    server = udp::endpoint(found->front(), hp->port);
  }
  udp::socket socket(ex);
  // with_timeout bounds the connect, which for UDP only fixes the peer; an expired timeout comes
  // back as an error code.
  auto [cec] = co_await net::with_timeout(socket.async_connect(server, asio::deferred), timeout);
  if (cec) {
    Error cause = net::to_error(cec);
    co_return fail(Error::wrap(cause, "dial udp {}: {}", addr, cause));
  }
  // Queries go out at once: a datagram send waits, under its deadline, only when the send
  // buffer is full.
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  co_return ConnPtr(std::make_unique<UDPConn>(std::move(socket)));
}

asio::awaitable<Result<ConnPtr>> dial_tcp_on_strand(DialTCPFunc dialTCP) {
  auto socket = co_await dialTCP();
  // The dial-TCP error is passed on unwrapped, unlike the DoT path, which adds "failed to dial tcp
  // connection".
  if (!socket) co_return fail(socket.error());
  co_return ConnPtr(std::make_unique<TCPConn>(std::move(*socket)));
}

// The TLS failure as the user needs it: the certificate problem when verification refused.
Error handshake_error(const boost::system::error_code& ec, SSL* ssl) {
  Error cause = net::to_error(ec);
  // A timeout is returned as it is, so callers that test for a timeout still recognise it after
  // the outer wrap.
  if (net::is_timeout(cause)) return cause;
  // X509_V_OK means verification did not refuse the peer, so the failure is reported as a general
  // TLS error.
  if (const long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
    return Error::wrap(cause, "tls: failed to verify certificate: {}",
                       X509_verify_cert_error_string(v));
  }
  return Error::wrap(cause, "tls: {}", cause);
}

asio::awaitable<Result<ConnPtr>> dial_dot_on_strand(DialTCPFunc dialTCP,
                                                    std::shared_ptr<net::TlsClient> tls,
                                                    Duration handshake_timeout) {
  auto socket = co_await dialTCP();
  if (!socket) {
    co_return fail(Error::wrap(socket.error(), "failed to dial tcp connection: {}", socket.error()));
  }
  // The ssl stream takes ownership of the dialed socket and uses the TlsClient's shared SSL
  // context.
  auto conn = std::make_unique<DoTConn>(
      asio::ssl::stream<tcp::socket>(std::move(*socket), tls->context()));
  auto& stream = conn->stream;
  Error err;
  // A failed prepare skips the handshake but takes the same path as a failed handshake: close,
  // then wrap.
  if (auto prepared = tls->prepare(stream.native_handle()); !prepared) {
    err = prepared.error();
  } else {
    // The handshake deadline belongs to this dial alone: each exchange sets its own.
    auto [ec] = co_await net::with_timeout(
        stream.async_handshake(asio::ssl::stream_base::client, asio::deferred), handshake_timeout);
    if (ec) err = handshake_error(ec, stream.native_handle());
  }
  if (err) {
    // The stream owns the TCP socket, so closing the Conn ends the connection that was dialed
    // before the failure.
    conn->close();
    co_return fail(Error::wrap(err, "failed to tls handshake: {}", err));
  }
  co_return ConnPtr(std::move(conn));
}

// Runs a dial on the strand the connection will keep as its executor: the caller's when it
// runs on one (its exchanges then need no strand hop), otherwise a new one.
asio::awaitable<Result<ConnPtr>> on_conn_strand(asio::awaitable<Result<ConnPtr>> dial) {
  auto current = co_await asio::this_coro::executor;
  auto strand = strand_of(current);
  // Already on the target strand: the dial runs inline, with no spawn and no hop back.
  if (strand == current) co_return co_await std::move(dial);
  // Otherwise the dial runs on the strand, and use_awaitable resumes this coroutine on the
  // caller's executor with the result.
  co_return co_await asio::co_spawn(strand, std::move(dial), asio::use_awaitable);
}

}  // namespace

Result<net::DialContextFunc> getUpstreamDialContextFunc(std::string_view network,
                                                        std::string_view addr,
                                                        std::string_view socks5) {
  if (socks5.empty()) {
    return net::DialContextFunc(
        [network = std::string(network), addr = std::string(addr)](const ContextPtr& ctx) {
          return dial_direct(ctx, network, addr);
        });
  }
  auto dialer = net::Socks5Dialer::make(network, socks5);
  if (!dialer) {
    return fail(Error::wrap(dialer.error(), "failed to init socks5 dialer: {}", dialer.error()));
  }
  return net::DialContextFunc(
      [dialer = std::move(*dialer), addr = std::string(addr)](const ContextPtr& ctx) {
        // Each call copies the dialer into dial_socks5's by-value parameter, so concurrent dials
        // never share one frame's dialer.
        return dial_socks5(ctx, dialer, addr);
      });
}

Result<DialTCPFunc> getUpstreamDialTCPFunc(std::string_view network, std::string_view addr,
                                           std::string_view socks5, Duration timeout) {
  auto dial = getUpstreamDialContextFunc(network, addr, socks5);
  if (!dial) {
    return fail(
        Error::wrap(dial.error(), "failed to get upstream dialTCP func: {}", dial.error()));
  }
  // Both the context dial and the timeout are copied into each call, so many DialTCPFunc calls can
  // run at once.
  return DialTCPFunc([dial = std::move(*dial), timeout] { return dial_with_timeout(dial, timeout); });
}

bool udpDialNeverWaits(std::string_view addr) {
  auto hp = net::split_host_port(addr);
  // An address that split_host_port cannot parse counts as one that may wait.
  return hp && literal_endpoint(*hp);
}

upstreamCommon::DialFunc newUDPConnDialer(std::string addr, Duration timeout) {
  return [addr = std::move(addr), timeout] {
    return on_conn_strand(dial_udp_on_strand(addr, timeout));
  };
}

upstreamCommon::DialFunc newTCPConnDialer(DialTCPFunc dialTCP) {
  return [dialTCP = std::move(dialTCP)] {
    return on_conn_strand(dial_tcp_on_strand(dialTCP));
  };
}

upstreamCommon::DialFunc newDoTConnDialer(DialTCPFunc dialTCP, std::shared_ptr<net::TlsClient> tls,
                                          Duration handshake_timeout) {
  return [dialTCP = std::move(dialTCP), tls = std::move(tls), handshake_timeout] {
    return on_conn_strand(dial_dot_on_strand(dialTCP, tls, handshake_timeout));
  };
}

}  // namespace zelvan::dispatcher
