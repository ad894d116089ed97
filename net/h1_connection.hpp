#pragma once
// One HTTP/1.1 keep-alive connection over TLS (Boost.Beast), used when the server does not
// select h2. It serves one request at a time, on its strand; between requests it sits in the
// client's idle list, untouched, until a request takes it or the idle time runs out.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "net/h2_connection.hpp"
#include "net/http_client.hpp"

namespace zelvan::net {

// A reused connection that the server had already closed: the request never reached it.
extern const Error err_h1_retry;

class H1Connection : public std::enable_shared_from_this<H1Connection> {
 public:
  using clock = std::chrono::steady_clock;

  H1Connection(Strand strand, std::unique_ptr<TlsStream> stream);
  ~H1Connection();
  H1Connection(const H1Connection&) = delete;
  H1Connection& operator=(const H1Connection&) = delete;

  const Strand& strand() const noexcept { return strand_; }

  // On the strand. reusable tells whether the connection can serve another request.
  boost::asio::awaitable<Result<HttpResponse>> round_trip(ContextPtr ctx, std::string_view authority,
                                                          std::string_view target,
                                                          std::string_view accept, BodySink& sink,
                                                          bool& reusable);

  // While idle (no operation in progress), found without blocking: false when the server has
  // closed its end, or when bytes came after a response that no request asked for (the next
  // request would take them for its own response). Bytes waiting before the first request may
  // be a TLS session ticket and are left to it; a request that then finds the connection gone
  // is retried.
  bool can_take_request();
  // On the strand.
  void close();

 private:
  const Strand strand_;
  const std::unique_ptr<TlsStream> stream_;
  // Bytes read and not parsed yet. Body bytes leave it for chunk_ as they are parsed, but a
  // chunk-size line or a trailer is held whole: the bound stops one that never ends.
  boost::beast::flat_buffer buffer_{128 * 1024};
  std::array<std::uint8_t, 16384> chunk_;
  std::uint64_t request_seq_ = 0;  // which request a late context callback belongs to
  bool in_request_ = false;
  bool used_ = false;  // served a request before: a failure before any reply may be a stale close
};

}  // namespace zelvan::net
