#include "zelvan-doh-main/app/probe.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "dns/message.hpp"
#include "net/deadline.hpp"
#include "net/tls_client.hpp"
#include "net/url.hpp"

namespace zelvan::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// "host:port" split at its last colon; an IPv6 host comes in brackets.
bool split_host_port(std::string_view address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = h;
  port = address.substr(colon + 1);
  return true;
}

Error from(const boost::system::error_code& ec) { return net::to_error(ec); }

asio::awaitable<Result<tcp::socket>> connect(std::string_view address) {
  std::string host, port;
  if (!split_host_port(address, host, port)) {
    co_return failf("dial tcp {}: missing port in address", address);
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return failf("dial tcp {}: {}", address, rec.message());
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return failf("dial tcp {}: {}", address, cec.message());
  co_return std::move(sock);
}

// The probe over any stream: plain TCP or TLS on top of it.
template <typename Stream>
asio::awaitable<Error> exchange_and_wait(Stream& stream, Logger& log, const ProbeTimeouts& t) {
  dns::Msg query;
  query.set_question(probe_name, dns::TypeA);
  auto packed = dns::pack(query);
  if (!packed) co_return Error::wrap(packed.error(), "failed to write probe msg: {}", packed.error());
  std::vector<std::uint8_t> wire;
  wire.reserve(packed->size() + 2);
  wire.push_back(static_cast<std::uint8_t>(packed->size() >> 8));
  wire.push_back(static_cast<std::uint8_t>(packed->size()));
  wire.insert(wire.end(), packed->begin(), packed->end());

  log.info("sending request");
  const auto deadline = Clock::now() + t.exchange;
  auto [wec, wn] = co_await net::with_deadline(
      asio::async_write(stream, asio::buffer(wire), asio::deferred), deadline);
  if (wec) co_return Error::wrap(from(wec), "failed to write probe msg: {}", from(wec));

  log.info("request sent, waiting for response");
  std::array<std::uint8_t, 2> header{};
  auto [hec, hn] = co_await net::with_deadline(
      asio::async_read(stream, asio::buffer(header), asio::deferred), deadline);
  if (hec) co_return Error::wrap(from(hec), "failed to read probe msg response: {}", from(hec));
  std::vector<std::uint8_t> body(static_cast<std::size_t>(header[0]) << 8 | header[1]);
  auto [bec, bn] = co_await net::with_deadline(
      asio::async_read(stream, asio::buffer(body), asio::deferred), deadline);
  if (bec) co_return Error::wrap(from(bec), "failed to read probe msg response: {}", from(bec));
  if (auto reply = dns::unpack(body); !reply) {
    co_return Error::wrap(reply.error(), "failed to read probe msg response: {}", reply.error());
  }

  log.info("response received");
  log.info("waiting for peer to close the connection...");
  log.info("this may take a while...");
  log.info("if you think its long enough, to cancel the test, press Ctrl + C");
  std::array<std::uint8_t, 1024> buf{};
  const auto start = Clock::now();
  auto [rec, n] = co_await net::with_deadline(
      stream.async_read_some(asio::buffer(buf), asio::deferred), Clock::now() + t.idle);
  if (rec) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    log.infof("connection closed by peer after {:.2f}", seconds);
    co_return Error();
  }
  co_return Error::format("recieved unexpected data from peer: [{}]",
                          fmt::join(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), " "));
}

asio::awaitable<Error> probe(std::string address, bool use_tls, Logger& log, ProbeTimeouts t) {
  log.infof("connecting to {}", address);
  auto sock = co_await connect(address);
  if (!sock) co_return Error::wrap(sock.error(), "can not connect to server: {}", sock.error());

  if (!use_tls) {
    Error err = co_await exchange_and_wait(*sock, log, t);
    boost::system::error_code ignored;
    sock->close(ignored);
    co_return err;
  }

  std::string host, port;
  split_host_port(address, host, port);
  auto tls = net::TlsClient::make({.server_name = host,
                                   .insecure_skip_verify = true,
                                   .session_cache_size = 0});
  if (!tls) co_return Error::wrap(tls.error(), "tls handshake failed: {}", tls.error());
  asio::ssl::stream<tcp::socket> stream(std::move(*sock), (*tls)->context());
  log.info("connected, start TLS handshaking");
  if (auto ready = (*tls)->prepare(stream.native_handle()); !ready) {
    co_return Error::wrap(ready.error(), "tls handshake failed: {}", ready.error());
  }
  auto [hec] = co_await net::with_timeout(
      stream.async_handshake(asio::ssl::stream_base::client, asio::deferred), t.handshake);
  if (hec) {
    Error cause = from(hec);
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
    co_return Error::wrap(cause, "tls handshake failed: {}", cause);
  }
  log.info("TLS handshake completed");
  Error err = co_await exchange_and_wait(stream, log, t);
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
  co_return err;
}

}  // namespace

Error probTCPTimeout(std::string_view address, bool useTLS, Logger& log,
                     const ProbeTimeouts& timeouts) {
  asio::io_context io;
  std::optional<Error> result;
  asio::co_spawn(io, probe(std::string(address), useTLS, log, timeouts),
                 [&result](std::exception_ptr e, Error err) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       err = Error::format("probe: {}", ex.what());
                     } catch (...) {
                       err = Error("probe: unknown exception");
                     }
                   }
                   result = std::move(err);
                 });
  io.run();
  return result.value_or(Error("probe: ended without a result"));
}

}  // namespace zelvan::app
