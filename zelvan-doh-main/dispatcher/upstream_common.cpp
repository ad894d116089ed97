#include "zelvan-doh-main/dispatcher/upstream_common.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dns/name.hpp"

namespace zelvan::dispatcher {

namespace asio = boost::asio;

bool contextIsDone(const ContextPtr& ctx) noexcept { return ctx && ctx->done(); }

namespace {

// The context has ended, or its deadline has passed and its own timer, which may run on
// another thread, has yet to end it: its error then, otherwise none.
Error context_over(const ContextPtr& ctx, Deadline until) {
  if (contextIsDone(ctx)) return ctx->err();
  if (until != kNoDeadline && std::chrono::steady_clock::now() >= until) return deadline_exceeded;
  return {};
}

bool same_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // a reply mostly spells the name as the query did
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool isReplyTo(const dns::Msg& query, const dns::Msg& reply) noexcept {
  if (!reply.header.response || reply.header.id != query.header.id) return false;
  // A server need not repeat the question of a query it refuses or cannot parse (unbound's
  // FORMERR to two questions, NOTIMP to an inverse query): such a reply is this query's. A
  // stale answer still has to name its question.
  if (reply.question.empty() && reply.header.rcode != dns::RcodeSuccess) return true;
  if (reply.question.size() != query.question.size()) return false;
  for (std::size_t i = 0; i < query.question.size(); ++i) {
    const auto& q = query.question[i];
    const auto& r = reply.question[i];
    if (q.qtype != r.qtype || q.qclass != r.qclass || !same_name(q.name, r.name)) return false;
  }
  return true;
}

asio::awaitable<Result<MsgPtr>> upstreamCommon::Exchange(ContextPtr ctx, QueryPtr query) {
  return exchange(std::move(ctx), std::move(query));
}

asio::awaitable<Result<MsgPtr>> upstreamCommon::exchange(ContextPtr ctx, QueryPtr q) {
  if (contextIsDone(ctx)) co_return fail(ctx->err());
  const dns::Msg& query = *q;
  const auto here = co_await asio::this_coro::executor;
  // Nobody waits for a reply after the context's deadline.
  const Deadline until = ctx && ctx->deadline() ? *ctx->deadline() : kNoDeadline;

  if (cp) {
    if (ConnPtr conn = cp->get()) {
      auto reply = co_await via_conn(here, query, *conn, until);
      if (reply) {
        cp->put(std::move(conn));
        co_return reply;
      }
      conn->close();
      if (Error over = context_over(ctx, until)) {
        co_return failf("reused connection err: {}, can't retry: {}", reply.error(), over);
      }
      // The idle connection may simply have been closed by the server: one more try on a
      // new connection.
    }
  }

  auto dialed = co_await dialNewConn();
  if (!dialed) {
    co_return fail(Error::wrap(dialed.error(), "failed to dial new conntion: {}", dialed.error()));
  }
  ConnPtr conn = std::move(*dialed);
  if (Error over = context_over(ctx, until)) {
    release(std::move(conn));
    co_return fail(std::move(over));
  }
  auto reply = co_await via_conn(here, query, *conn, until);
  if (!reply) {
    conn->close();
    co_return reply;
  }
  release(std::move(conn));
  co_return reply;
}

asio::awaitable<Result<MsgPtr>> upstreamCommon::exchangeViaConn(const dns::Msg& query, Conn& conn) {
  co_return co_await via_conn(co_await asio::this_coro::executor, query, conn, kNoDeadline);
}

asio::awaitable<Result<MsgPtr>> upstreamCommon::via_conn(const asio::any_io_executor& here,
                                                         const dns::Msg& query, Conn& conn,
                                                         Deadline until) {
  // Deadlines cancel the connection's I/O; that is only safe from the connection's strand.
  auto strand = conn.executor();
  if (strand == here) return exchange_on_strand(query, conn, until);
  return asio::co_spawn(std::move(strand), exchange_on_strand(query, conn, until),
                        asio::use_awaitable);
}

asio::awaitable<Result<MsgPtr>> upstreamCommon::exchange_on_strand(const dns::Msg& query,
                                                                   Conn& conn, Deadline until) {
  std::optional<WriteMsgResult> written;
  if (tryWriteMsg) written = tryWriteMsg(conn, query);
  if (!written) {
    written = co_await writeMsg(
        conn, query, std::min(std::chrono::steady_clock::now() + timings.write, until));
  }
  if (written->err) {
    conn.close();
    co_return fail(Error::wrap(written->err, "failed to write msg: {}", written->err));
  }
  const Deadline read_deadline = std::min(std::chrono::steady_clock::now() + timings.read, until);
  // The reply is a round trip away: a read started now would only find the socket empty, one
  // system call spent for nothing before the wait. Under load, the other work already queued
  // on this thread runs first, and by then the reply has often come.
  const auto here = co_await asio::this_coro::executor;
  co_await asio::post(here, asio::deferred);  // deferred: no frame for the initiation
  // One try at most: after a stale reply the waiting read goes on, through the event loop, so
  // that a flood of them cannot hold this thread until the deadline.
  std::optional<ReadMsgResult> read;
  if (tryReadMsg && std::chrono::steady_clock::now() < read_deadline) read = tryReadMsg(conn);
  for (;; read.reset()) {
    if (!read) read = co_await readMsg(conn, read_deadline);
    if (read->err) co_return fail(Error::wrap(read->err, "failed to read msg: {}", read->err));
    if (isReplyTo(query, *read->msg)) co_return std::move(read->msg);
    if (!dropMismatched) {
      co_return fail(Error::wrap(dns::err_id_mismatch, "failed to read msg: {}", dns::err_id_mismatch));
    }
    // A read finds a datagram already queued without waiting, so the deadline, which cancels
    // only a read that waits, would never end a flood of stale ones.
    if (std::chrono::steady_clock::now() >= read_deadline) {
      co_return fail(Error::wrap(net::err_timeout, "failed to read msg: {}", net::err_timeout));
    }
  }
}

void upstreamCommon::release(ConnPtr conn) {
  if (cp) {
    cp->put(std::move(conn));
  } else {
    conn->close();
  }
}

namespace {

template <typename C>
auto& stream_of(Conn& conn) {
  return static_cast<C&>(conn).stream;
}

}  // namespace

asio::awaitable<WriteMsgResult> udp_write_msg(Conn& conn, const dns::Msg& m, Deadline d) {
  return writeMsgToUDP(stream_of<UDPConn>(conn), m, d);
}
asio::awaitable<ReadMsgResult> udp_read_msg(Conn& conn, Deadline d) {
  return readMsgFromUDP(stream_of<UDPConn>(conn), d);
}
std::optional<WriteMsgResult> udp_try_write_msg(Conn& conn, const dns::Msg& m) {
  return tryWriteMsgToUDP(stream_of<UDPConn>(conn), m);
}
std::optional<ReadMsgResult> udp_try_read_msg(Conn& conn) {
  return tryReadMsgFromUDP(stream_of<UDPConn>(conn));
}
asio::awaitable<WriteMsgResult> tcp_write_msg(Conn& conn, const dns::Msg& m, Deadline d) {
  return writeMsgToTCP(stream_of<TCPConn>(conn), m, d);
}
asio::awaitable<ReadMsgResult> tcp_read_msg(Conn& conn, Deadline d) {
  return readMsgFromTCP(stream_of<TCPConn>(conn), d);
}
asio::awaitable<WriteMsgResult> dot_write_msg(Conn& conn, const dns::Msg& m, Deadline d) {
  return writeMsgToTCP(stream_of<DoTConn>(conn), m, d);
}
asio::awaitable<ReadMsgResult> dot_read_msg(Conn& conn, Deadline d) {
  return readMsgFromTCP(stream_of<DoTConn>(conn), d);
}

}  // namespace zelvan::dispatcher
