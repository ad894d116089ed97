// CPU cost of one DoH exchange on our side, network aside: packing the query and building its
// URL, the HTTP/2 framing of the request and of the response on a client session configured
// like H2Connection's, reading the body by the length rules (DoHBody) and decoding the reply.
// The server's frames are recorded once from a real nghttp2 server session and replayed, so
// that only client work is timed. TLS, sockets and the coroutine plumbing are not included.
//
// allocs/op counts C++ allocations (operator new); nghttp2 allocates with malloc.
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "dns/message.hpp"
#include "net/base64url.hpp"
#include "zelvan-doh-main/dispatcher/upstream_doh.hpp"

namespace {

using namespace zelvan;
using namespace zelvan::dispatcher;

// The send callback buffers at most this many bytes per flush round. Past it the callback returns
// NGHTTP2_ERR_WOULDBLOCK, so nghttp2 keeps the rest queued and flush calls send again.
constexpr std::size_t kMaxPendingOut = 64 * 1024;
// Number of exchanges recorded once. The exchange benchmark replays them in order and starts a
// fresh client session after the last one.
constexpr int kRecorded = 20000;

dns::Msg make_query() {
  dns::Msg q;
  q.set_question("www.example.com.", dns::TypeA);
  q.set_edns0(1232);
  return q;
}

std::string reply_wire() {
  dns::Msg r;
  r.set_reply(make_query());
  // The reply carries ID 0, like the query it answers. The exchange benchmark puts the query's
  // real ID back on the decoded reply.
  r.header.id = 0;
  r.answer.push_back(dns::new_rr("www.example.com.", dns::TypeA, 300, dns::rdata::A{{192, 0, 2, 1}}));
  r.set_edns0(1232);
  auto wire = dns::pack(r);
  return std::string(wire->begin(), wire->end());
}

// nghttp2_nv holds non-const pointers, so const is cast away. The strings must outlive the call,
// and past the send when the NO_COPY flags are set.
nghttp2_nv nv(std::string_view n, std::string_view v, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), flags};
}

// The client side, as H2Connection drives its session.
struct Client {
  nghttp2_session* session = nullptr;
  // Frames the session writes during one flush. The constructor reserves kMaxPendingOut, so the
  // send callback appends without growing the vector.
  std::vector<std::uint8_t> out;
  // Set only for the length of one exchange; the callbacks skip body handling while it is null.
  DoHBody* body = nullptr;
  net::HttpResponse resp;
  // Set when a frame on a stream ends it, whether that is a HEADERS frame with no body or the last
  // DATA frame.
  bool done = false;

