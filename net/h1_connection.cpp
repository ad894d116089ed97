#include "net/h1_connection.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "net/deadline.hpp"

namespace zelvan::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

bool is_eof(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

bool is_closed_by_peer(const boost::system::error_code& ec) {
  return is_eof(ec) || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

const Error err_h1_retry("http: server closed idle connection");

H1Connection::H1Connection(Strand strand, std::unique_ptr<TlsStream> stream)
    : strand_(std::move(strand)), stream_(std::move(stream)) {}

H1Connection::~H1Connection() {
  SSL_set_shutdown(stream_->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
}

void H1Connection::close() {
  SSL_set_shutdown(stream_->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
}

bool H1Connection::can_take_request() {
  auto& socket = stream_->next_layer();
  if (!socket.is_open()) return false;
  // Decrypted bytes that no read took yet: more than the last response.
  if (used_ && SSL_pending(stream_->native_handle()) != 0) return false;
  std::uint8_t byte;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  boost::system::error_code ignored;
  socket.non_blocking(false, ignored);
  if (ec) return ec == asio::error::would_block || ec == asio::error::try_again;
  return !used_;  // bytes are waiting (a closed end reads as eof)
}

asio::awaitable<Result<HttpResponse>> H1Connection::round_trip(ContextPtr ctx,
                                                               std::string_view authority,
                                                               std::string_view target,
                                                               std::string_view accept,
                                                               BodySink& sink, bool& reusable) {
  co_await asio::this_coro::throw_if_cancelled(false);
  reusable = false;
  const bool was_used = used_;
  used_ = true;
  const std::uint64_t seq = ++request_seq_;
  in_request_ = true;
  // The context ends: closing the socket ends whatever read or write is in progress. Only
  // this request's callback may do it, hence the sequence number.
  auto on_end = ctx->on_done([self = shared_from_this(), seq](const Error&) {
    asio::post(self->strand_, [self, seq] {
      if (self->in_request_ && self->request_seq_ == seq) self->close();
    });
  });
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{in_request_};
  auto ended = [&]() -> Error { return ctx->done() ? ctx->err() : Error(); };
  // The response was read whole and nothing beyond it, and the server keeps the connection:
  // it is ready for the next request. Bytes beyond the response belong to no request.
  std::optional<http::response_parser<http::buffer_body>> parser;
  auto ready_for_next = [&] {
    return parser->is_done() && parser->keep_alive() && buffer_.size() == 0 && !ctx->done();
  };

  std::string rooted;
  std::string_view path = target;
  if (path.empty() || path.front() != '/') {
    rooted = "/";
    rooted += target;
    path = rooted;
  }
  http::request<http::empty_body> req(http::verb::get,
                                      boost::beast::string_view(path.data(), path.size()), 11);
  req.set(http::field::host, boost::beast::string_view(authority.data(), authority.size()));
  req.set(http::field::accept, boost::beast::string_view(accept.data(), accept.size()));
  if (auto [ec, n] = co_await http::async_write(*stream_, req, tok); ec) {
    if (Error e = ended()) co_return fail(e);
    if (was_used && is_closed_by_peer(ec)) co_return fail(err_h1_retry);
    co_return failf("http: write request: {}", ec.message());
  }

  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);  // the sink bounds what we keep
    if (auto [ec, n] = co_await http::async_read_header(*stream_, buffer_, *parser, tok); ec) {
      if (Error e = ended()) co_return fail(e);
      if (was_used && is_closed_by_peer(ec) && buffer_.size() == 0) co_return fail(err_h1_retry);
      co_return failf("http: read response: {}", is_eof(ec) ? std::string("unexpected EOF")
                                                           : ec.message());
    }
    if (parser->get().result_int() >= 200) break;  // 1xx: the real response follows
  }

  HttpResponse resp;
  resp.status = static_cast<int>(parser->get().result_int());
  if (auto cl = parser->content_length()) resp.content_length = *cl;
  if (!sink.begin(resp.status, resp.content_length)) {
    reusable = ready_for_next();
    co_return resp;
  }
  while (!parser->is_done()) {
    parser->get().body().data = chunk_.data();
    parser->get().body().size = chunk_.size();
    parser->get().body().more = true;
    auto [ec, n] = co_await http::async_read_some(*stream_, buffer_, *parser, tok);
    if (ec == http::error::need_buffer) ec = {};
    if (ec && is_eof(ec) && !parser->is_done() && !parser->content_length() && !parser->chunked()) {
      // A body that runs until the connection closes: the close is its end.
      boost::system::error_code eof_ec;
      parser->put_eof(eof_ec);
      ec = eof_ec;
    }
    const std::size_t got = chunk_.size() - parser->get().body().size;
    if (got > 0 && !sink.append({chunk_.data(), got})) {
      // The sink has what it wants. When that was the whole message, and nothing beyond it
      // came, the connection is ready for the next request.
      reusable = !ec && ready_for_next();
      co_return resp;
    }
    if (ec) {
      if (Error e = ended()) {
        resp.body_error = e;
      } else {
        resp.body_error = is_eof(ec) ? Error("unexpected EOF")
                                     : Error::format("http: read body: {}", ec.message());
      }
      co_return resp;
    }
  }
  resp.body_complete = true;
  reusable = ready_for_next();
  co_return resp;
}

}  // namespace zelvan::net
