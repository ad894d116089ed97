#include "zelvan-doh-main/dispatcher/utils.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "dispatcher/dns_support.hpp"
#include "dispatcher/io_support.hpp"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::run_coro;

// A stream that keeps every write_some call apart, so a test can see how a frame was split
// into writes, and serves reads from scripted chunks (end of file after the last).
class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;
  explicit ScriptedStream(executor_type ex) : ex_(std::move(ex)) {}
  executor_type get_executor() const { return ex_; }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          std::vector<std::uint8_t> w(asio::buffer_size(bufs));
          asio::buffer_copy(asio::buffer(w), bufs);
          const std::size_t n = w.size();
          writes.push_back(std::move(w));
          complete(std::move(handler), {}, n);
        },
        token, bufs);
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          if (reads.empty()) return complete(std::move(handler), asio::error::eof, 0);
          auto& chunk = reads.front();
          const std::size_t n = asio::buffer_copy(bufs, asio::buffer(chunk));
          chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
          if (chunk.empty()) reads.pop_front();
          complete(std::move(handler), {}, n);
        },
        token, bufs);
  }

  std::vector<std::vector<std::uint8_t>> writes;
  std::deque<std::vector<std::uint8_t>> reads;

 private:
  template <typename Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    auto ex = asio::get_associated_executor(handler, ex_);
    asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type ex_;
};

std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& wire) {
  std::vector<std::uint8_t> out(2 + wire.size());
  out[0] = static_cast<std::uint8_t>(wire.size() >> 8);
  out[1] = static_cast<std::uint8_t>(wire.size());
  std::copy(wire.begin(), wire.end(), out.begin() + 2);
  return out;
}

class FramingTest : public ::testing::Test {
 protected:
  asio::io_context io_;
};

TEST_F(FramingTest, TCPMessagesRoundTripWithTheirPrefixCounted) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io_), b(io_);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  const dns::Msg q1 = test::make_query("one.example.");
  const dns::Msg q2 = test::make_reply_of_size(test::make_query("two.example."), 3000);

  run_coro(io_, [&]() -> asio::awaitable<void> {
    auto w1 = co_await writeMsgToTCP(a, q1, std::chrono::steady_clock::now() + 1s);
    auto w2 = co_await writeMsgToTCP(a, q2);
    EXPECT_TRUE(w1.err.ok()) << w1.err.message();
    EXPECT_EQ(w1.n, test::packed_size(q1) + 2);
    EXPECT_EQ(w2.n, 3002u);

    auto r1 = co_await readMsgFromTCP(b, std::chrono::steady_clock::now() + 1s);
    auto r2 = co_await readMsgFromTCP(b);
    EXPECT_TRUE(r1.err.ok()) << r1.err.message();
    EXPECT_TRUE(r2.err.ok()) << r2.err.message();
    EXPECT_EQ(r1.n, w1.n);
    EXPECT_EQ(r2.n, 3002u);
    if (r1.msg && r2.msg) {
      EXPECT_EQ(*r1.msg, q1);
      EXPECT_EQ(*r2.msg, q2);
    }
  });
}

// Each row: the bytes a peer sends before closing, and what readMsgFromTCP gives.
TEST_F(FramingTest, TCPReadFailures) {
  auto query = dns::pack(test::make_query("example.com."));
  ASSERT_TRUE(query);
  std::vector<std::uint8_t> cut = framed(*query);
  cut.resize(cut.size() - 3);
  std::vector<std::uint8_t> garbage(20, 0xff);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    std::size_t n;
    Error err;  // null: any error but these
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0, Error()},
      {"half a prefix", {0x00}, 1, Error()},
      {"length 5", {0x00, 0x05, 1, 2, 3, 4, 5}, 2, dns::err_short_read},
      {"length 11", {0x00, 0x0b}, 2, dns::err_short_read},
      {"cut message", cut, cut.size(), Error()},
      {"undecodable", framed(garbage), 22, Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(io_.get_executor());
    if (!c.sent.empty()) s.reads.push_back(c.sent);
    run_coro(io_, [&]() -> asio::awaitable<void> {
      auto r = co_await readMsgFromTCP(s);
      EXPECT_EQ(r.msg, nullptr);
      EXPECT_EQ(r.n, c.n);
      EXPECT_FALSE(r.err.ok());
      if (c.err) {
        EXPECT_TRUE(is(r.err, c.err)) << r.err.message();
      }
    });
  }
}

