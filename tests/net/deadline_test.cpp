#include "net/deadline.hpp"

#include <array>
#include <functional>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace zelvan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback TCP pair; the test body is a coroutine on a strand.
class DeadlineTest : public ::testing::Test {
 protected:
  DeadlineTest() : strand_(asio::make_strand(io_)), a_(strand_), b_(strand_) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a_.connect(acceptor.local_endpoint());
    acceptor.accept(b_);
  }

  void run(std::function<asio::awaitable<void>()> body) {
    bool finished = false;
    asio::co_spawn(strand_, [&]() -> asio::awaitable<void> {
      co_await body();
      finished = true;
    }, [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io_.run_for(5s);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(io_.stopped()) << "something was left pending";
  }

  asio::awaitable<void> send(std::string text) {
    co_await asio::async_write(b_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket a_, b_;
  std::array<char, 16> buf_{};
};

TEST_F(DeadlineTest, ReadTimesOutAndTheSocketStaysUsable) {
  run([&]() -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    auto [ec, n] = co_await with_timeout(a_.async_read_some(asio::buffer(buf_), asio::deferred), 30ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(ec, errc::timeout);
    EXPECT_EQ(n, 0u);
    Error err = to_error(ec);
    EXPECT_TRUE(is_timeout(err));
    EXPECT_EQ(err.message(), "i/o timeout");

    co_await send("hi");
    auto [ec2, n2] = co_await with_timeout(a_.async_read_some(asio::buffer(buf_), asio::deferred), 5s);
    EXPECT_FALSE(ec2) << ec2.message();
    EXPECT_EQ(std::string(buf_.data(), n2), "hi");
  });
}

TEST_F(DeadlineTest, PeerErrorsPassThrough) {
  run([&]() -> asio::awaitable<void> {
    b_.close();
    auto [ec, n] = co_await with_timeout(a_.async_read_some(asio::buffer(buf_), asio::deferred), 5s);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_FALSE(is_timeout(to_error(ec)));
  });
}

TEST_F(DeadlineTest, ContextEndWinsOverALaterDeadline) {
  struct Case {
    const char* name;
    bool cancel;  // else the context's own 20 ms deadline ends it
    errc code;
    const Error* err;
  };
  const Case cases[] = {
      {"cancelled", true, errc::context_canceled, &context_canceled},
      {"context deadline", false, errc::deadline_exceeded, &deadline_exceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io_.restart();
    run([&]() -> asio::awaitable<void> {
      auto ctx = c.cancel ? Context::with_cancel(Context::background())
                          : Context::with_timeout(Context::background(), 20ms, strand_);
      asio::steady_timer canceller(strand_, 10ms);
      if (c.cancel) canceller.async_wait([ctx](boost::system::error_code ec) {
        if (!ec) ctx->cancel();
      });
      auto [ec, n] =
          co_await with_timeout(a_.async_read_some(asio::buffer(buf_), asio::deferred), 5s, ctx);
      EXPECT_EQ(ec, c.code);
      EXPECT_EQ(to_error(ec), *c.err);  // the very sentinel
    });
  }
}

template <typename T>
Error err_of(const Result<T>& r) {
  return r ? Error() : r.error();
}

// A composed operation as a coroutine giving Result<T>.
asio::awaitable<Result<std::size_t>> read_exactly(tcp::socket& s, std::span<char> out) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(out.data(), out.size()),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(to_error(ec));
  co_return n;
}

TEST_F(DeadlineTest, CoroutineResults) {
  run([&]() -> asio::awaitable<void> {
    std::array<char, 4> four{};
    co_await send("ab");  // half of what is awaited
    auto late = co_await with_timeout(read_exactly(a_, four), 30ms);
    EXPECT_EQ(err_of(late), err_timeout);

    std::array<char, 2> two{};
    co_await send("cd");
    auto ok = co_await with_timeout(read_exactly(a_, two), 5s, Context::with_cancel(nullptr));
    EXPECT_EQ(ok.value_or(0), 2u) << err_of(ok).message();

    b_.close();
    auto closed = co_await with_timeout(read_exactly(a_, two), 5s);
    EXPECT_TRUE(err_of(closed));
    EXPECT_FALSE(is_timeout(err_of(closed)));
  });
}

TEST(NetErrors, CodesMapToTheSentinels) {
  EXPECT_EQ(to_error(errc::timeout), err_timeout);
  EXPECT_EQ(to_error(errc::context_canceled), context_canceled);
  EXPECT_EQ(to_error(errc::deadline_exceeded), deadline_exceeded);
  EXPECT_FALSE(to_error({}));
  auto refused = to_error(asio::error::connection_refused);
  EXPECT_EQ(refused.message(), boost::system::error_code(asio::error::connection_refused).message());
  EXPECT_EQ(boost::system::error_code(errc::timeout).message(), "i/o timeout");
}

}  // namespace
}  // namespace zelvan::net
