#include "net/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/deadline.hpp"
#include "net/h1_connection.hpp"
#include "net/h2_connection.hpp"
#include "net/strand.hpp"

namespace zelvan::net {

namespace asio = boost::asio;

const Error err_h2_conn_dead("http2: connection dead: no answer to PING");
const Error err_h2_goaway("http2: server sent GOAWAY and closed the connection");
const Error err_server_closed("http: server closed the connection");
const Error err_tls_handshake_timeout("net/http: TLS handshake timeout");
const Error err_too_many_waiting("http: too many requests waiting for a connection");
const Error err_h2_no_stream("http2: the server's connections gave no stream");

namespace {

constexpr int kMaxAttempts = 3;  // a request the server never processed is sent again

Error handshake_error(const boost::system::error_code& ec, SSL* ssl) {
  Error e = to_error(ec);
  if (is(e, err_timeout)) return err_tls_handshake_timeout;
  if (e == context_canceled || e == deadline_exceeded) return e;
  if (const long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
    return Error::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
  }
  return Error::format("tls: handshake failed: {}", ec.message());
}

// A dial lasts no longer than the request that starts it may wait. One that hangs (a mute
// proxy, an address that swallows the handshake) would otherwise hold every request that joins
// it for as long as new ones keep coming.
ContextPtr dial_context(const Context& starter, const asio::any_io_executor& ex) {
  return starter.deadline() ? Context::with_deadline(nullptr, *starter.deadline(), ex)
                            : Context::with_cancel(nullptr);
}

}  // namespace

struct HttpClient::H2Entry {
  std::shared_ptr<H2Connection> conn;
  std::uint32_t reserved = 0;     // requests given this connection and not yet done
  std::uint32_t max_streams = 0;  // the server's SETTINGS_MAX_CONCURRENT_STREAMS
};

// A request waiting for a stream. A slot that frees up, or a new connection's room, is
// handed to it directly (granted) before it is woken: a request arriving meanwhile cannot
// take the slot from under it.
struct HttpClient::Waiter {
  ContextPtr wake;  // cancelled to wake the request
  // Guarded by the client's mu_:
  std::shared_ptr<H2Connection> granted;  // a stream slot reserved for it, if any
};

// Requests that found every connection busy wait here, first come first served, while
// connections are dialled for them one after another. A request is woken (its waiter
// cancelled) when a stream slot frees up or a new connection has room for it, so a burst of
// thousands does not wake everyone for every hundred slots.
struct HttpClient::Dial {
  ContextPtr ctx;  // bounds the dials; cancelled when no request waits for them any more
  // Guarded by the client's mu_:
  std::deque<std::shared_ptr<Waiter>> waiters;  // one per waiting request, oldest first
  bool finished = false;  // no more dials for these waiters: they all have been woken
  bool running = false;   // a dial is under way (not while the connections are at the bound)
  Error error;  // why the last dial failed
};

struct HttpClient::Lease {
  std::shared_ptr<H2Connection> h2;
  std::shared_ptr<H1Connection> h1;
};

Result<std::shared_ptr<HttpClient>> HttpClient::make(const Url& origin, DialContextFunc dial,
                                                     std::shared_ptr<TlsClient> tls,
                                                     HttpClientOptions options) {
  if (origin.scheme != "https") return failf("http client: unsupported scheme \"{}\"", origin.scheme);
  if (!dial) return failf("http client: no dial function");
  if (!tls) return failf("http client: no TLS client");
  return std::shared_ptr<HttpClient>(
      new HttpClient(origin, std::move(dial), std::move(tls), options));
}

HttpClient::HttpClient(const Url& origin, DialContextFunc dial, std::shared_ptr<TlsClient> tls,
                       HttpClientOptions options)
    : authority_(origin.authority()),
      server_name_(origin.hostname()),
      origin_("https://" + authority_),
      dial_(std::move(dial)),
      tls_(std::move(tls)),
      options_(options) {}

HttpClient::~HttpClient() {
  std::vector<H2Entry> h2;
  std::vector<IdleH1> h1;
  std::shared_ptr<Dial> dialing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    h2.swap(h2_);
    h1.swap(h1_idle_);
    dialing = std::move(dialing_);
  }
  for (auto& e : h2) e.conn->shutdown();
  for (auto& idle : h1) asio::post(idle.conn->strand(), [c = idle.conn] { c->close(); });
  if (dialing) dialing->ctx->cancel();
}

