#include "h1_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace zelvan::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Offers only http/1.1, whatever else the client lists.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
  static const unsigned char proto[] = "http/1.1";
  for (unsigned i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (len == 8 && i + 1 + len <= inlen && std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == "http/1.1") {
      *out = proto;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::string http1_reply_with_length(int status, std::size_t content_length, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/dns-message\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     status, reason(status), content_length, body);
}

std::string http1_reply(int status, std::string_view body, std::string_view content_type) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status,
                     reason(status), content_type, body.size(), body);
}

std::string http1_chunked_reply(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/dns-message\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                     status, reason(status), body.size(), body);
}

Result<std::unique_ptr<H1TestServer>> H1TestServer::start(const TestPki& pki, H1Handler handler) {
  std::unique_ptr<H1TestServer> s(new H1TestServer());
  s->handler_ = std::move(handler);
  boost::system::error_code ec;
  s->tls_.use_certificate_chain_file(pki.server_cert.string(), ec);
  if (!ec) s->tls_.use_private_key_file(pki.server_key.string(), asio::ssl::context::pem, ec);
  if (ec) return failf("h1 test server: certificate: {}", ec.message());
  SSL_CTX_set_alpn_select_cb(s->tls_.native_handle(), select_http11, nullptr);

  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s->acceptor_.open(ep.protocol(), ec);
  if (!ec) s->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor_.bind(ep, ec);
  if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("h1 test server: listen: {}", ec.message());
  s->port_ = s->acceptor_.local_endpoint().port();
  asio::co_spawn(s->io_, s->accept_loop(), asio::detached);
  s->thread_ = std::thread([srv = s.get()] { srv->io_.run(); });
  return s;
}

H1TestServer::~H1TestServer() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<HttpRequestSeen> H1TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

asio::awaitable<void> H1TestServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(tok);
    if (ec) co_return;
    const int number = ++accepted_;
    asio::co_spawn(io_, serve(std::move(socket), number), asio::detached);
  }
}

asio::awaitable<void> H1TestServer::serve(tcp::socket socket, int number) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tok); ec) {
    co_return;
  }
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    if (auto [ec, n] = co_await http::async_read(stream, buffer, req, tok); ec) co_return;
    HttpRequestSeen seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    seen.authority = std::string(req[http::field::host]);
    seen.connection = number;
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers.emplace(std::move(name), std::string(f.value()));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(seen);
    }
    RawReply reply = handler_(seen);
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(io_, reply.delay);
      co_await timer.async_wait(tok);
    }
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply.bytes), tok); ec) {
      co_return;
    }
    if (!reply.later.empty()) {
      asio::steady_timer timer(io_, std::chrono::milliseconds(100));
      co_await timer.async_wait(tok);
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply.later), tok); ec) {
        co_return;
      }
    }
    if (reply.close) {
      boost::system::error_code ignored;
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

}  // namespace zelvan::test
