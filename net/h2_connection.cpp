#include "net/h2_connection.hpp"

#include <charconv>
#include <cstdio>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace zelvan::net {

namespace asio = boost::asio;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
// What nghttp2 may queue before the writer drains it: beyond this the send callback says
// "would block" and nghttp2 keeps the rest.
constexpr std::size_t kMaxPendingOut = 64 * 1024;
constexpr std::int32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::uint32_t kDefaultMaxStreams = 100;  // until the server's SETTINGS say otherwise

Error connection_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset) {
    return err_server_closed;
  }
  return Error::format("http2: connection error: {}", ec.message());
}

}  // namespace

const Error err_h2_retry("http2: request not processed by the server");

void report_task_failure(const char* task, std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "http client: %s failed: %s\n", task, ex.what());
  } catch (...) {
    std::fprintf(stderr, "http client: %s failed\n", task);
  }
}

struct H2Connection::Stream {
  explicit Stream(const Strand& s) : wake(s) {}
  std::int32_t id = 0;
  BodySink* sink = nullptr;
  HttpResponse resp;
  Error error;                // the request failed before its response headers
  bool headers_done = false;  // the final headers went to the sink
  bool finished = false;      // the result is final
  asio::steady_timer wake;    // cancelled to wake the request
};

// C callbacks: cast user_data, call the member, never let an exception through.
struct H2Callbacks {
  static H2Connection* self(void* p) noexcept { return static_cast<H2Connection*>(p); }

  static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t len, int,
                      void* user) noexcept {
    try {
      return self(user)->on_send(data, len);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
    try {
      return self(user)->on_frame_recv(frame);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                    std::uint8_t, void* user) noexcept {
    try {
      return self(user)->on_header(
          frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
          std::string_view(reinterpret_cast<const char*>(value), valuelen));
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  static int data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                        std::size_t len, void* user) noexcept {
    try {
      return self(user)->on_data_chunk(id, data, len);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  static int stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code,
                          void* user) noexcept {
    try {
      return self(user)->on_stream_close(id, code);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  static int frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int,
                            void* user) noexcept {
    try {
      // A request whose HEADERS never left (the session is going away): try it elsewhere.
      if (frame->hd.type == NGHTTP2_HEADERS) {
        auto* c = self(user);
        if (auto* st = c->find(frame->hd.stream_id)) {
          st->error = err_h2_retry;
          c->finish(*st);
        }
      }
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
};

H2Connection::H2Connection(Strand strand, std::unique_ptr<TlsStream> stream,
                           std::string authority, const HttpClientOptions& options,
                           std::weak_ptr<HttpClient> owner)
    : strand_(std::move(strand)),
      stream_(std::move(stream)),
      authority_(std::move(authority)),
      options_(options),
      owner_(std::move(owner)),
      write_wake_(strand_),
      watchdog_wake_(strand_),
      settings_wake_(strand_) {
  out_.reserve(kMaxPendingOut);
}

H2Connection::~H2Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

asio::awaitable<Result<std::uint32_t>> H2Connection::start(clock::duration timeout) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) co_return failf("http2: out of memory");
  nghttp2_session_callbacks_set_send_callback(cbs, H2Callbacks::send);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::stream_close);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, H2Callbacks::frame_not_send);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_peer_max_concurrent_streams(opt, kDefaultMaxStreams);
  const int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    co_return failf("http2: cannot make a session: {}", nghttp2_strerror(rv));
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  last_recv_ = idle_since_ = clock::now();
  auto self = shared_from_this();
  asio::co_spawn(strand_, reader(), task_failure_reporter("http2 reader"));
  asio::co_spawn(strand_, writer(), task_failure_reporter("http2 writer"));
  asio::co_spawn(strand_, watchdog(), task_failure_reporter("http2 watchdog"));

  if (!settings_seen_ && !closed_) {
    settings_wake_.expires_after(timeout);
    co_await settings_wake_.async_wait(tok);
  }
  if (!settings_seen_) {
    Error why = setup_error_ ? setup_error_ : Error("http2: no SETTINGS from the server in time");
    fail_connection(why);
    co_return fail(why);
  }
  co_return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

asio::awaitable<Result<HttpResponse>> H2Connection::round_trip(ContextPtr ctx,
                                                               std::string_view target,
                                                               std::string_view accept,
                                                               BodySink& sink) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (closed_ || goaway_) co_return fail(err_h2_retry);

  Stream st(strand_);
  st.sink = &sink;
  st.resp.http2 = true;
  const std::int32_t id = submit(target, accept);
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      // Stream IDs used up: this connection is done; the request goes to a new one.
      accepting_ = false;
      if (auto owner = owner_.lock()) owner->h2_unusable(this);
      if (streams_.empty()) {
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        wake_writer();
      }
      co_return fail(err_h2_retry);
    }
    co_return failf("http2: cannot send the request: {}", nghttp2_strerror(id));
  }
  st.id = id;
  streams_.emplace(id, &st);
  if (streams_.size() == 1) {
    busy_since_ = clock::now();
    watch_by(busy_since_ + options_.ping_after_silence);
  }
  wake_writer();

  {
    // The request's context ends: reset the stream. The callback runs on whichever thread
    // ends the context, so it only posts to our strand; the stream is found by its ID, which
    // is never reused on a connection.
    auto on_end = ctx->on_done([self = shared_from_this(), id](const Error& why) {
      asio::post(self->strand_, [self, id, why] { self->cancel_stream(id, why); });
    });
    while (!st.finished) {
      st.wake.expires_at(clock::time_point::max());
      co_await st.wake.async_wait(tok);
      if (!st.finished &&
          (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        cancel_stream(id, context_canceled);
      }
    }
  }
  if (st.error) co_return fail(std::move(st.error));
  co_return std::move(st.resp);
}

std::int32_t H2Connection::submit(std::string_view target, std::string_view accept) {
  std::string rooted;  // a URL without a path still asks for "/"
  std::string_view path = target;
  if (path.empty() || path.front() != '/') {
    rooted = "/";
    rooted += target;
    path = rooted;
  }
  auto nv = [](std::string_view name, std::string_view value, std::uint8_t flags) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                      name.size(), value.size(), flags};
  };
  constexpr std::uint8_t kStatic = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  const nghttp2_nv headers[] = {
      nv(":method", "GET", kStatic),
      nv(":scheme", "https", kStatic),
      nv(":authority", authority_, NGHTTP2_NV_FLAG_NO_COPY_NAME),
      nv(":path", path, NGHTTP2_NV_FLAG_NO_COPY_NAME),
      nv("accept", accept, NGHTTP2_NV_FLAG_NO_COPY_NAME),
  };
  return nghttp2_submit_request(session_, nullptr, headers, std::size(headers), nullptr, nullptr);
}

