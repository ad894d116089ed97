// The UDP and TCP listeners: StartServer opens them, one task per listener, per TCP
// connection and per query; each query goes to dispatch and its reply back to the client.

#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ostream.h>

#include "common/io_pool.hpp"
#include "net/datagram_batch.hpp"
#include "net/deadline.hpp"
#include "net/udp_socket.hpp"
#include "zelvan-doh-main/dispatcher/dispatcher.hpp"
#include "zelvan-doh-main/dispatcher/idle_trim.hpp"
#include "zelvan-doh-main/dispatcher/logger.hpp"
#include "zelvan-doh-main/dispatcher/utils.hpp"

namespace zelvan::dispatcher {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUDPBufSize = 1480;
// Datagrams taken at most without waiting after each one the reactor reported.
constexpr int kUDPDrainBatch = 32;
// Replies sent at most in one go.
constexpr std::size_t kUDPReplyBatch = 32;
// Receive buffer asked for on a UDP listener (the kernel caps it).
constexpr int kUDPReceiveBuffer = 4 << 20;

// Errors after which accepting or reading goes on, after a pause.
bool is_temporary(const error_code& ec) {
  using boost::system::errc::errc_t;
  for (errc_t e : {errc_t::too_many_files_open, errc_t::too_many_files_open_in_system,
                   errc_t::no_buffer_space, errc_t::not_enough_memory, errc_t::interrupted,
                   errc_t::resource_unavailable_try_again, errc_t::operation_would_block,
                   errc_t::connection_aborted, errc_t::connection_reset, errc_t::timed_out}) {
    if (ec == e) return true;
  }
  return false;
}

// Logs an exception that escaped a task; our tasks report failures as values.
auto log_escape(std::string_view task) {
  return [task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      dispatcher_log().errorf("{}: task threw: {}", task, x.what());
    } catch (...) {
      dispatcher_log().errorf("{}: task threw", task);
    }
  };
}

// The next of list in turn (n counts the turns), or fallback when the list is empty.
const asio::any_io_executor& in_turn(const std::vector<asio::any_io_executor>& list,
                                     std::size_t& n, const asio::any_io_executor& fallback) {
  return list.empty() ? fallback : list[n++ % list.size()];
}

// Whether a UDP listener may wait for its socket to turn readable and then take what is
// queued in batches: at a low rate a datagram then costs one receive, where a receive that
// waits costs an empty batch and an empty try of the next receive besides. Only where one
// thread runs the socket's context (as the dispatcher's do) and the system takes a batch in one
// call: with more threads, one of them could see a datagram arrive between the empty batch and
// the wait, and the wait would miss it.
bool waits_for_readiness(udp::socket& s) {
#ifdef __linux__
  return runs_on_one_thread(asio::query(s.get_executor(), asio::execution::context));
#else
  (void)s;
  return false;
#endif
}

// The queries of one UDP listener in progress, and the wake-up of the listener when it waits
// for one of them to end (cancelling a timer nobody waits on costs a flag test). Used on the
// socket's executor only.
struct UDPInFlight {
  explicit UDPInFlight(const asio::any_io_executor& ex) : wake(ex) {}
  std::size_t n = 0;
  asio::steady_timer wake;
};

// Held by a query task for its whole life: one of the listener's places.
class InFlightSlot {
 public:
  explicit InFlightSlot(std::shared_ptr<UDPInFlight> f) : f_(std::move(f)) { ++f_->n; }
  InFlightSlot(InFlightSlot&& o) noexcept : f_(std::move(o.f_)) {}
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;
  InFlightSlot& operator=(InFlightSlot&&) = delete;
  ~InFlightSlot() {
    if (!f_) return;
    --f_->n;
    f_->wake.cancel();
  }

 private:
  std::shared_ptr<UDPInFlight> f_;
};

struct CancelOnExit {
  ContextPtr ctx;
  ~CancelOnExit() { ctx->cancel(); }
};

// The request's log fields are put together only for a line that is written.
void warn_not_sent(const QueryPtr& query, const udp::endpoint& laddr, const error_code& ec) {
  getRequestLogger(query)->warningf(
      "listenAndServeUDP {}: failed to send reply back, WriteTo err: {}", fmt::streamed(laddr),
      net::to_error(ec));
}

