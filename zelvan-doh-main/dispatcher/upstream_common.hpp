#pragma once
// upstreamCommon: the basic upstream of the "udp", "tcp" and "dot" protocols. It sends one
// query over a connection and reads one reply, reusing an idle connection from its pool when
// it has one. The protocols differ only in the dialer, the two framing functions and the
// pool that the upstream's construction puts in.
//
// A reply must answer the query: same ID and same question. On a datagram transport a reply
// that does not (a stale or duplicate datagram left from an earlier exchange on a pooled
// socket) is dropped and reading goes on until the read deadline; on a stream it fails the
// exchange with dns::err_id_mismatch and the connection is closed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "dns/message.hpp"
#include "zelvan-doh-main/dispatcher/conn_pool.hpp"
#include "zelvan-doh-main/dispatcher/upstream.hpp"
#include "zelvan-doh-main/dispatcher/utils.hpp"

namespace zelvan::dispatcher {

// A connection over one Asio stream or socket. The dialer creates the stream on a strand.
template <typename Stream>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(Stream s) : stream(std::move(s)) {}
  boost::asio::any_io_executor executor() override { return stream.get_executor(); }
  void close() noexcept override {
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  Stream stream;
};

using UDPConn = StreamConn<boost::asio::ip::udp::socket>;  // connected to the upstream
using TCPConn = StreamConn<boost::asio::ip::tcp::socket>;
using DoTConn = StreamConn<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

// Time limits of one exchange over a connection.
struct ExchangeTimings {
  std::chrono::steady_clock::duration write = std::chrono::seconds(1);
  std::chrono::steady_clock::duration read = std::chrono::seconds(5);
};

class upstreamCommon final : public Upstream {
 public:
  using DialFunc = std::function<boost::asio::awaitable<Result<ConnPtr>>()>;
  using WriteFunc =
      std::function<boost::asio::awaitable<WriteMsgResult>(Conn&, const dns::Msg&, Deadline)>;
  using ReadFunc = std::function<boost::asio::awaitable<ReadMsgResult>(Conn&, Deadline)>;
  // The same without waiting: nothing when the operation would have to wait.
  using TryWriteFunc = std::function<std::optional<WriteMsgResult>(Conn&, const dns::Msg&)>;
  using TryReadFunc = std::function<std::optional<ReadMsgResult>(Conn&)>;

  // A new connection; bounded in time by the dialer itself.
  DialFunc dialNewConn;
  // The transport's framing on its connection type (udp_write_msg, tcp_read_msg, ...).
  WriteFunc writeMsg;
  ReadFunc readMsg;
  // Optional: tried first, so that a write that goes at once and a reply already queued cost
  // no coroutine frame and no deadline (udp_try_write_msg, udp_try_read_msg).
  TryWriteFunc tryWriteMsg;
  TryReadFunc tryReadMsg;
  // Idle connections to reuse; null: one connection per exchange.
  std::shared_ptr<connPool> cp;
  // Datagram transport: a reply that does not match the query is dropped, not an error.
  bool dropMismatched = false;
  // Dialing never waits (a connected UDP socket): with the writes and reads bounded by the
  // context's deadline, the whole exchange is.
  bool dialNeverWaits = false;
  ExchangeTimings timings;

  // exchange itself, without a coroutine frame of its own.
  boost::asio::awaitable<Result<MsgPtr>> Exchange(ContextPtr ctx, QueryPtr query) override;
  bool endsByContextDeadline() const noexcept override { return dialNeverWaits; }

  // At most two connections per call: a reused one and, when it fails while ctx still runs,
  // one new connection. ctx is only looked at between those steps; network waits are bounded
  // by the dialer and the exchange deadlines, and the writes and reads by ctx's deadline too.
  boost::asio::awaitable<Result<MsgPtr>> exchange(ContextPtr ctx, QueryPtr query);

  // Writes query and reads its reply under the write and read deadlines, on the connection's
  // strand. Leaves conn open unless writing failed; the caller closes it after any failure.
  boost::asio::awaitable<Result<MsgPtr>> exchangeViaConn(const dns::Msg& query, Conn& conn);

 private:
  // exchangeViaConn called from executor here, without a coroutine frame of its own; no wait
  // goes past `until`.
  boost::asio::awaitable<Result<MsgPtr>> via_conn(const boost::asio::any_io_executor& here,
                                                  const dns::Msg& query, Conn& conn,
                                                  Deadline until);
  boost::asio::awaitable<Result<MsgPtr>> exchange_on_strand(const dns::Msg& query, Conn& conn,
                                                            Deadline until);
  // A connection this exchange is done with: idle in the pool, or closed without one.
  void release(ConnPtr conn);
};

// True when ctx has ended; never waits. A null ctx never ends.
bool contextIsDone(const ContextPtr& ctx) noexcept;

// The reply answers query: a response (QR set), same ID, same questions (names compared
// without regard to case).
bool isReplyTo(const dns::Msg& query, const dns::Msg& reply) noexcept;

// The framing of each transport on its connection type, for writeMsg and readMsg.
boost::asio::awaitable<WriteMsgResult> udp_write_msg(Conn& conn, const dns::Msg& m, Deadline d);
boost::asio::awaitable<ReadMsgResult> udp_read_msg(Conn& conn, Deadline d);
std::optional<WriteMsgResult> udp_try_write_msg(Conn& conn, const dns::Msg& m);
std::optional<ReadMsgResult> udp_try_read_msg(Conn& conn);
boost::asio::awaitable<WriteMsgResult> tcp_write_msg(Conn& conn, const dns::Msg& m, Deadline d);
boost::asio::awaitable<ReadMsgResult> tcp_read_msg(Conn& conn, Deadline d);
boost::asio::awaitable<WriteMsgResult> dot_write_msg(Conn& conn, const dns::Msg& m, Deadline d);
boost::asio::awaitable<ReadMsgResult> dot_read_msg(Conn& conn, Deadline d);

}  // namespace zelvan::dispatcher