  Client() {
    out.reserve(kMaxPendingOut);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(
        cbs, [](nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* u) -> ssize_t {
          auto* c = static_cast<Client*>(u);
          // Accepts a partial write: with 10 bytes of room left and 30 offered, it takes 10 and
          // returns 10.
          if (c->out.size() >= kMaxPendingOut) return NGHTTP2_ERR_WOULDBLOCK;
          const std::size_t n = std::min(len, kMaxPendingOut - c->out.size());
          c->out.insert(c->out.end(), data, data + n);
          return static_cast<ssize_t>(n);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
                const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* u) -> int {
          auto* c = static_cast<Client*>(u);
          const std::string_view n(reinterpret_cast<const char*>(name), namelen);
          const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
          // A value that from_chars cannot parse leaves the field as it was; resp is reset to {}
          // before each exchange.
          if (n == ":status") {
            std::from_chars(v.data(), v.data() + v.size(), c->resp.status);
          } else if (n == "content-length") {
            std::uint64_t l = 0;
            std::from_chars(v.data(), v.data() + v.size(), l);
            c->resp.content_length = l;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* u) -> int {
          auto* c = static_cast<Client*>(u);
          // Frames on stream 0, such as SETTINGS and WINDOW_UPDATE, and frames arriving outside an
          // exchange do not touch the body.
          if (frame->hd.stream_id == 0 || c->body == nullptr) return 0;
          // nghttp2 calls the header callback for every field before the frame callback, so status
          // and content-length are already set when begin runs.
          if (frame->hd.type == NGHTTP2_HEADERS) c->body->begin(c->resp.status, c->resp.content_length);
          if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            c->resp.body_complete = true;
            c->done = true;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data, std::size_t len,
                void* u) -> int {
          auto* c = static_cast<Client*>(u);
          if (c->body != nullptr) c->body->append({data, len});
          return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Assumes the server allows 100 streams until its own SETTINGS arrive.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
    nghttp2_session_client_new2(&session, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 256 * 1024}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 16 * 1024 * 1024);
  }
  ~Client() { nghttp2_session_del(session); }

  // Repeats send until a round writes nothing or the session has no more to write, because one
  // round stops at kMaxPendingOut. Each round clears out, so bytes holds everything written.
  std::string flush() {
    std::string bytes;
    do {
      out.clear();
      nghttp2_session_send(session);
      bytes.append(out.begin(), out.end());
    } while (!out.empty() && nghttp2_session_want_write(session));
    return bytes;
  }

  // :path is not flagged NO_COPY_VALUE, so nghttp2 copies it at submit and the caller's buffer may
  // be freed afterwards.
  void submit(std::string_view path) {
    const nghttp2_nv headers[] = {
        nv(":method", "GET", NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE),
        nv(":scheme", "https", NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE),
        nv(":authority", "dns.test", NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE),
        nv(":path", path, NGHTTP2_NV_FLAG_NO_COPY_NAME),
        nv("accept", "application/dns-message", NGHTTP2_NV_FLAG_NO_COPY_NAME),
    };
    // With no data provider the request is a HEADERS frame carrying END_STREAM, a plain GET.
    nghttp2_submit_request(session, nullptr, headers, 5, nullptr, nullptr);
  }
};

// A server session that answers every request with the reply; only used to record frames.
struct Server {
  nghttp2_session* session = nullptr;
  std::string body = reply_wire();
  // The decimal size of the body, sent as content-length. It is a member so the pointer in the
  // header array stays valid.
  std::string length = std::to_string(body.size());
  // Bytes of body already handed to the read callback for the stream being answered.
  std::size_t sent = 0;

  Server() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session* s, const nghttp2_frame* frame, void* u) -> int {
          auto* self = static_cast<Server*>(u);
          // Answers only a HEADERS frame that ends its stream, which is a complete GET.
          if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
          // Each stream sends the same body from the start, so the read position is reset for
          // every request.
          self->sent = 0;
          const nghttp2_nv headers[] = {nv(":status", "200"), nv("content-type", "application/dns-message"),
                                        nv("content-length", self->length)};
          nghttp2_data_provider provider{};
          provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                                      std::uint32_t* flags, nghttp2_data_source*, void* u2) -> ssize_t {
            auto* srv = static_cast<Server*>(u2);
            // Copies at most len bytes and flags EOF once the whole body is out. A 60-byte body
            // with len 16384 goes out as one chunk marked EOF.
            const std::size_t n = std::min(len, srv->body.size() - srv->sent);
            std::memcpy(buf, srv->body.data() + srv->sent, n);
            srv->sent += n;
            if (srv->sent == srv->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
          };
          nghttp2_submit_response(s, frame->hd.stream_id, headers, 3, &provider);
          return 0;
        });
    nghttp2_session_server_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~Server() { nghttp2_session_del(session); }

  // Feeds the client's bytes to the server, then collects everything mem_send yields until it
  // returns 0 or an error.
  std::string answer(const std::string& in) {
    nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
    std::string outb;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) break;
      outb.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return outb;
  }
};