TEST_F(FramingTest, TCPReadStopsAtItsDeadline) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io_), b(io_);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  run_coro(io_, [&]() -> asio::awaitable<void> {
    // Only the prefix arrives: the deadline covers the whole message, not each read.
    const std::uint8_t prefix[] = {0x00, 0x20};
    co_await asio::async_write(a, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
    auto start = std::chrono::steady_clock::now();
    auto r = co_await readMsgFromTCP(b, start + 50ms);
    EXPECT_TRUE(net::is_timeout(r.err)) << r.err.message();
    EXPECT_EQ(r.n, 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  });
}

TEST_F(FramingTest, LongFrameGoesOutAsPrefixWith2046BytesThenTheRest) {
  std::vector<std::uint8_t> data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ScriptedStream s(io_.get_executor());
  run_coro(io_, [&]() -> asio::awaitable<void> {
    auto w = co_await writeRawMsgToTCP(s, data);
    EXPECT_TRUE(w.err.ok());
    EXPECT_EQ(w.n, 3002u);
  });
  ASSERT_EQ(s.writes.size(), 2u);
  ASSERT_EQ(s.writes[0].size(), 2048u);
  ASSERT_EQ(s.writes[1].size(), 954u);
  EXPECT_EQ(s.writes[0][0], 0x0B);
  EXPECT_EQ(s.writes[0][1], 0xB8);
  std::vector<std::uint8_t> payload(s.writes[0].begin() + 2, s.writes[0].end());
  payload.insert(payload.end(), s.writes[1].begin(), s.writes[1].end());
  EXPECT_EQ(payload, data);
}

TEST_F(FramingTest, FrameSizeLimits) {
  struct Case {
    std::size_t size;
    std::size_t writes;
    std::size_t n;
    bool too_big;
  };
  for (const Case c : {Case{12, 1, 14, false}, Case{2046, 1, 2048, false},
                       Case{2047, 2, 2049, false}, Case{65535, 2, 65537, false},
                       Case{65536, 0, 0, true}}) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> data(c.size, 0x5a);
    ScriptedStream s(io_.get_executor());
    run_coro(io_, [&]() -> asio::awaitable<void> {
      auto w = co_await writeRawMsgToTCP(s, data);
      EXPECT_EQ(w.n, c.n);
      EXPECT_EQ(is(w.err, dns::err_payload_too_big), c.too_big) << w.err.message();
      if (!c.too_big) {
        EXPECT_EQ(s.writes.at(0)[0] << 8 | s.writes.at(0)[1], static_cast<int>(c.size));
      }
    });
    EXPECT_EQ(s.writes.size(), c.writes);
  }
}

class UDPFramingTest : public FramingTest {
 protected:
  UDPFramingTest() : a_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
                     b_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    a_.connect(b_.local_endpoint());
    b_.connect(a_.local_endpoint());
  }
  udp::socket a_, b_;
};

TEST_F(UDPFramingTest, LargeMessageGoesOutInOneDatagram) {
  const dns::Msg reply = test::make_reply_of_size(test::make_query("big.example."), 1200);
  run_coro(io_, [&]() -> asio::awaitable<void> {
    auto w = co_await writeMsgToUDP(a_, reply, std::chrono::steady_clock::now() + 1s);
    EXPECT_TRUE(w.err.ok());
    EXPECT_EQ(w.n, 1200u);
    auto r = co_await readMsgFromUDP(b_, std::chrono::steady_clock::now() + 1s);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.n, 1200u);
    if (r.msg) {
      EXPECT_EQ(*r.msg, reply);
    }
  });
}