// The replies of one UDP listener. One that fits a slot is packed straight into the batch, so
// that its task ends at once, and the batch is sent once the thread has run the handlers that
// were ready with its first reply: under load one system call carries many, and the client
// woken by the first finds the others queued. A longer reply goes at once, on its own. Used on
// the socket's executor only.
class UDPReplies : public std::enable_shared_from_this<UDPReplies> {
 public:
  UDPReplies(std::shared_ptr<udp::socket> s, udp::endpoint laddr, Clock::duration write)
      : s_(std::move(s)), laddr_(laddr), write_(write), batch_(kUDPReplyBatch, kUDPBufSize) {
    queries_.reserve(kUDPReplyBatch);
  }

  // Packs reply and sends it to `to`; the error when it cannot be packed. query names the
  // request in the warning about a failed send.
  Error send(const dns::Msg& reply, const udp::endpoint& to, QueryPtr query) {
    if (batch_.size() == kUDPReplyBatch) flush();  // the flush on its way sends the rest
    const auto room = batch_.room();
    std::vector<std::uint8_t> spill;
    auto packed = dns::pack(reply, room, spill);
    if (!packed) return packed.error();
    if (packed->data() != room.data()) {
      const auto sent = detail::try_send_datagram(*s_, asio::buffer(spill), &to);
      if (!sent) {
        wait_for_room(std::move(spill), to, std::move(query));
      } else if (const auto& [ec, n] = *sent; ec) {
        warn_not_sent(query, laddr_, ec);
      }
      return Error();
    }
    batch_.commit(packed->size(), to);
    queries_.push_back(std::move(query));
    if (!posted_) {
      posted_ = true;
      asio::post(s_->get_executor(), [self = shared_from_this()] {
        self->posted_ = false;
        self->flush();
      });
    }
    return Error();
  }

 private:
  void flush() {
    while (batch_.sent() < batch_.size()) {
      error_code ec;
      batch_.send(*s_, ec);
      if (!ec) break;
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        for (std::size_t i = batch_.sent(); i < batch_.size(); ++i) {
          const auto reply = batch_.data(i);
          wait_for_room({reply.begin(), reply.end()}, batch_.to(i), std::move(queries_[i]));
        }
        break;
      }
      warn_not_sent(queries_[batch_.sent()], laddr_, ec);
      batch_.skip();
    }
    batch_.clear();
    queries_.clear();
  }

  // The socket's send buffer is full: the reply waits for room, under the write deadline.
  void wait_for_room(std::vector<std::uint8_t> reply, const udp::endpoint& to, QueryPtr query) {
    asio::co_spawn(s_->get_executor(),
                   send_later(s_, laddr_, std::move(reply), to, Clock::now() + write_,
                              std::move(query)),
                   log_escape("listenAndServeUDP"));
  }

  static asio::awaitable<void> send_later(std::shared_ptr<udp::socket> s, udp::endpoint laddr,
                                          std::vector<std::uint8_t> reply, udp::endpoint to,
                                          Clock::time_point deadline, QueryPtr query) {
    const auto bytes = asio::buffer(reply);
    auto [ec, n] = co_await detail::send_datagram(*s, bytes, &to, deadline);
    if (ec) warn_not_sent(query, laddr, ec);
  }

  std::shared_ptr<udp::socket> s_;
  udp::endpoint laddr_;
  Clock::duration write_;
  net::DatagramSendBatch batch_;
  std::vector<QueryPtr> queries_;  // one for each reply in the batch
  bool posted_ = false;            // a flush is on its way
};