Result<std::string_view> HttpClient::request_target(std::string_view url) const {
  if (!url.starts_with(origin_)) {
    return failf("url \"{}\" is not under \"{}\"", url, origin_);
  }
  std::string_view rest = url.substr(origin_.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?') {
    return failf("url \"{}\" is not under \"{}\"", url, origin_);
  }
  return rest;
}

asio::awaitable<Result<HttpResponse>> HttpClient::get(ContextPtr ctx, std::string_view target,
                                                      std::string_view accept, BodySink& sink) {
  if (!ctx) co_return failf("net/http: nil Context");
  if (ctx->done()) co_return fail(ctx->err());
  for (int attempt = 1;; ++attempt) {
    auto lease = co_await acquire(ctx);
    if (!lease) co_return fail(std::move(lease.error()));
    // A request from the connection's own strand runs there without a hop.
    bool reusable = false;
    const Strand strand = lease->h2 ? lease->h2->strand() : lease->h1->strand();
    auto trip = lease->h2 ? lease->h2->round_trip(ctx, target, accept, sink)
                          : lease->h1->round_trip(ctx, authority_, target, accept, sink, reusable);
    Result<HttpResponse> r;
    if (strand == co_await asio::this_coro::executor) {
      r = co_await std::move(trip);
    } else {
      r = co_await asio::co_spawn(strand, std::move(trip), asio::use_awaitable);
    }
    if (lease->h2) {
      release_h2(lease->h2);
    } else {
      release_h1(std::move(lease->h1), reusable);
    }
    const bool retry = !r && (is(r.error(), err_h2_retry) || is(r.error(), err_h1_retry));
    if (!retry || attempt >= kMaxAttempts || ctx->done()) co_return r;
  }
}

asio::awaitable<Result<HttpClient::Lease>> HttpClient::acquire(const ContextPtr& ctx) {
  const auto ex = co_await asio::this_coro::executor;
  // Dials that ended well but gave this request no stream: a server that allows none, or
  // closes each connection before any stream, would otherwise be dialled without end.
  int empty_dials = 0;
  for (;;) {
    std::shared_ptr<Dial> d;
    std::shared_ptr<Waiter> waiter;
    std::shared_ptr<H1Connection> idle;
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return failf("http: client closed");
      for (auto it = h2_.begin(); it != h2_.end();) {
        if (!it->conn->accepting()) {
          it = h2_.erase(it);
          continue;
        }
        if (it->reserved < it->max_streams) {
          ++it->reserved;
          co_return Lease{it->conn, {}};
        }
        ++it;
      }
      // The most recently used first; a connection the server has closed is dropped.
      const auto now = std::chrono::steady_clock::now();
      while (!idle && !h1_idle_.empty()) {
        IdleH1 last = std::move(h1_idle_.back());
        h1_idle_.pop_back();
        if (now - last.since < options_.idle_timeout && last.conn->can_take_request()) {
          idle = std::move(last.conn);
        }
      }
      if (idle) {
      } else {
        // Join the dial in progress, unless HTTP/1.1 rules: its connections are not shared.
        // With the HTTP/2 connections at their bound, wait for a stream without a dial.
        if (dialing_ && !h1_only_) {
          d = dialing_;
          drop_ended_locked(*d);
          if (d->waiters.size() >= options_.max_waiting_requests) {
            co_return fail(err_too_many_waiting);
          }
          start = !d->running && may_dial_h2_locked();
          // The dial it starts is this request's: whoever made the record may be long gone,
          // and its deadline with it.
          if (start) {
            d->ctx->cancel();
            d->ctx = dial_context(*ctx, ex);
          }
        } else {
          d = std::make_shared<Dial>();
          d->ctx = dial_context(*ctx, ex);
          start = h1_only_ || may_dial_h2_locked();
          if (!h1_only_) dialing_ = d;
        }
        if (start) d->running = true;
        waiter = std::make_shared<Waiter>();
        waiter->wake = Context::with_cancel(ctx);
        d->waiters.push_back(waiter);
      }
    }
    if (idle) co_return Lease{{}, std::move(idle)};
    if (start) {
      asio::co_spawn(ex, run_dial(d), task_failure_reporter("http dial"));
    }
    co_await waiter->wake->wait();
    std::shared_ptr<Waiter> next;
    Error dial_failed;
    {
      std::lock_guard lock(mu_);
      std::shared_ptr<H2Connection> granted = std::move(waiter->granted);
      if (granted && !ctx->done() && granted->accepting()) co_return Lease{std::move(granted), {}};
      // A slot handed over too late passes on to the next in line.
      if (granted) next = release_h2_locked(granted.get());
      if (ctx->done()) {
        // This request's context ended first. The last one to leave calls the dial off.
        std::erase(d->waiters, waiter);
        if (d->waiters.empty() && !d->finished) {
          d->ctx->cancel();
          if (dialing_ == d) dialing_.reset();
        }
      }
      if (d->finished) dial_failed = d->error;
      if (d->finished && !dial_failed && !h1_only_) ++empty_dials;
    }
    if (next) next->wake->cancel();
    if (ctx->done()) co_return fail(ctx->err());
    if (dial_failed) co_return fail(std::move(dial_failed));
    if (empty_dials >= kMaxAttempts) co_return fail(err_h2_no_stream);
    // Woken without a slot (a dial failed, HTTP/1.1, a connection left): look again.
  }
}