void H2Connection::shutdown() {
  accepting_ = false;
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_ || self->session_ == nullptr) return;
    nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    self->wake_writer();
  });
}

asio::awaitable<void> H2Connection::reader() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(in_), tok);
    if (closed_) co_return;
    if (ec) {
      fail_connection(connection_error(ec));
      co_return;
    }
    last_recv_ = clock::now();
    if (!take_in(n)) co_return;
    // An asynchronous read decrypts one TLS record and costs a trip through the event loop;
    // the records that came with the same socket read are decrypted here at once.
    while (const std::size_t more = read_buffered()) {
      if (!take_in(more)) co_return;
    }
    // Frames to answer (acknowledgements, window updates, resets), or a session that has
    // nothing left to read, which the writer ends.
    if (nghttp2_session_want_write(session_) != 0 || nghttp2_session_want_read(session_) == 0) {
      wake_writer();
    }
  }
}

bool H2Connection::take_in(std::size_t n) {
  const auto rv = nghttp2_session_mem_recv(session_, in_.data(), n);
  if (closed_) return false;
  if (rv < 0) {
    fail_connection(Error::format("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
    return false;
  }
  reset_abandoned();
  return true;
}

std::size_t H2Connection::read_buffered() {
  SSL* ssl = stream_->native_handle();
  // Ciphertext the stream has already taken from the socket but TLS has not read yet.
  if (SSL_pending(ssl) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0) return 0;
  std::size_t n = 0;
  // Anything but data (a record not yet whole, an alert, an error) is left to the next
  // asynchronous read, which meets the same state and reports it. What reading queues to send
  // (a key update's answer) waits in the stream for the writer's next record.
  if (SSL_read_ex(ssl, in_.data(), in_.size(), &n) != 1) return 0;
  return n;
}

asio::awaitable<void> H2Connection::writer() {
  auto self = shared_from_this();
  while (!closed_) {
    if (const int rv = nghttp2_session_send(session_); rv != 0) {
      fail_connection(Error::format("http2: {}", nghttp2_strerror(rv)));
      co_return;
    }
    if (out_.empty()) {
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        // Both sides said goodbye (GOAWAY and no stream left): the session is over.
        fail_connection(goaway_ ? err_h2_goaway : err_server_closed);
        co_return;
      }
      write_wake_.expires_at(clock::time_point::max());
      // The wake-up is queued behind the handlers already waiting to run, so the requests
      // they carry add their frames first and a burst leaves in one TLS record and one send.
      co_await write_wake_.async_wait(tok);
      continue;
    }
    writing_ = true;
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(out_), tok);
    writing_ = false;
    out_.clear();
    if (ec) {
      if (!closed_) fail_connection(connection_error(ec));
      co_return;
    }
  }
}