// The listener's timer is made before it serves: a pause follows a shortage (of descriptors,
// of memory), which is no time to set up anything new.
asio::awaitable<void> pause_for(asio::steady_timer& t, Clock::duration d) {
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// An async mutex for the writers of one connection, confined to the connection's strand:
// holding it is having the channel's one slot filled.
class WriteLock {
 public:
  explicit WriteLock(const asio::any_io_executor& ex) : slot_(ex, 1) {}
  // Waits until the lock is ours or the deadline passes (net::err_timeout).
  asio::awaitable<Error> lock(Deadline deadline) {
    auto [ec] = co_await net::with_deadline(slot_.async_send(error_code(), asio::deferred),
                                            deadline);
    co_return net::to_error(ec);
  }
  void unlock() { slot_.try_receive([](error_code) {}); }

 private:
  asio::experimental::channel<void(error_code)> slot_;
};

// One TCP connection, shared by its connection task (the only reader) and its query tasks
// (the writers). All of them run on the socket's strand.
struct TCPConn {
  TCPConn(tcp::socket s, ContextPtr c, tcp::endpoint l, tcp::endpoint r)
      : sock(std::move(s)), write_lock(sock.get_executor()), ctx(std::move(c)), laddr(l), raddr(r) {}
  tcp::socket sock;
  // A reply longer than 2046 bytes takes two writes; the lock keeps another reply from
  // landing between them.
  WriteLock write_lock;
  ContextPtr ctx;  // cancelled when the connection ends
  tcp::endpoint laddr, raddr;
};

asio::awaitable<void> serve_tcp_query(const Dispatcher& d, std::shared_ptr<TCPConn> c,
                                      QueryPtr query, ServerTimings t) {
  auto ctx = Context::with_timeout(c->ctx, t.query, co_await asio::this_coro::executor);
  CancelOnExit cancel{ctx};
  debugRequest(query, "listenAndServeTCP {}: new query from {}", fmt::streamed(c->laddr),
               fmt::streamed(c->raddr));
  auto reply = co_await d.dispatch(ctx, query);
  if (!reply) {
    getRequestLogger(query)->warningf("listenAndServeTCP {}: query failed: {}",
                                      fmt::streamed(c->laddr), reply.error());
    co_return;
  }
  const Deadline deadline = Clock::now() + t.write;
  Error err = co_await c->write_lock.lock(deadline);
  if (!err) {
    const WriteMsgResult written = co_await writeMsgToTCP(c->sock, **reply, deadline);
    err = written.err;
    if (err && written.n > 0) {
      // Part of the frame went out: the client would read whatever comes next on this
      // connection as its rest. Only a reply that sent nothing leaves the connection open.
      error_code ignored;
      c->sock.close(ignored);
    }
    c->write_lock.unlock();
  }
  if (err) {
    getRequestLogger(query)->warningf(
        "listenAndServeTCP {}: failed to send reply back, writeMsgToTCP: {}",
        fmt::streamed(c->laddr), err);
  }
}

// Reads queries one after another and serves each on a task of its own, until a read fails:
// the client closed, sent a bad message, or stayed idle past the read deadline.
asio::awaitable<void> serve_tcp_conn(const Dispatcher& d, std::shared_ptr<TCPConn> c,
                                     ServerTimings t) {
  for (;;) {
    auto read = co_await readMsgFromTCP(c->sock, Clock::now() + t.tcpIdle);
    if (read.err) break;
    if (d.idleTrim) d.idleTrim->busy();
    asio::co_spawn(c->sock.get_executor(), serve_tcp_query(d, c, std::move(read.msg), t),
                   log_escape("listenAndServeTCP"));
  }
  c->ctx->cancel();
  error_code ignored;
  c->sock.close(ignored);
}

// Runs on the socket's strand, shared with the listener (which alone reads) and its replies.
// Not tied to the listener: a reply still goes out after it ended.
asio::awaitable<void> serve_udp_query(const Dispatcher& d, std::shared_ptr<UDPReplies> replies,
                                      udp::endpoint laddr, QueryPtr query, udp::endpoint from,
                                      ServerTimings t, InFlightSlot) {
  auto ctx = Context::with_timeout(Context::background(), t.query,
                                   co_await asio::this_coro::executor);
  CancelOnExit cancel{ctx};
  debugRequest(query, "listenAndServeUDP {}: new query from {}", fmt::streamed(laddr),
               fmt::streamed(from));
  // Only its deadline ends ctx before this returns.
  auto reply = co_await d.dispatch_deadline_only(ctx, query);
  if (!reply) {
    getRequestLogger(query)->warningf("listenAndServeUDP {}: query failed: {}",
                                      fmt::streamed(laddr), reply.error());
    co_return;
  }
  if (Error err = replies->send(**reply, from, query)) {
    getRequestLogger(query)->warningf(
        "listenAndServeUDP {}: failed to send reply back, PackBuffer err: {}",
        fmt::streamed(laddr), err);
  }
}

// "host:port", the host an IP address (IPv6 in brackets), a name, or empty for every address.
struct HostPort {
  std::string host;
  unsigned short port = 0;
};

Result<HostPort> split_host_port(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return failf("address {}: missing ']' in address", addr);
    if (end + 1 >= addr.size() || addr[end + 1] != ':') {
      return failf("address {}: missing port in address", addr);
    }
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return failf("address {}: missing port in address", addr);
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return failf("address {}: too many colons in address", addr);
    }
    port = addr.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return failf("address {}: invalid port", addr);
  }
  return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

