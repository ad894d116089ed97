#pragma once
// The HTTP client of one upstream: every connection is dialled through the upstream's
// dial-context function (so it always reaches the upstream's address, whatever host the URL
// names) and secured with the upstream's TLS client, the URL's host as server name. ALPN
// chooses the protocol per connection:
//
// - HTTP/2 (nghttp2): every concurrent request is a stream of one connection. A new
//   connection is dialled only when there is none, it failed, it received GOAWAY, or it has
//   as many streams open as the server allows; requests that come while a connection is
//   being set up wait for it instead of dialling their own.
// - HTTP/1.1 (Beast) when the server does not select h2: one request at a time per
//   connection, idle keep-alive connections reused.
//
// Idle connections are closed after idle_timeout. No proxy is ever consulted. A request
// ends when its context ends (an HTTP/2 stream is reset). A dead HTTP/2 connection is found
// by PING: see HttpClientOptions.
//
// Response bodies are never buffered here: they go piece by piece to the caller's BodySink,
// which decides how much it wants.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "net/dial.hpp"
#include "net/tls_client.hpp"
#include "net/url.hpp"

namespace zelvan::net {

struct HttpClientOptions {
  std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(5);
  // An idle connection (no request in progress) is closed after this long.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  // HTTP/2 liveness: a connection with requests outstanding and nothing received for
  // ping_after_silence, or one on which a request timed out, is sent a PING; without an
  // answer within ping_timeout it is dead and its requests fail at once.
  std::chrono::steady_clock::duration ping_after_silence = std::chrono::seconds(2);
  std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(2);
  // Idle HTTP/1.1 connections kept for reuse.
  std::size_t max_idle_http1 = 8;
  // HTTP/2 connections open to the server at once. A new one is dialled only when every open
  // one is at the server's stream limit, and not beyond this many: then requests wait for a
  // free stream. Without a bound a backlog of requests would open a connection per hundred
  // waiting, each costing a handshake, until the server starts closing them.
  std::size_t max_http2_connections = 4;
  // Requests waiting for a stream or a connection. One more fails at once: a backlog that
  // outgrows what the connections can carry would otherwise grow without end (every waiting
  // request holds memory until its deadline).
  std::size_t max_waiting_requests = 1024;
  // Where new connections are made and run, in turn, starting with the second; empty: on the
  // executor of the request that needs one. Work on another thread is worth its hand-overs
  // only where the requests' own thread runs out: every request and reply crosses over.
  std::vector<boost::asio::any_io_executor> connection_executors = {};
};

// Where a response body goes. Called on the connection's executor while the request is in
// progress, never after get() has returned.
class BodySink {
 public:
  // The headers are in. Returns false to leave the body unread.
  virtual bool begin(int status, std::optional<std::uint64_t> content_length) = 0;
  // The next piece of the body, in order. Returns false when it wants no more: the client
  // then stops reading this body (and resets the stream, or gives up the connection).
  virtual bool append(std::span<const std::uint8_t> data) = 0;