// Parsing the server's bytes runs the client callbacks, which fill resp and the current body.
void feed(Client& c, const std::string& bytes) {
  nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The server's bytes for the preface and for each of kRecorded requests, in order.
struct Recording {
  std::string preface;
  std::vector<std::string> answers;
};

// Built on the first call and kept. The recorded answers carry the stream IDs of this sequence (1,
// 3, 5, ...), so a replay must submit the same requests in the same order on a fresh client.
const Recording& recording() {
  static const Recording r = [] {
    Recording rec;
    Client c;
    Server s;
    // The client's preface and SETTINGS go to the server. The server's reply is fed back so the
    // client acknowledges it in its next flush.
    rec.preface = s.answer(c.flush());
    feed(c, rec.preface);
    for (int i = 0; i < kRecorded; ++i) {
      c.submit("/dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB");
      rec.answers.push_back(s.answer(c.flush()));
      feed(c, rec.answers.back());
    }
    return rec;
  }();
  return r;
}

// The dialer always fails; these benchmarks only build URLs and never connect.
std::shared_ptr<upstreamDoH> upstream() {
  return *newDoHUpstream("https://dns.test/dns-query", [](const ContextPtr&)
                             -> boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> {
                           co_return failf("not dialled in this benchmark");
                         }, {});
}

// Packing the query with ID 0 and building the request URL.
void BM_DoHEncodeURL(benchmark::State& state) {
  auto u = upstream();
  const auto query = make_query();
  // Fills the URL builder pool before counting.
  for (int i = 0; i < 100; ++i) {
    auto b = getDoHURLBuilder();
    (void)u->build_url(query, *b);
    releaseDoHURLBuilder(std::move(b));
  }
  const auto before = bench::allocation_count();
  for (auto _ : state) {
    auto b = getDoHURLBuilder();
    // The result is checked only after the builder is released, so the builder goes back to the
    // pool on failure too.
    auto r = u->build_url(query, *b);
    benchmark::DoNotOptimize(b->data());
    releaseDoHURLBuilder(std::move(b));
    if (!r) state.SkipWithError("build_url failed");
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(bench::allocation_count() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DoHEncodeURL);

// The whole client side of one exchange: encode, URL, request frames, response frames, body
// by the length rules, decode, the query's ID on the reply.
void BM_DoHExchangeClientSide(benchmark::State& state) {
  const auto& rec = recording();
  auto u = upstream();
  const auto query = make_query();
  const std::size_t prefix_len = std::string_view("https://dns.test").size();

  auto client = std::make_unique<Client>();
  // The new client's own preface is flushed and dropped, because the server's replies to it are
  // already in rec.preface.
  auto restart = [&] {
    client = std::make_unique<Client>();
    client->flush();
    feed(*client, rec.preface);
  };
  restart();
  int next = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    // After kRecorded exchanges no recorded answer is left for the next stream ID, so a fresh
    // session starts with timing paused.
    if (next == kRecorded) {
      state.PauseTiming();
      restart();
      next = 0;
      state.ResumeTiming();
    }
    // Allocations are counted only around the exchange, so the restart above does not count.
    const auto before = bench::allocation_count();
    auto builder = getDoHURLBuilder();
    (void)u->build_url(query, *builder);
    {
      DoHBody body;
      client->body = &body;
      client->resp = {};
      client->done = false;
      client->submit(std::string_view(*builder).substr(prefix_len));
      // The request bytes are produced and thrown away, because the answer comes from the
      // recording.
      client->out.clear();
      nghttp2_session_send(client->session);
      feed(*client, rec.answers[static_cast<std::size_t>(next++)]);
      // reply() decodes the body by the status and length rules. A failure or a stream that has
      // not ended stops the benchmark.
      auto reply = body.reply(client->resp);
      if (!reply || !client->done) {
        state.SkipWithError("exchange failed");
        break;
      }
      (*reply)->header.id = query.header.id;
      benchmark::DoNotOptimize(reply);
      // Cleared before body goes out of scope, so later callbacks cannot reach it.
      client->body = nullptr;
    }
    releaseDoHURLBuilder(std::move(builder));
    allocs += bench::allocation_count() - before;
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DoHExchangeClientSide);

}  // namespace

BENCHMARK_MAIN();