template <typename Protocol>
asio::awaitable<Result<typename Protocol::endpoint>> resolve(const HostPort& hp) {
  using Endpoint = typename Protocol::endpoint;
  if (hp.host.empty()) co_return Endpoint(asio::ip::address_v6::any(), hp.port);
  error_code ec;
  auto ip = asio::ip::make_address(hp.host, ec);
  if (!ec) co_return Endpoint(ip, hp.port);
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(
      hp.host, std::to_string(hp.port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(Error(rec.message()));
  if (results.empty()) co_return failf("lookup {}: no such host", hp.host);
  co_return results.begin()->endpoint();
}

// Opens a listening socket of either kind on its own strand.
template <typename Socket, typename Endpoint>
Error open_bound(Socket& s, const Endpoint& ep) {
  error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    s.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec && std::is_same_v<Socket, tcp::acceptor>) {
    s.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) s.bind(ep, ec);
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) {
    if (!ec) s.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    error_code ignored;
    s.close(ignored);
    return Error(ec.message());
  }
  return Error();
}

using ErrorQueue = asio::experimental::concurrent_channel<void(error_code, Error)>;

// Closes every listener opened so far when StartServer returns, on its socket's strand.
struct OpenListeners {
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<udp::socket>> sockets;
  ~OpenListeners() {
    for (auto& l : acceptors) {
      asio::post(l->get_executor(), [l] {
        error_code ignored;
        l->close(ignored);
      });
    }
    for (auto& s : sockets) {
      asio::post(s->get_executor(), [s] {
        error_code ignored;
        s->close(ignored);
      });
    }
  }
};

}  // namespace

asio::awaitable<Error> Dispatcher::StartServer() const {
  if (!config || config->Dispatcher.Bind.empty()) co_return Error("no address to bind");
  auto ex = co_await asio::this_coro::executor;
  auto errors = std::make_shared<ErrorQueue>(ex, 1);
  OpenListeners opened;
  std::size_t udp_listeners = 0;

  for (const std::string& bind : config->Dispatcher.Bind) {
    std::vector<std::string_view> parts;
    std::string_view rest = bind;
    for (auto at = rest.find("://"); at != std::string_view::npos; at = rest.find("://")) {
      parts.push_back(rest.substr(0, at));
      rest.remove_prefix(at + 3);
    }
    parts.push_back(rest);
    if (parts.size() != 2) co_return Error::format("invalid bind address: {}", bind);
    const std::string_view proto = parts[0];
    if (proto != "tcp" && proto != "udp") {
      co_return Error::format("invalid bind protocol: {}", proto);
    }
    auto hp = split_host_port(parts[1]);
    if (!hp) co_return hp.error();

    if (proto == "tcp") {
      auto ep = co_await resolve<tcp>(*hp);
      if (!ep) co_return ep.error();
      auto l = std::make_shared<tcp::acceptor>(new_strand(ex));
      if (Error err = open_bound(*l, *ep)) co_return err;
      opened.acceptors.push_back(l);
      error_code ec;
      dispatcher_log().infof("StartServer: tcp server started at {}",
                             fmt::streamed(l->local_endpoint(ec)));
      asio::co_spawn(
          l->get_executor(),
          [this, l, errors]() -> asio::awaitable<void> {
            errors->try_send(error_code(), co_await listenAndServeTCP(*l));
          },
          log_escape("listenAndServeTCP"));
    } else {
      auto ep = co_await resolve<udp>(*hp);
      if (!ep) co_return ep.error();
      // Each UDP listener serves its queries on one context, so that they never change threads.
      auto s = std::make_shared<udp::socket>(new_strand(in_turn(executors, udp_listeners, ex)));
      if (Error err = open_bound(*s, *ep)) co_return err;
      opened.sockets.push_back(s);
      error_code ignored;
      s->non_blocking(true, ignored);  // replies are sent without waiting (UDPReplies)
      // A burst of queries while the io threads are busy waits in the socket instead of being
      // dropped by the kernel; the system may grant less than asked.
      s->set_option(asio::socket_base::receive_buffer_size(kUDPReceiveBuffer), ignored);
      // A client that gave up before its reply came must not end the listener.
      net::ignore_unreachable_peers(*s, ignored);
      error_code ec;
      dispatcher_log().infof("StartServer: udp server started at {}",
                             fmt::streamed(s->local_endpoint(ec)));
      asio::co_spawn(
          s->get_executor(),
          [this, s, errors]() -> asio::awaitable<void> {
            errors->try_send(error_code(), co_await listenAndServeUDP(s));
          },
          log_escape("listenAndServeUDP"));
    }
  }

  auto [ec, err] = co_await errors->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::format("server listener failed and exited: {}", ec.message());
  co_return Error::format("server listener failed and exited: {}", err);
}