asio::awaitable<void> HttpClient::run_dial(std::shared_ptr<Dial> d) {
  auto self = shared_from_this();
  for (;;) {
    ++dials_;
    Result<Woken> r;
    Result<asio::ip::tcp::socket> socket = failf("http: no dial");
    if (auto where = next_connection_executor()) {
      // The socket takes the executor the dial runs on. The function and the strand are
      // named: GCC 12 can destroy a temporary of a co_await expression twice.
      auto dial = [this, d]() -> asio::awaitable<std::optional<Result<asio::ip::tcp::socket>>> {
        co_return co_await dial_(d->ctx);
      };
      auto strand = new_strand(where);
      auto dialled = co_await asio::co_spawn(strand, std::move(dial), asio::use_awaitable);
      socket = std::move(*dialled);
    } else {
      socket = co_await dial_(d->ctx);
    }
    if (!socket) {
      r = fail(std::move(socket.error()));
    } else {
      Strand strand = strand_of(socket->get_executor());
      r = co_await asio::co_spawn(strand, set_up(std::move(*socket), d, strand),
                                  asio::use_awaitable);
    }
    Woken woken;
    if (r) woken = std::move(*r);
    bool again = false;
    {
      std::lock_guard lock(mu_);
      // After a failure, or HTTP/1.1, everyone is woken; and when a server grants no stream
      // at all, they all find out, no dialling on.
      if (woken.empty()) {
        for (auto& w : d->waiters) woken.push_back(std::move(w));
        d->waiters.clear();
      }
      if (!r) d->error = r.error();
      drop_ended_locked(*d);
      const bool more = r && !d->waiters.empty() && !closed_;
      again = more && (h1_only_ || may_dial_h2_locked());
      if (more && !again) {
        // At the bound: the rest wait for streams to free up, or for a connection to leave.
        d->running = false;
      } else if (!again) {
        d->finished = true;
        for (auto& w : d->waiters) woken.push_back(std::move(w));
        d->waiters.clear();
        if (dialing_ == d) dialing_.reset();
      }
    }
    for (auto& w : woken) w->wake->cancel();
    if (!again) co_return;
  }
}