asio::awaitable<void> H2Connection::watchdog() {
  auto self = shared_from_this();
  while (!closed_) {
    const auto now = clock::now();
    clock::time_point next;
    if (ping_deadline_) {
      if (now >= *ping_deadline_) {
        fail_connection(err_h2_conn_dead);
        co_return;
      }
      next = *ping_deadline_;
    } else if (!streams_.empty()) {
      const auto silent_since = std::max(last_recv_, busy_since_);
      if (now - silent_since >= options_.ping_after_silence) {
        send_ping();
        continue;
      }
      next = silent_since + options_.ping_after_silence;
    } else {
      if (now - idle_since_ >= options_.idle_timeout) {
        auto owner = owner_.lock();
        if (!owner || owner->h2_try_retire(this)) {
          accepting_ = false;
          nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
          wake_writer();
          co_return;
        }
        idle_since_ = now;  // a request is on its way to us: stay
      }
      next = idle_since_ + options_.idle_timeout;
    }
    watchdog_wake_.expires_at(next);
    co_await watchdog_wake_.async_wait(tok);
  }
}

void H2Connection::wake_writer() {
  if (!writing_) write_wake_.cancel();
}

void H2Connection::watch_by(clock::time_point by) {
  if (watchdog_wake_.expiry() > by) watchdog_wake_.cancel();
}

void H2Connection::send_ping() {
  if (closed_ || ping_deadline_) return;
  if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) return;
  ping_deadline_ = clock::now() + options_.ping_timeout;
  wake_writer();
  watch_by(*ping_deadline_);
}

void H2Connection::fail_connection(const Error& why) {
  if (closed_) return;
  closed_ = true;
  accepting_ = false;
  if (auto owner = owner_.lock()) owner->h2_unusable(this);
  if (!settings_seen_) setup_error_ = why;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    if (st->headers_done) {
      st->resp.body_error = why;
    } else if (nghttp2_session_find_stream(session_, id) == nullptr) {
      // nghttp2 opens a request's stream only as it puts its HEADERS out: this one never left
      // (held back at the server's stream limit, or not yet written), so another connection
      // may send it.
      st->error = err_h2_retry;
    } else {
      st->error = why;
    }
    st->finished = true;
    st->wake.cancel();
  }
  close_socket();
  settings_wake_.cancel();
  watchdog_wake_.cancel();
  write_wake_.cancel();
}

