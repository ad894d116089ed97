#include "net/deadline.hpp"

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/io_pool.hpp"

namespace zelvan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback TCP pair; the test body is a coroutine on a strand. Each test runs on
// a plain io_context and on one that an IoPool runs (one thread), where deadlines without a
// context share the context's queue instead of having timers of their own.
class DeadlineTest : public ::testing::TestWithParam<bool> {
 protected:
  DeadlineTest() : strand_(asio::make_strand(io_)), a_(strand_), b_(strand_) {
    if (GetParam()) pool_.emplace(io_, 1);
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
  std::optional<IoPool> pool_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket a_, b_;
  std::array<char, 16> buf_{};
};

TEST_P(DeadlineTest, ReadTimesOutAndTheSocketStaysUsable) {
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

TEST_P(DeadlineTest, PeerErrorsPassThrough) {
  run([&]() -> asio::awaitable<void> {
    b_.close();
    auto [ec, n] = co_await with_timeout(a_.async_read_some(asio::buffer(buf_), asio::deferred), 5s);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_FALSE(is_timeout(to_error(ec)));
  });
}

TEST_P(DeadlineTest, ContextEndWinsOverALaterDeadline) {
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

TEST_P(DeadlineTest, MixedDeadlinesEachExpireInTurn) {
  // Deadlines that come in no particular order, among them a shorter one after a longer (the
  // queue's timer must move up for it), and a long one that outlives them all and succeeds.
  run([&]() -> asio::awaitable<void> {
    using asio::experimental::awaitable_operators::operator&&;
    const std::array<std::chrono::milliseconds, 3> timeouts = {300ms, 20ms, 40ms};
    std::vector<asio::ip::udp::socket> silent;
    for (std::size_t i = 0; i < timeouts.size(); ++i) {
      silent.emplace_back(strand_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::size_t> order;
    auto expire = [&](std::size_t i) -> asio::awaitable<void> {
      std::array<char, 8> dgram{};
      auto [ec, n] = co_await with_timeout(
          silent[i].async_receive(asio::buffer(dgram), asio::deferred), timeouts[i]);
      EXPECT_EQ(ec, errc::timeout) << i;
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, timeouts[i]) << i;
      if (i != 0) {
        EXPECT_LT(took, timeouts[0]) << i << " waited for the longest deadline";
      }
      order.push_back(i);
    };
    auto outlive = [&]() -> asio::awaitable<void> {
      auto [ec, n] =
          co_await with_timeout(a_.async_read_some(asio::buffer(buf_), asio::deferred), 5s);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(std::string(buf_.data(), n), "hi");
    };
    auto late_send = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(strand_, 330ms);
      co_await pause.async_wait(asio::use_awaitable);
      co_await send("hi");
    };
    co_await (expire(0) && expire(1) && expire(2) && outlive() && late_send());
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 0}));
  });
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

// A coroutine that is busy when its deadline passes: it waits on something that does not
// listen to cancellation, then awaits again.
asio::awaitable<Result<std::size_t>> deaf_then_await(std::chrono::milliseconds deaf) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deaf_timer(ex, deaf);
  co_await deaf_timer.async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  co_await asio::post(ex, asio::use_awaitable);
  co_return 1;
}

TEST_P(DeadlineTest, CoroutineResults) {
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

    // Cancelled between two awaits: Asio throws at the second, which is still the expiry.
    auto busy = co_await with_timeout(deaf_then_await(60ms), 10ms);
    EXPECT_EQ(err_of(busy), err_timeout);
    auto ended = Context::with_cancel(nullptr);
    asio::steady_timer end_soon(co_await asio::this_coro::executor, 10ms);
    end_soon.async_wait([ended](auto) { ended->cancel(); });
    auto busy_ctx = co_await with_timeout(deaf_then_await(60ms), 5s, ended);
    EXPECT_EQ(err_of(busy_ctx), context_canceled);
  });
}

INSTANTIATE_TEST_SUITE_P(Contexts, DeadlineTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneThread" : "Plain";
                         });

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