void HttpClient::grant_locked(Dial& d, Woken& woken) {
  for (auto& e : h2_) {
    if (!e.conn->accepting()) continue;
    while (e.reserved < e.max_streams) {
      auto next = hand_slot_locked(d, e.conn);
      if (!next) return;
      ++e.reserved;
      woken.push_back(std::move(next));
    }
  }
}

void HttpClient::drop_ended_locked(Dial& d) {
  // A waiter still in the queue has not been woken by a grant, so a woken one is a request
  // whose context ended.
  while (!d.waiters.empty() && d.waiters.front()->wake->done()) d.waiters.pop_front();
}

std::shared_ptr<HttpClient::Waiter> HttpClient::next_waiter_locked(Dial& d) {
  drop_ended_locked(d);
  if (d.waiters.empty()) return nullptr;
  std::shared_ptr<Waiter> first = std::move(d.waiters.front());
  d.waiters.pop_front();
  return first;
}

std::shared_ptr<HttpClient::Waiter> HttpClient::hand_slot_locked(
    Dial& d, const std::shared_ptr<H2Connection>& conn) {
  auto first = next_waiter_locked(d);
  if (first) first->granted = conn;
  return first;
}

asio::awaitable<Result<HttpClient::Woken>> HttpClient::set_up(asio::ip::tcp::socket socket,
                                                             std::shared_ptr<Dial> d,
                                                             Strand strand) {
  Woken granted;
  auto stream = std::make_unique<TlsStream>(std::move(socket), tls_->context());
  SSL* ssl = stream->native_handle();
  if (auto r = tls_->prepare(ssl, server_name_); !r) co_return fail(std::move(r.error()));
  auto [ec] = co_await with_timeout(
      stream->async_handshake(asio::ssl::stream_base::client, asio::deferred),
      options_.tls_handshake_timeout, d->ctx);
  if (ec) {
    Error e = handshake_error(ec, ssl);
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
    co_return fail(std::move(e));
  }
  ++handshakes_;
  if (SSL_session_reused(ssl) == 1) ++resumed_;

  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) {
    auto conn = std::make_shared<H2Connection>(strand, std::move(stream), authority_, options_,
                                               weak_from_this());
    auto max_streams = co_await conn->start(options_.tls_handshake_timeout);
    if (!max_streams) co_return fail(std::move(max_streams.error()));
    std::lock_guard lock(mu_);
    if (closed_) {
      conn->shutdown();
    } else {
      h2_.push_back(H2Entry{conn, 0, *max_streams});
      h1_only_ = false;
      grant_locked(*d, granted);
    }
    co_return granted;
  }
  auto conn = std::make_shared<H1Connection>(strand, std::move(stream));
  {
    std::lock_guard lock(mu_);
    h1_only_ = true;
  }
  park_h1(std::move(conn));
  co_return granted;
}

void HttpClient::release_h2(const std::shared_ptr<H2Connection>& conn) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    next = release_h2_locked(conn.get());
  }
  if (next) next->wake->cancel();
}

std::shared_ptr<HttpClient::Waiter> HttpClient::release_h2_locked(const H2Connection* conn) {
  for (auto& e : h2_) {
    if (e.conn.get() != conn) continue;
    // The freed slot goes to the longest-waiting request, unless the server has lowered its
    // limit below the streams in use since.
    if (dialing_ && e.conn->accepting() && e.reserved <= e.max_streams) {
      if (auto next = hand_slot_locked(*dialing_, e.conn)) return next;
    }
    --e.reserved;
    break;
  }
  return nullptr;
}

void HttpClient::release_h1(std::shared_ptr<H1Connection> conn, bool reusable) {
  if (reusable) park_h1(std::move(conn));
  // Otherwise dropping the last reference closes it.
}

void HttpClient::park_h1(std::shared_ptr<H1Connection> conn) {
  std::shared_ptr<H1Connection> evicted;
  bool start_janitor = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    h1_idle_.push_back(IdleH1{conn, std::chrono::steady_clock::now()});
    if (h1_idle_.size() > options_.max_idle_http1) {
      evicted = std::move(h1_idle_.front().conn);
      h1_idle_.erase(h1_idle_.begin());
    }
    start_janitor = !janitor_running_;
    janitor_running_ = true;
  }
  if (evicted) asio::post(evicted->strand(), [evicted] { evicted->close(); });
  if (start_janitor) {
    asio::co_spawn(new_strand(conn->strand()), h1_janitor(weak_from_this()),
                   task_failure_reporter("http idle janitor"));
  }
}