void H2Connection::close_socket() {
  // Closing without close_notify would make OpenSSL mark the session unresumable; the
  // session itself is fine, so say the shutdown happened.
  SSL_set_shutdown(stream_->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
}

void H2Connection::cancel_stream(std::int32_t id, const Error& why) {
  Stream* st = find(id);
  if (st == nullptr) return;
  if (!closed_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    wake_writer();
  }
  if (st->headers_done) {
    st->resp.body_error = why;
  } else {
    st->error = why;
  }
  finish(*st);
  // A request that timed out may be the first sign of a dead connection: ask.
  if (is(why, deadline_exceeded)) send_ping();
}

H2Connection::Stream* H2Connection::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void H2Connection::finish(Stream& st) {
  streams_.erase(st.id);
  st.finished = true;
  st.wake.cancel();
  stream_gone();
}

void H2Connection::stream_gone() {
  if (streams_.empty()) {
    idle_since_ = clock::now();
    watch_by(idle_since_ + options_.idle_timeout);  // from watching for silence to idle time
  }
}

void H2Connection::reset_abandoned() {
  for (const std::int32_t id : abandoned_) {
    // A stream that ended in the same read needs no reset.
    if (nghttp2_session_find_stream(session_, id) != nullptr) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  abandoned_.clear();
}

ssize_t H2Connection::on_send(const std::uint8_t* data, std::size_t len) {
  if (out_.size() >= kMaxPendingOut) return NGHTTP2_ERR_WOULDBLOCK;
  const std::size_t n = std::min(len, kMaxPendingOut - out_.size());
  out_.insert(out_.end(), data, data + n);
  return static_cast<ssize_t>(n);
}

int H2Connection::on_frame_recv(const nghttp2_frame* frame) {
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      Stream* st = find(frame->hd.stream_id);
      if (st == nullptr) break;
      if (!st->headers_done) {
        if (st->resp.status < 200) {  // 1xx: the final headers are still to come
          st->resp.status = 0;
          st->resp.content_length.reset();
          break;
        }
        st->headers_done = true;
        if (!st->sink->begin(st->resp.status, st->resp.content_length)) {
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) abandoned_.push_back(st->id);
          finish(*st);
          break;
        }
      }
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        st->resp.body_complete = true;
        finish(*st);
      }
      break;
    }
    case NGHTTP2_DATA:
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (Stream* st = find(frame->hd.stream_id); st != nullptr && st->headers_done) {
          st->resp.body_complete = true;
          finish(*st);
        }
      }
      break;
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        const std::uint32_t max =
            nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
        if (!settings_seen_) {
          settings_seen_ = true;
          settings_wake_.cancel();
        } else if (auto owner = owner_.lock()) {
          owner->h2_settings(this, max);
        }
      }
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        ping_deadline_.reset();  // the watchdog wakes at the old deadline and looks again
      }
      break;
    case NGHTTP2_GOAWAY:
      if (!goaway_) {
        goaway_ = true;
        accepting_ = false;
        if (auto owner = owner_.lock()) owner->h2_unusable(this);
      }
      break;
    default:
      break;
  }
  return 0;
}

int H2Connection::on_header(const nghttp2_frame* frame, std::string_view name,
                            std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* st = find(frame->hd.stream_id);
  if (st == nullptr || st->headers_done) return 0;
  if (name == ":status") {
    int status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    st->resp.status = status;
  } else if (name == "content-length") {
    std::uint64_t length = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && p == value.data() + value.size()) st->resp.content_length = length;
  }
  return 0;
}

int H2Connection::on_data_chunk(std::int32_t id, const std::uint8_t* data, std::size_t len) {
  Stream* st = find(id);
  if (st == nullptr || !st->headers_done) return 0;  // an abandoned stream: dropped
  if (!st->sink->append({data, len})) {
    abandoned_.push_back(id);
    finish(*st);
  }
  return 0;
}

int H2Connection::on_stream_close(std::int32_t id, std::uint32_t error_code) {
  Stream* st = find(id);
  if (st == nullptr) return 0;
  if (!st->headers_done) {
    // REFUSED_STREAM (also what GOAWAY means for streams above its last ID): never processed.
    st->error = error_code == NGHTTP2_REFUSED_STREAM
                    ? err_h2_retry
                    : Error::format("http2: stream closed before the response: {}",
                                    nghttp2_http2_strerror(error_code));
  } else {
    st->resp.body_error =
        error_code == NGHTTP2_NO_ERROR
            ? Error("unexpected EOF")
            : Error::format("http2: stream error: {}", nghttp2_http2_strerror(error_code));
  }
  finish(*st);
  return 0;
}

}  // namespace zelvan::net
