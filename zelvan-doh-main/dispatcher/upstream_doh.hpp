#pragma once
// upstreamDoH: the basic upstream of the protocol "doh". A query goes out as an RFC 8484 GET
// request, "dns=" carrying the packed query with ID 0 in base64url; the body of a 200
// response is the reply, which gets the query's ID back. Every exchange runs under its own
// 10 s deadline, whatever the caller's context does.
//
// Errors, outermost first (the doHTTP causes are kept attached):
//   "invalid url: %w", "invalid url scheme [%s]"            at construction
//   "invalid msg q: %v"                                       the query does not pack
//   "doHTTP: %w" around
//     "interal err: NewRequestWithContext: %w"                the request cannot be made
//     "http request failed: %w"                               dial, TLS, HTTP, the 10 s
//     "bad http status codes %d"
//     "content-length %d is larger than max dns msg size 65535"
//     "content-length %d is smaller than dns header size 12"
//     "unexpected err when read http resp body: %v"
//     "invalid body length: %d"                               no length announced
//     "invalid reply: %v"
//   dns::err_id_mismatch, unwrapped                           the reply's ID is not 0

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "net/dial.hpp"
#include "net/http_client.hpp"
#include "net/tls_client.hpp"
#include "zelvan-doh-main/dispatcher/pool/buf.hpp"
#include "zelvan-doh-main/dispatcher/upstream.hpp"

namespace zelvan::dispatcher {

// The largest DNS message, and what an unannounced body may be at most.
inline constexpr std::size_t kDoHMaxMsgSize = 65535;
inline constexpr std::size_t kDoHHeaderSize = 12;
inline constexpr std::string_view kDoHMediaType = "application/dns-message";

struct DoHOptions {
  // Each exchange's own deadline.
  std::chrono::steady_clock::duration exchange_timeout = std::chrono::seconds(10);
  net::HttpClientOptions http;
};

class upstreamDoH final : public Upstream {
 public:
  // Use newDoHUpstream.
  upstreamDoH(std::string url_prefix, std::shared_ptr<net::HttpClient> client,
              std::chrono::steady_clock::duration exchange_timeout);

  boost::asio::awaitable<Result<MsgPtr>> Exchange(ContextPtr ctx, QueryPtr query) override;

  // GET url under ctx; the body of a 200 response, decoded.
  boost::asio::awaitable<Result<MsgPtr>> doHTTP(const ContextPtr& ctx, std::string_view url);

  // The request URL of a query: the prefix, then the packed query with ID 0 in base64url.
  // Exchange's first half, on its own for tests and benchmarks.
  Result<void> build_url(const dns::Msg& query, std::string& out) const;

  const std::string& url_prefix() const noexcept { return urlPrefix; }
  net::HttpClient& http_client() noexcept { return *client; }

 private:
  // The endpoint URL in canonical form followed by "?dns=" or "&dns=".
  const std::string urlPrefix;
  // Shared by all exchanges; keeps the connections.
  const std::shared_ptr<net::HttpClient> client;
  const std::chrono::steady_clock::duration exchangeTimeout;
};

// url must be an absolute https URL; every connection is dialled with dialContext and secured
// with tlsSettings (the server name is the URL's host), offering HTTP/2 and HTTP/1.1.
Result<std::shared_ptr<upstreamDoH>> newDoHUpstream(std::string_view url,
                                                    net::DialContextFunc dialContext,
                                                    net::TlsSettings tlsSettings,
                                                    DoHOptions options = {});

// The response body of one exchange, read by the length rules straight into a pooled
// buffer: exactly L bytes into an Allocator buffer when the response announces L (12 to
// 65535), otherwise up to 65536 bytes into a read buffer; other lengths and statuses read
// nothing. The buffer goes back to its pool when the body is destroyed.
class DoHBody final : public net::BodySink {
 public:
  DoHBody() = default;
  ~DoHBody();
  DoHBody(const DoHBody&) = delete;
  DoHBody& operator=(const DoHBody&) = delete;

  bool begin(int status, std::optional<std::uint64_t> content_length) override;
  bool append(std::span<const std::uint8_t> data) override;

  // doHTTP's checks on the response whose body this read, in their order, and the decoded
  // reply: "bad http status codes %d", the length rules, "invalid reply: %v".
  Result<MsgPtr> reply(const net::HttpResponse& resp) const;

 private:
  std::span<const std::uint8_t> bytes() const noexcept;

  pool::Buf exact_;  // from the Allocator: the announced length
  std::size_t filled_ = 0;
  std::unique_ptr<std::vector<std::uint8_t>> read_;  // from the read-buffer pool
};

// The URL-builder and read-buffer pools. A builder comes back empty; a read buffer comes back
// with length 0 and keeps its storage.
std::unique_ptr<std::string> getDoHURLBuilder();
void releaseDoHURLBuilder(std::unique_ptr<std::string> builder);
std::unique_ptr<std::vector<std::uint8_t>> getDoHReadBuf();
void releaseDoHReadBuf(std::unique_ptr<std::vector<std::uint8_t>> buf);

}  // namespace zelvan::dispatcher