TEST_F(UDPFramingTest, ShortAndUndecodableDatagramsFail) {
  auto query = dns::pack(test::make_query("example.com."));
  ASSERT_TRUE(query);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::size_t limit;
    Error err;  // null: a decoding error
  };
  const std::vector<Case> cases = {
      {"11 bytes", std::vector<std::uint8_t>(11, 0), kUDPReadLimit, dns::err_short_read},
      {"garbage", std::vector<std::uint8_t>(40, 0xff), kUDPReadLimit, Error()},
#ifndef _WIN32
      // Windows reports a datagram cut by the buffer both at once and through the completion
      // port, and Asio completes the read twice. The product reads into buffers larger than
      // any datagram.
      {"cut by the limit", *query, query->size() - 4, Error()},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a_.send(asio::buffer(c.datagram));
    run_coro(io_, [&]() -> asio::awaitable<void> {
      auto r = co_await readMsgFromUDPWithLimit(b_, c.limit, std::chrono::steady_clock::now() + 1s);
      EXPECT_EQ(r.msg, nullptr);
      EXPECT_EQ(r.n, std::min(c.datagram.size(), c.limit));
      EXPECT_FALSE(r.err.ok());
      if (c.err) {
        EXPECT_TRUE(is(r.err, c.err)) << r.err.message();
      } else {
        EXPECT_FALSE(is(r.err, dns::err_short_read)) << r.err.message();
      }
    });
  }
}

// The tries give nothing where they would wait (a blocking socket, nothing queued) and
// otherwise what the waiting read and write give.
TEST_F(UDPFramingTest, TriesWithoutWaiting) {
  const dns::Msg reply = test::make_reply_of_size(test::make_query("big.example."), 1200);
  b_.non_blocking(true);
  EXPECT_FALSE(tryReadMsgFromUDP(b_)) << "nothing queued";
  EXPECT_FALSE(tryWriteMsgToUDP(a_, reply)) << "a blocking socket";
  EXPECT_FALSE(tryReadMsgFromUDP(b_)) << "the blocking try sent nothing";

  a_.non_blocking(true);
  auto w = tryWriteMsgToUDP(a_, reply);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->err.ok()) << w->err.message();
  EXPECT_EQ(w->n, 1200u);
  b_.non_blocking(false);
  EXPECT_FALSE(tryReadMsgFromUDP(b_)) << "a blocking socket, though a datagram is queued";
  b_.non_blocking(true);
  auto r = tryReadMsgFromUDP(b_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->err.ok()) << r->err.message();
  EXPECT_EQ(r->n, 1200u);
  if (r->msg) {
    EXPECT_EQ(*r->msg, reply);
  }

  for (const auto& [datagram, short_read] :
       {std::pair{std::vector<std::uint8_t>(11, 0), true},
        std::pair{std::vector<std::uint8_t>(40, 0xff), false}}) {
    a_.send(asio::buffer(datagram));
    auto bad = tryReadMsgFromUDP(b_);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->msg, nullptr);
    EXPECT_EQ(bad->n, datagram.size());
    EXPECT_FALSE(bad->err.ok());
    EXPECT_EQ(is(bad->err, dns::err_short_read), short_read) << bad->err.message();
  }
}

TEST_F(UDPFramingTest, ReadStopsAtItsDeadline) {
  run_coro(io_, [&]() -> asio::awaitable<void> {
    auto r = co_await readMsgFromUDP(b_, std::chrono::steady_clock::now() + 30ms);
    EXPECT_TRUE(net::is_timeout(r.err)) << r.err.message();
  });
}

}  // namespace
}  // namespace zelvan::dispatcher
