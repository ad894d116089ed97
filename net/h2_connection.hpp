#pragma once
// One HTTP/2 client connection: owns one nghttp2_session and the TLS stream under it. All of
// its state lives on its strand: requests run there (HttpClient co_spawns them), and so do
// the reader, the writer and the watchdog coroutines.
//
// Invariants: a stream is in streams_ exactly while its request waits for a result, and it is
// taken out before that request is woken, so every request completes exactly once. Once
// closed_ is set the connection takes no new streams and every waiting request has failed.

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "net/http_client.hpp"

namespace zelvan::net {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A stream that the server refused or never processed (GOAWAY, REFUSED_STREAM), or a
// connection that closed before the request went out: safe to send again elsewhere.
extern const Error err_h2_retry;

// Completion handler for the client's detached tasks: they return no errors and catch what
// libraries throw, so an exception here is a bug worth a line on stderr.
void report_task_failure(const char* task, std::exception_ptr e) noexcept;
inline auto task_failure_reporter(const char* task) {
  return [task](std::exception_ptr e) {
    if (e) report_task_failure(task, e);
  };
}

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  using clock = std::chrono::steady_clock;

  // stream: a TLS stream whose handshake selected h2; its socket's executor is under strand.
  H2Connection(Strand strand, std::unique_ptr<TlsStream> stream, std::string authority,
               const HttpClientOptions& options, std::weak_ptr<HttpClient> owner);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  const Strand& strand() const noexcept { return strand_; }
  // False once the connection failed, got GOAWAY or is closing: it takes no new streams.
  bool accepting() const noexcept { return accepting_.load(std::memory_order_acquire); }

  // On the strand: sends the preface and our SETTINGS, starts the reader, writer and
  // watchdog, and returns once the server's SETTINGS arrived (or the setup failed).
  // Gives the server's SETTINGS_MAX_CONCURRENT_STREAMS.
  boost::asio::awaitable<Result<std::uint32_t>> start(clock::duration timeout);

  // On the strand: one GET as a new stream.
  boost::asio::awaitable<Result<HttpResponse>> round_trip(ContextPtr ctx, std::string_view target,
                                                          std::string_view accept, BodySink& sink);

  // From any thread: GOAWAY and close once the streams in progress are done.
  void shutdown();

 private:
  struct Stream;
  friend struct H2Callbacks;

  // Queues the request's HEADERS; the stream ID, or nghttp2's error code. Outside round_trip,
  // whose coroutine frame would otherwise keep the header block for the whole exchange.
  std::int32_t submit(std::string_view target, std::string_view accept);

  boost::asio::awaitable<void> reader();
  // Feeds n bytes of in_ to the session; false once the connection has failed or closed.
  bool take_in(std::size_t n);
  // Decrypts into in_ a record already read from the socket; 0 when there is none whole.
  std::size_t read_buffered();
  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> watchdog();

  void wake_writer();
  // Wakes the watchdog if it sleeps past by, when it must look at the connection again. It
  // sleeps at most until the next thing it watches for can happen, so a connection that
  // turns busy and idle with every request seldom needs waking.
  void watch_by(std::chrono::steady_clock::time_point by);
  void send_ping();
  // The connection failed: every waiting request fails with why, and the socket closes.
  void fail_connection(const Error& why);
  void close_socket();
  void cancel_stream(std::int32_t id, const Error& why);
  // Takes the stream out of streams_ and wakes its request.
  void finish(Stream& st);
  void stream_gone();
  void reset_abandoned();

  // nghttp2 callbacks (through the trampolines).
  ssize_t on_send(const std::uint8_t* data, std::size_t len);
  int on_frame_recv(const nghttp2_frame* frame);
  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int on_data_chunk(std::int32_t id, const std::uint8_t* data, std::size_t len);
  int on_stream_close(std::int32_t id, std::uint32_t error_code);
  Stream* find(std::int32_t id);

  const Strand strand_;
  const std::unique_ptr<TlsStream> stream_;
  const std::string authority_;
  const HttpClientOptions options_;
  const std::weak_ptr<HttpClient> owner_;
  nghttp2_session* session_ = nullptr;

  std::unordered_map<std::int32_t, Stream*> streams_;  // requests waiting for their result
  std::vector<std::uint8_t> out_;  // frames nghttp2 produced, not yet written (bounded)
  std::vector<std::int32_t> abandoned_;  // streams whose body the sink stopped reading
  std::array<std::uint8_t, 16384> in_;
  boost::asio::steady_timer write_wake_;
  boost::asio::steady_timer watchdog_wake_;
  boost::asio::steady_timer settings_wake_;

  std::atomic<bool> accepting_{true};
  bool closed_ = false;          // failed or shut: no new streams, socket closed or closing
  bool goaway_ = false;          // the server sent GOAWAY
  bool settings_seen_ = false;   // the server's first SETTINGS arrived
  bool writing_ = false;         // the writer has a write in flight
  Error setup_error_;            // why start() failed, if it did
  clock::time_point last_recv_;  // last time anything arrived
  clock::time_point busy_since_;  // when streams_ last went from empty to non-empty
  clock::time_point idle_since_;  // when streams_ last became empty
  std::optional<clock::time_point> ping_deadline_;  // a PING is unanswered until then
};

}  // namespace zelvan::net