asio::awaitable<Error> Dispatcher::listenAndServeTCP(tcp::acceptor& listener) const {
  auto ctx = Context::with_cancel(Context::background());
  CancelOnExit cancel{ctx};
  const ServerTimings t = serverTimings;
  error_code ec;
  const tcp::endpoint laddr = listener.local_endpoint(ec);
  asio::steady_timer pause(listener.get_executor());
  std::size_t accepted = 0;
  for (;;) {
    auto [aec, sock] = co_await listener.async_accept(
        new_strand(in_turn(executors, accepted, listener.get_executor())),
        asio::as_tuple(asio::use_awaitable));
    if (aec) {
      if (is_temporary(aec)) {
        dispatcher_log().warningf("listenAndServeTCP: Accept: temporary err: {}", aec.message());
        co_await pause_for(pause, t.pause);
        continue;
      }
      co_return Error::format("Accept: {}", aec.message());
    }
    const tcp::endpoint raddr = sock.remote_endpoint(ec);
    auto conn = std::make_shared<TCPConn>(std::move(sock), Context::with_cancel(ctx), laddr, raddr);
    auto conn_ex = conn->sock.get_executor();
    asio::co_spawn(conn_ex, serve_tcp_conn(*this, std::move(conn), t),
                   log_escape("listenAndServeTCP"));
  }
}

asio::awaitable<Error> Dispatcher::listenAndServeUDP(std::shared_ptr<udp::socket> socket) const {
  const ServerTimings t = serverTimings;
  error_code ec;
  const udp::endpoint laddr = socket->local_endpoint(ec);
  asio::steady_timer pause(socket->get_executor());
  // One buffer for the datagram the wait below delivers: a decoded message does not point
  // into it.
  std::array<std::uint8_t, kUDPBufSize> buf;
  udp::endpoint from;
  // What is queued is taken a batch at a time, without a trip through the reactor each.
  net::DatagramBatch queued(kUDPDrainBatch, kUDPBufSize);
  const bool wait_then_take = waits_for_readiness(*socket);
  auto inflight = std::make_shared<UDPInFlight>(socket->get_executor());
  auto replies = std::make_shared<UDPReplies>(socket, laddr, t.write);
  auto serve = [&](std::span<const std::uint8_t> datagram, const udp::endpoint& sender) {
    if (datagram.size() < kMinMsgSize) return;
    auto query = std::make_shared<dns::Msg>();
    if (!dns::unpack(datagram, *query)) return;
    if (idleTrim) idleTrim->busy();
    asio::co_spawn(socket->get_executor(),
                   serve_udp_query(*this, replies, laddr, std::move(query), sender, t,
                                   InFlightSlot(inflight)),
                   log_escape("listenAndServeUDP"));
  };
  // The queue was found empty: the next datagram is waited for. Datagrams that came while the
  // listener was at its bound, or before it started, are looked for first.
  bool empty = false;
  for (;;) {
    while (inflight->n >= t.udpInFlight) {
      inflight->wake.expires_at(Clock::time_point::max());
      co_await inflight->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      empty = false;
    }
    error_code rec;
    if (empty && wait_then_take) {
      std::tie(rec) = co_await socket->async_wait(udp::socket::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    } else if (empty) {
      std::size_t n = 0;
      std::tie(rec, n) = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                             asio::as_tuple(asio::use_awaitable));
      if (!rec) serve(std::span<const std::uint8_t>(buf.data(), n), from);
    }
    if (!rec) {
      const std::size_t m = queued.receive(*socket, rec);
      for (std::size_t i = 0; i < m; ++i) serve(queued.data(i), queued.from(i));
      empty = m < kUDPDrainBatch;
      if (rec == asio::error::would_block || rec == asio::error::try_again) rec.clear();
    }
    if (rec) {
      if (is_temporary(rec)) {
        dispatcher_log().warningf("listenAndServeUDP: ReadFrom(): temporary err: {}",
                                  rec.message());
        co_await pause_for(pause, t.pause);
        empty = false;
        continue;
      }
      co_return Error::format("ReadFrom: {}", rec.message());
    }
  }
}

}  // namespace zelvan::dispatcher
