#include "zelvan-doh-main/dispatcher/upstream_doh.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "dns/errors.hpp"
#include "net/base64url.hpp"
#include "net/url.hpp"
#include "zelvan-doh-main/dispatcher/pool/free_list.hpp"
#include "zelvan-doh-main/dispatcher/pool/msg_buf.hpp"
#include "zelvan-doh-main/dispatcher/pool/pack_buf.hpp"

namespace zelvan::dispatcher {

namespace asio = boost::asio;

namespace {

// Never destroyed: tasks on other threads may still give objects back while the process exits.
pool::FreeList<std::unique_ptr<std::string>>& url_builders() {
  static auto* const p = new pool::FreeList<std::unique_ptr<std::string>>();
  return *p;
}
pool::FreeList<std::unique_ptr<std::vector<std::uint8_t>>>& read_bufs() {
  static auto* const p = new pool::FreeList<std::unique_ptr<std::vector<std::uint8_t>>>(
      pool::bounds_for_bytes(kDoHMaxMsgSize + 1));
  return *p;
}

}  // namespace

std::unique_ptr<std::string> getDoHURLBuilder() {
  if (auto b = url_builders().take()) return b;
  return std::make_unique<std::string>();
}

void releaseDoHURLBuilder(std::unique_ptr<std::string> builder) {
  // Emptied but its storage kept: the next URL is the same length give or take a few bytes.
  builder->clear();
  url_builders().give(std::move(builder));
}

std::unique_ptr<std::vector<std::uint8_t>> getDoHReadBuf() {
  if (auto b = read_bufs().take()) return b;
  return std::make_unique<std::vector<std::uint8_t>>();
}

void releaseDoHReadBuf(std::unique_ptr<std::vector<std::uint8_t>> buf) {
  buf->clear();
  read_bufs().give(std::move(buf));
}

upstreamDoH::upstreamDoH(std::string url_prefix, std::shared_ptr<net::HttpClient> client,
                         std::chrono::steady_clock::duration exchange_timeout)
    : urlPrefix(std::move(url_prefix)),
      client(std::move(client)),
      exchangeTimeout(exchange_timeout) {}

Result<std::shared_ptr<upstreamDoH>> newDoHUpstream(std::string_view url,
                                                    net::DialContextFunc dialContext,
                                                    net::TlsSettings tlsSettings,
                                                    DoHOptions options) {
  auto parsed = net::parse_url(url);
  if (!parsed) return fail(Error::wrap(parsed.error(), "invalid url: {}", parsed.error()));
  if (parsed->scheme != "https") return failf("invalid url scheme [{}]", parsed->scheme);

  // The canonical text always with its query separator: "...?" gets "dns=", a URL that has
  // parameters keeps them and gets "&dns=".
  parsed->force_query = true;
  std::string prefix = parsed->text();
  prefix += prefix.ends_with('?') ? "dns=" : "&dns=";

  auto tls = net::TlsClient::make(std::move(tlsSettings), {"h2", "http/1.1"});
  if (!tls) return fail(tls.error());
  auto client = net::HttpClient::make(*parsed, std::move(dialContext), std::move(*tls),
                                      options.http);
  if (!client) return fail(client.error());
  return std::make_shared<upstreamDoH>(std::move(prefix), std::move(*client),
                                       options.exchange_timeout);
}

Result<void> upstreamDoH::build_url(const dns::Msg& query, std::string& out) const {
  // Packing the query itself and clearing the two ID octets puts the same bytes on the wire
  // as packing a copy with ID 0, without the copy.
  pool::Buf packbuf = pool::GetPackBuf();
  std::vector<std::uint8_t> spill;
  auto packed = dns::pack(query, packbuf.span(), spill);
  if (!packed) {
    pool::ReleasePackBuf(std::move(packbuf));
    return failf("invalid msg q: {}", packed.error());
  }
  std::span<std::uint8_t> wire(const_cast<std::uint8_t*>(packed->data()), packed->size());
  wire[0] = 0;
  wire[1] = 0;
  out.reserve(urlPrefix.size() + net::base64url_encoded_len(wire.size()));
  out += urlPrefix;
  net::append_base64url(out, wire);
  pool::ReleasePackBuf(std::move(packbuf));
  return {};
}

asio::awaitable<Result<MsgPtr>> upstreamDoH::Exchange(ContextPtr, QueryPtr query) {
  if (!query) co_return failf("invalid msg q: no query");
  // Not derived from the caller's context: a caller that gives up early leaves the request
  // running until it ends or its own time is up.
  auto ctx = Context::with_timeout(Context::background(), exchangeTimeout,
                                   co_await asio::this_coro::executor);
  auto builder = getDoHURLBuilder();
  Result<MsgPtr> reply;
  if (auto built = build_url(*query, *builder); !built) {
    reply = fail(std::move(built.error()));
  } else {
    reply = co_await doHTTP(ctx, *builder);
    if (!reply) {
      reply = fail(Error::wrap(reply.error(), "doHTTP: {}", reply.error()));
    } else if ((*reply)->header.id != 0) {
      reply = fail(dns::err_id_mismatch);
    } else {
      (*reply)->header.id = query->header.id;
    }
  }
  releaseDoHURLBuilder(std::move(builder));
  ctx->cancel();
  co_return reply;
}

asio::awaitable<Result<MsgPtr>> upstreamDoH::doHTTP(const ContextPtr& ctx, std::string_view url) {
  auto target = client->request_target(url);
  if (!ctx) target = failf("net/http: nil Context");
  if (!target) {
    co_return fail(Error::wrap(target.error(), "interal err: NewRequestWithContext: {}",
                               target.error()));
  }
  DoHBody body;
  auto resp = co_await client->get(ctx, *target, kDoHMediaType, body);
  if (!resp) co_return fail(Error::wrap(resp.error(), "http request failed: {}", resp.error()));
  co_return body.reply(*resp);
}

DoHBody::~DoHBody() {
  if (exact_) pool::ReleaseMsgBuf(std::move(exact_));
  if (read_) releaseDoHReadBuf(std::move(read_));
}

bool DoHBody::begin(int status, std::optional<std::uint64_t> length) {
  if (status != 200) return false;
  if (length) {
    if (*length > kDoHMaxMsgSize || *length < kDoHHeaderSize) return false;
    exact_ = pool::GetMsgBuf(static_cast<std::size_t>(*length));
    return true;
  }
  read_ = getDoHReadBuf();
  return true;
}

bool DoHBody::append(std::span<const std::uint8_t> data) {
  if (exact_) {
    const std::size_t n = std::min(data.size(), exact_.size() - filled_);
    std::copy_n(data.data(), n, exact_.data() + filled_);
    filled_ += n;
    return filled_ < exact_.size();  // bytes after the first L are not read
  }
  if (read_) {
    const std::size_t n = std::min(data.size(), kDoHMaxMsgSize + 1 - read_->size());
    read_->insert(read_->end(), data.data(), data.data() + n);
    return read_->size() <= kDoHMaxMsgSize;
  }
  return false;
}

std::span<const std::uint8_t> DoHBody::bytes() const noexcept {
  if (exact_) return {exact_.data(), filled_};
  if (read_) return *read_;
  return {};
}

Result<MsgPtr> DoHBody::reply(const net::HttpResponse& resp) const {
  if (resp.status != 200) return failf("bad http status codes {}", resp.status);
  if (const auto length = resp.content_length) {
    if (*length > kDoHMaxMsgSize) {
      return failf("content-length {} is larger than max dns msg size {}", *length,
                   kDoHMaxMsgSize);
    }
    if (*length < kDoHHeaderSize) {
      return failf("content-length {} is smaller than dns header size {}", *length,
                   kDoHHeaderSize);
    }
    if (!exact_ || filled_ < exact_.size()) {
      const Error why = resp.body_error ? resp.body_error : Error("unexpected EOF");
      return failf("unexpected err when read http resp body: {}", why);
    }
  } else {
    if (resp.body_error) {
      return failf("unexpected err when read http resp body: {}", resp.body_error);
    }
    const std::size_t n = bytes().size();
    if (n < kDoHHeaderSize || n > kDoHMaxMsgSize) return failf("invalid body length: {}", n);
  }
  auto reply = std::make_shared<dns::Msg>();
  if (auto r = dns::unpack(bytes(), *reply); !r) return failf("invalid reply: {}", r.error());
  return reply;
}

}  // namespace zelvan::dispatcher
