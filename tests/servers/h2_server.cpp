#include "h2_server.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <array>
#include <cstring>
#include <future>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zelvan::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned int inlen, void*) {
  unsigned char* o = nullptr;
  if (nghttp2_select_next_protocol(&o, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_NOACK;
  *out = o;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct H2TestServer::Conn : std::enable_shared_from_this<Conn> {
  struct Stream {
    HttpRequestSeen seen;
    std::string body;
    std::size_t sent = 0;
  };

  H2TestServer* server;
  asio::ssl::stream<tcp::socket> stream;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Stream> streams;
  int number;
  int frames_written = 0;
  bool writing = false;
  bool closed = false;

  Conn(H2TestServer* s, tcp::socket sock, int n)
      : server(s), stream(std::move(sock), s->tls_), number(n) {}
  ~Conn() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  static Conn* self(void* p) { return static_cast<Conn*>(p); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* c = self(user);
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& seen = it->second.seen;
    if (n == ":method") seen.method = v;
    else if (n == ":path") seen.target = v;
    else if (n == ":authority") seen.authority = v;
    else if (!n.starts_with(':')) seen.headers.emplace(n, v);
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = self(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->streams[frame->hd.stream_id].seen.connection = c->number;
      const int open = static_cast<int>(c->streams.size());
      int prev = c->server->max_open_.load();
      while (open > prev && !c->server->max_open_.compare_exchange_weak(prev, open)) {
      }
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = self(user);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      c->on_request(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    self(user)->streams.erase(id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* c = self(user);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& st = it->second;
    const std::size_t n = std::min(len, st.body.size() - st.sent);
    std::memcpy(buf, st.body.data() + st.sent, n);
    st.sent += n;
    if (st.sent == st.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void on_request(std::int32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    {
      std::lock_guard lock(server->mu_);
      server->requests_.push_back(it->second.seen);
    }
    H2Reply reply = server->handler_(it->second.seen);
    if (reply.delay.count() > 0) {
      auto timer = std::make_shared<asio::steady_timer>(server->io_, reply.delay);
      timer->async_wait([self = shared_from_this(), timer, id, reply](auto) mutable {
        self->respond(id, std::move(reply));
        self->flush();
      });
      return;
    }
    respond(id, std::move(reply));
  }

  void respond(std::int32_t id, H2Reply reply) {
    auto it = streams.find(id);
    if (it == streams.end() || closed) return;
    if (reply.reset) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    it->second.body = std::move(reply.body);
    const std::string status = std::to_string(reply.status);
    const std::string length = std::to_string(it->second.body.size());
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string_view n, std::string_view v) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    add("content-type", "application/dns-message");
    if (reply.announce_length) add("content-length", length);
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    nghttp2_submit_response(session, id, nva.data(), nva.size(),
                            it->second.body.empty() && reply.status == 204 ? nullptr : &provider);
  }

  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    const int rv = nghttp2_session_server_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server->options_.max_concurrent_streams}};
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 1) == 0;
  }

  // Writes whatever the session has to send; one writer at a time.
  void flush() {
    if (writing || closed) return;
    writing = true;
    asio::co_spawn(server->io_, write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Conn> c) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c->session, &data);
      if (n <= 0 || c->closed) break;
      std::string copy(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      const int every = c->server->options_.key_update_every;
      if (every > 0 && ++c->frames_written % every == 0) {
        SSL_key_update(c->stream.native_handle(), SSL_KEY_UPDATE_REQUESTED);
      }
      if (auto [ec, w] = co_await asio::async_write(c->stream, asio::buffer(copy), tok); ec) {
        c->close();
        break;
      }
      if (c->server->options_.close_after_settings) {
        c->close();
        break;
      }
    }
    c->writing = false;
  }

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  static asio::awaitable<void> run(std::shared_ptr<Conn> c) {
    if (auto [ec] = co_await c->stream.async_handshake(asio::ssl::stream_base::server, tok); ec) {
      co_return;
    }
    if (!c->init()) co_return;
    c->server->conns_.insert(c);
    c->flush();
    std::array<std::uint8_t, 16384> buf;
    while (!c->closed) {
      auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(buf), tok);
      if (ec) break;
      if (nghttp2_session_mem_recv(c->session, buf.data(), n) < 0) break;
      c->flush();
    }
    c->close();
    c->server->conns_.erase(c);
  }
};

Result<std::unique_ptr<H2TestServer>> H2TestServer::start(const TestPki& pki, H2Handler handler,
                                                          H2ServerOptions options) {
  std::unique_ptr<H2TestServer> s(new H2TestServer());
  s->handler_ = std::move(handler);
  s->options_ = options;
  boost::system::error_code ec;
  s->tls_.use_certificate_chain_file(pki.server_cert.string(), ec);
  if (!ec) s->tls_.use_private_key_file(pki.server_key.string(), asio::ssl::context::pem, ec);
  if (ec) return failf("h2 test server: certificate: {}", ec.message());
  SSL_CTX_set_alpn_select_cb(s->tls_.native_handle(), select_h2, nullptr);

  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s->acceptor_.open(ep.protocol(), ec);
  if (!ec) s->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor_.bind(ep, ec);
  if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("h2 test server: listen: {}", ec.message());
  s->port_ = s->acceptor_.local_endpoint().port();
  asio::co_spawn(s->io_, s->accept_loop(), asio::detached);
  s->thread_ = std::thread([srv = s.get()] { srv->io_.run(); });
  return s;
}

H2TestServer::~H2TestServer() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
  conns_.clear();
}

std::vector<HttpRequestSeen> H2TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void H2TestServer::forget_requests() {
  std::lock_guard lock(mu_);
  requests_ = {};
}

void H2TestServer::submit_on_every_connection(const std::function<void(nghttp2_session*)>& submit) {
  std::promise<void> done;
  asio::post(io_, [this, &done, &submit] {
    for (const auto& c : conns_) {
      submit(c->session);
      c->flush();
    }
    done.set_value();
  });
  done.get_future().wait();
}

void H2TestServer::goaway_all() {
  submit_on_every_connection([](nghttp2_session* s) {
    nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  });
}

void H2TestServer::set_max_streams_all(std::uint32_t max_streams) {
  submit_on_every_connection([max_streams](nghttp2_session* s) {
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams}};
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, iv, 1);
  });
}

asio::awaitable<void> H2TestServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(tok);
    if (ec) co_return;
    const int number = ++accepted_;
    asio::co_spawn(io_, Conn::run(std::make_shared<Conn>(this, std::move(socket), number)),
                   asio::detached);
  }
}

}  // namespace zelvan::test
