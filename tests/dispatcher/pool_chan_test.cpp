#include "zelvan-doh-main/dispatcher/pool/chan.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace zelvan::dispatcher::pool {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Reply = ResChan::Reply;

Reply reply_with_id(std::uint16_t id) {
  auto m = std::make_shared<dns::Msg>();
  m->header.id = id;
  return m;
}

// Runs body as a coroutine on a fresh io_context until everything on it is done.
template <typename Body>
void run_coro(Body body) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  EXPECT_TRUE(done);
}

TEST(ResChan, RoomForOne) {
  auto q = GetResChan();
  EXPECT_EQ(q->try_receive(), nullptr);
  EXPECT_FALSE(q->try_send(nullptr));
  auto first = reply_with_id(1);
  EXPECT_TRUE(q->try_send(first));
  EXPECT_FALSE(q->try_send(reply_with_id(2)));  // full: dropped, nothing waits
  EXPECT_EQ(q->try_receive(), first);
  EXPECT_EQ(q->try_receive(), nullptr);
  ReleaseResChan(std::move(q));
}

// A reply that arrives after the query was answered must not reach the next query that takes
// the same queue.
TEST(ResChan, ReleaseDrainsALateReply) {
  auto q = GetResChan();
  ResChan* raw = q.get();
  ASSERT_TRUE(q->try_send(reply_with_id(7)));
  ReleaseResChan(std::move(q));

  auto next = GetResChan();
  ASSERT_EQ(next.get(), raw);  // the same queue, reused
  EXPECT_EQ(next->try_receive(), nullptr);
  run_coro([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto r = co_await (next->receive() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);  // nothing to receive: the timer wins
  });
  ReleaseResChan(std::move(next));
}

TEST(ResChan, WaiterGetsAReplySentFromAnotherThread) {
  auto q = GetResChan();
  auto sent = reply_with_id(42);
  Reply got;
  std::thread sender;
  asio::io_context ctx;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { got = co_await q->receive(); },
                 asio::detached);
  // Runs once the coroutine is suspended in its wait; the wait alone keeps ctx.run() going.
  asio::post(ctx, [&] { sender = std::thread([&] { EXPECT_TRUE(q->try_send(sent)); }); });
  ctx.run();
  sender.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(q->try_receive(), nullptr);  // handed over, not kept
  ReleaseResChan(std::move(q));
}

// The dispatcher stops waiting through wake() when its query ends without a reply: the wake
// must end a wait already pending and any later one, yet not hide a reply that came too.
TEST(ResChan, WakeEndsPendingAndLaterWaits) {
  auto q = GetResChan();
  std::vector<Reply> got;
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&] { q->wake(); });  // runs once the receive below waits
    got.push_back(co_await q->receive());
    got.push_back(co_await q->receive());  // still woken: at once, no reply
    auto kept = reply_with_id(9);
    EXPECT_TRUE(q->try_send(kept));
    got.push_back(co_await q->receive());
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], nullptr);
  EXPECT_EQ(got[1], nullptr);
  ASSERT_NE(got[2], nullptr);
  EXPECT_EQ(got[2]->header.id, 9);

  q->wake();
  ReleaseResChan(std::move(q));  // the next user of the queue must wait again
  auto next = GetResChan();
  run_coro([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto r = co_await (next->receive() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
  });
  ReleaseResChan(std::move(next));
}

TEST(ResChan, ReadyReplyCompletesOutsideTheCall) {
  auto q = GetResChan();
  q->try_send(reply_with_id(3));
  asio::io_context ctx;
  bool returned = false;
  Reply got;
  q->async_receive(ctx.get_executor(), [&](boost::system::error_code ec, Reply r) {
    EXPECT_TRUE(returned);
    EXPECT_FALSE(ec);
    got = std::move(r);
  });
  returned = true;
  ctx.run();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->header.id, 3);
  ReleaseResChan(std::move(q));
}

// The dispatcher races the queue against its deadline: the losing wait must give up without
// taking a reply that arrives later.
TEST(ResChan, LosingWaitIsCancelledAndTakesNothing) {
  auto q = GetResChan();
  run_coro([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto r = co_await (q->receive() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
  });
  auto late = reply_with_id(9);
  EXPECT_TRUE(q->try_send(late));
  EXPECT_EQ(q->try_receive(), late);
  ReleaseResChan(std::move(q));
}

TEST(ResChan, WaitEndsWithAbortWhenResetOrDoubled) {
  auto q = GetResChan();
  asio::io_context ctx;
  std::vector<boost::system::error_code> codes;
  auto record = [&](boost::system::error_code ec, Reply r) {
    EXPECT_EQ(r, nullptr);
    codes.push_back(ec);
  };
  q->async_receive(ctx.get_executor(), record);
  q->async_receive(ctx.get_executor(), record);  // only one wait at a time
  ctx.run_one();
  q->reset();
  ctx.restart();
  ctx.run();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0], asio::error::already_started);
  EXPECT_EQ(codes[1], asio::error::operation_aborted);
  EXPECT_TRUE(q->try_send(reply_with_id(1)));  // a reset queue is usable again
  ReleaseResChan(std::move(q));
}

// Pooled queues carry no executor: one serves a second io_context after the first is gone.
TEST(ResChan, ServesOneContextAfterAnother) {
  auto q = GetResChan();
  for (std::uint16_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    Reply got;
    asio::io_context ctx;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { got = co_await q->receive(); },
                   asio::detached);
    asio::post(ctx, [&] { q->try_send(reply_with_id(id)); });
    ctx.run();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->header.id, id);
    ResChan* raw = q.get();
    ReleaseResChan(std::move(q));
    q = GetResChan();
    EXPECT_EQ(q.get(), raw);
  }
  ReleaseResChan(std::move(q));
}

// The dispatcher's pattern under load: several senders race on other threads while the query
// waits on a two-thread io_context; exactly one reply is received per query and the queue goes
// back to the pool each time.
TEST(ResChan, RacingSenders) {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::thread io([&] { ctx.run(); });
  std::thread io2([&] { ctx.run(); });
  for (int i = 0; i < 500; ++i) {
    auto q = GetResChan();
    std::atomic<int> accepted{0};
    std::promise<Reply> got;
    asio::co_spawn(asio::make_strand(ctx),
                   [&]() -> asio::awaitable<void> { got.set_value(co_await q->receive()); },
                   asio::detached);
    std::vector<std::thread> senders;
    for (std::uint16_t s = 0; s < 3; ++s) {
      senders.emplace_back([&, s] {
        if (q->try_send(reply_with_id(s))) accepted.fetch_add(1);
      });
    }
    for (auto& t : senders) t.join();
    Reply r = got.get_future().get();
    ASSERT_NE(r, nullptr);
    EXPECT_LT(r->header.id, 3);
    // One handed to the waiter, at most one more kept; the rest found it full.
    EXPECT_GE(accepted.load(), 1);
    EXPECT_LE(accepted.load(), 2);
    ReleaseResChan(std::move(q));
  }
  work.reset();
  io.join();
  io2.join();
}

}  // namespace
}  // namespace zelvan::dispatcher::pool