asio::awaitable<void> HttpClient::h1_janitor(std::weak_ptr<HttpClient> client) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::vector<std::shared_ptr<H1Connection>> expired;
    std::chrono::steady_clock::time_point next;
    {
      auto c = client.lock();
      if (!c) co_return;
      std::lock_guard lock(c->mu_);
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(c->h1_idle_, [&](IdleH1& idle) {
        if (now - idle.since < c->options_.idle_timeout) return false;
        expired.push_back(std::move(idle.conn));
        return true;
      });
      if (c->h1_idle_.empty()) {
        c->janitor_running_ = false;
      } else {
        next = c->h1_idle_.front().since + c->options_.idle_timeout;  // the oldest
      }
    }
    for (auto& conn : expired) asio::post(conn->strand(), [conn] { conn->close(); });
    if (next == std::chrono::steady_clock::time_point()) co_return;
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void HttpClient::close_idle_connections() {
  std::vector<std::shared_ptr<H2Connection>> h2;
  std::vector<IdleH1> h1;
  {
    std::lock_guard lock(mu_);
    for (auto it = h2_.begin(); it != h2_.end();) {
      if (it->reserved == 0) {
        h2.push_back(std::move(it->conn));
        it = h2_.erase(it);
      } else {
        ++it;
      }
    }
    h1.swap(h1_idle_);
  }
  for (auto& c : h2) c->shutdown();
  for (auto& idle : h1) asio::post(idle.conn->strand(), [c = idle.conn] { c->close(); });
}

HttpClientStats HttpClient::stats() const {
  HttpClientStats s;
  s.dials = dials_.load();
  s.tls_handshakes = handshakes_.load();
  s.tls_resumed = resumed_.load();
  std::lock_guard lock(mu_);
  s.h2_connections = h2_.size();
  s.http1_idle = h1_idle_.size();
  return s;
}

void HttpClient::h2_settings(const H2Connection* conn, std::uint32_t max_streams) {
  Woken woken;
  {
    std::lock_guard lock(mu_);
    for (auto& e : h2_) {
      if (e.conn.get() == conn) e.max_streams = max_streams;
    }
    // More room: it goes to those already waiting.
    if (dialing_) grant_locked(*dialing_, woken);
  }
  for (auto& w : woken) w->wake->cancel();
}

asio::any_io_executor HttpClient::next_connection_executor() {
  const auto& all = options_.connection_executors;
  if (all.empty()) return {};
  std::lock_guard lock(mu_);
  return all[++next_executor_ % all.size()];
}

bool HttpClient::may_dial_h2_locked() const noexcept {
  return h2_.size() < options_.max_http2_connections;
}

ContextPtr HttpClient::wake_for_dial_locked() {
  if (!dialing_ || dialing_->running) return nullptr;
  auto first = next_waiter_locked(*dialing_);
  return first ? first->wake : nullptr;
}

void HttpClient::h2_unusable(const H2Connection* conn) {
  ContextPtr wake;
  {
    std::lock_guard lock(mu_);
    std::erase_if(h2_, [conn](const H2Entry& e) { return e.conn.get() == conn; });
    wake = wake_for_dial_locked();
  }
  if (wake) wake->cancel();
}

bool HttpClient::h2_try_retire(const H2Connection* conn) {
  ContextPtr wake;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(h2_.begin(), h2_.end(), [conn](const H2Entry& e) { return e.conn.get() == conn; });
    if (it == h2_.end()) return true;
    if (it->reserved > 0) return false;
    h2_.erase(it);
    wake = wake_for_dial_locked();
  }
  if (wake) wake->cancel();
  return true;
}

}  // namespace zelvan::net