 protected:
  ~BodySink() = default;
};

struct HttpResponse {
  int status = 0;
  std::optional<std::uint64_t> content_length;  // as announced, when announced
  bool body_complete = false;  // the body ended while the sink still wanted more
  Error body_error;            // reading the body failed after the headers (short, reset, lost)
  bool http2 = false;          // the protocol that carried it
};

// Texts of the client's own failures.
extern const Error err_h2_conn_dead;     // no answer to PING in time
extern const Error err_h2_goaway;        // the server sent GOAWAY before answering the stream
extern const Error err_server_closed;    // the server closed the connection
extern const Error err_tls_handshake_timeout;
extern const Error err_too_many_waiting;   // max_waiting_requests already wait for a stream
extern const Error err_h2_no_stream;       // new connections came and went without a stream

struct HttpClientStats {
  std::uint64_t dials = 0;           // dial-context calls
  std::uint64_t tls_handshakes = 0;  // completed handshakes
  std::uint64_t tls_resumed = 0;     // of which resumed a cached session
  std::uint64_t h2_connections = 0;  // HTTP/2 connections open now
  std::uint64_t http1_idle = 0;      // HTTP/1.1 connections idle now
};

class H2Connection;
class H1Connection;
// A connection's strand: the one its first request ran on when that was a strand, so that
// requests from there need no change of strands.
using Strand = boost::asio::any_io_executor;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // origin: the URL whose scheme, host and port every request goes to (its path and query
  // are not used); the TLS server name is its host.
  static Result<std::shared_ptr<HttpClient>> make(const Url& origin, DialContextFunc dial,
                                                  std::shared_ptr<TlsClient> tls,
                                                  HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The request target (path and query) of an absolute URL of this client's origin.
  Result<std::string_view> request_target(std::string_view url) const;

  // GET target with the one header "Accept: accept". Fails when no response headers came
  // (dial, TLS, connection, protocol errors, the end of ctx); a failure while reading the
  // body is the response's body_error.
  boost::asio::awaitable<Result<HttpResponse>> get(ContextPtr ctx, std::string_view target,
                                                   std::string_view accept, BodySink& sink);

  // Closes every connection that is not in use now (HTTP/2 ones finish their streams).
  void close_idle_connections();

  HttpClientStats stats() const;
  const HttpClientOptions& options() const noexcept { return options_; }

 private:
  struct Dial;
  struct Waiter;
  struct H2Entry;
  struct IdleH1 {
    std::shared_ptr<H1Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  struct Lease;  // what a request got from the pool: one of the two connections
  using Woken = std::vector<std::shared_ptr<Waiter>>;  // requests to wake once mu_ is released

  HttpClient(const Url& origin, DialContextFunc dial, std::shared_ptr<TlsClient> tls,
             HttpClientOptions options);

  boost::asio::awaitable<Result<Lease>> acquire(const ContextPtr& ctx);
  boost::asio::awaitable<void> run_dial(std::shared_ptr<Dial> d);
  // Opens TLS and the HTTP session on a dialled socket. A new HTTP/2 connection's streams go
  // to d's waiting requests as it joins the pool, under the same lock, so that no request
  // arriving meanwhile takes them; those requests are returned for the caller to wake.
  boost::asio::awaitable<Result<Woken>> set_up(boost::asio::ip::tcp::socket socket,
                                               std::shared_ptr<Dial> d, Strand strand);
  void release_h2(const std::shared_ptr<H2Connection>& conn);
  // Gives up conn's stream slot: to the longest-waiting request, which is returned for the
  // caller to wake without the lock, or back to the connection. The caller holds mu_.
  std::shared_ptr<Waiter> release_h2_locked(const H2Connection* conn);
  // Hands free stream slots to waiting requests, oldest first, and moves them to woken.
  void grant_locked(Dial& d, Woken& woken);
  // Takes the longest-waiting request of d, if any, and gives it a slot of conn, already
  // reserved. The caller holds mu_ and wakes the request without it.
  static std::shared_ptr<Waiter> hand_slot_locked(Dial& d,
                                                  const std::shared_ptr<H2Connection>& conn);
  // Takes the longest-waiting request of d whose context has not ended, or null. The caller
  // holds mu_.
  static std::shared_ptr<Waiter> next_waiter_locked(Dial& d);
  // Drops the longest-waiting requests of d whose own context has ended: each is woken by that
  // and leaves by itself, but until it has run again it must neither take a free stream nor
  // count against max_waiting_requests. The caller holds mu_.
  static void drop_ended_locked(Dial& d);
  void release_h1(std::shared_ptr<H1Connection> conn, bool reusable);
  // Keeps conn in the idle list until a request takes it or it has been idle too long.
  void park_h1(std::shared_ptr<H1Connection> conn);
  // Closes idle HTTP/1.1 connections as they expire; runs while there are any.
  static boost::asio::awaitable<void> h1_janitor(std::weak_ptr<HttpClient> client);

  // Called by H2Connection, on its strand.
  friend class H2Connection;
  void h2_settings(const H2Connection* conn, std::uint32_t max_streams);
  void h2_unusable(const H2Connection* conn);
  bool h2_try_retire(const H2Connection* conn);
  // After a connection left: the first request waiting without a dial, woken by the caller
  // (without the lock) so that it dials again. The caller holds mu_.
  ContextPtr wake_for_dial_locked();
  // Fewer HTTP/2 connections than the bound. The caller holds mu_.
  bool may_dial_h2_locked() const noexcept;
  // The executor for the next connection, or null for the caller's own.
  boost::asio::any_io_executor next_connection_executor();

  const std::string authority_;  // host[:port] as the URL writes it
  const std::string server_name_;
  const std::string origin_;  // "https://" authority
  const DialContextFunc dial_;
  const std::shared_ptr<TlsClient> tls_;
  const HttpClientOptions options_;

  // Everything below is guarded by mu_, which is never held across I/O.
  mutable std::mutex mu_;
  std::vector<H2Entry> h2_;  // HTTP/2 connections that take new streams
  std::vector<IdleH1> h1_idle_;    // most recently used last
  bool janitor_running_ = false;
  // The requests waiting for a stream, and the dial made for them unless the connections are
  // at max_http2_connections (its `running` is false then).
  std::shared_ptr<Dial> dialing_;
  bool h1_only_ = false;           // the last handshake chose HTTP/1.1
  bool closed_ = false;

  std::size_t next_executor_ = 0;  // turns through options_.connection_executors
  std::atomic<std::uint64_t> dials_{0};
  std::atomic<std::uint64_t> handshakes_{0};
  std::atomic<std::uint64_t> resumed_{0};
};

}  // namespace zelvan::net
