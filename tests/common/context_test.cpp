#include "common/context.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace zelvan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

// Generous upper bound for io_context runs: a test that hangs fails instead.
constexpr auto kRunLimit = 5s;

TEST(Context, CancelReachesDescendantsButNotAncestors) {
  auto root = Context::with_cancel(Context::background());
  auto child = Context::with_cancel(root);
  auto grandchild = Context::with_cancel(child);
  auto sibling = Context::with_cancel(root);
  EXPECT_FALSE(child->err());

  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err(), context_canceled);
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  EXPECT_FALSE(root->err());

  root->cancel();
  EXPECT_TRUE(is(sibling->err(), context_canceled));
  EXPECT_FALSE(is(sibling->err(), deadline_exceeded));

  // Born from an ended parent: ended at once, with the parent's error.
  EXPECT_EQ(Context::with_cancel(root)->err(), context_canceled);

  // The root cannot end.
  Context::background()->cancel();
  EXPECT_FALSE(Context::background()->done());
  EXPECT_FALSE(Context::with_cancel(nullptr)->done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  auto ctx = Context::with_timeout(Context::background(), 20ms, io.get_executor());
  ASSERT_TRUE(ctx->deadline());
  std::optional<std::chrono::steady_clock::duration> woke;
  Error err_at_wake;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await ctx->wait();
    woke = std::chrono::steady_clock::now() - start;
    err_at_wake = ctx->err();
  }, asio::detached);
  io.run_for(kRunLimit);

  ASSERT_TRUE(woke);
  EXPECT_GE(*woke, 20ms);
  EXPECT_EQ(err_at_wake, deadline_exceeded);
  ctx->cancel();  // the first end stays
  EXPECT_EQ(ctx->err(), deadline_exceeded);

  auto past = Context::with_deadline(Context::background(),
                                     std::chrono::steady_clock::now() - 1ms, io.get_executor());
  EXPECT_EQ(past->err(), deadline_exceeded);
}

TEST(Context, ChildDeadlineIsTheEarlierOfOwnAndParents) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto parent = Context::with_timeout(Context::background(), 20ms, ex);
  auto capped = Context::with_timeout(parent, 10s, ex);
  auto shorter = Context::with_timeout(parent, 1ms, ex);
  auto inherited = Context::with_cancel(parent);
  EXPECT_EQ(capped->deadline(), parent->deadline());
  EXPECT_EQ(inherited->deadline(), parent->deadline());
  EXPECT_LT(*shorter->deadline(), *parent->deadline());

  // Callbacks run as each context ends, so they record the order of the ends.
  std::vector<std::string> ended;
  auto on_shorter = shorter->on_done([&](const Error&) { ended.push_back("shorter"); });
  auto on_parent = parent->on_done([&](const Error&) { ended.push_back("parent"); });
  auto on_capped = capped->on_done([&](const Error&) { ended.push_back("capped"); });
  io.run_for(kRunLimit);

  EXPECT_TRUE(io.stopped()) << "a timer or waiter was left behind";
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[0], "shorter");  // the parent and its capped child end together, later
  EXPECT_EQ(capped->err(), deadline_exceeded);
  EXPECT_EQ(inherited->err(), deadline_exceeded);
}

// The deadlines of one io_context share a timer: one added later but due earlier must not
// wait for the earlier-added one, and one that leaves (ended, or destroyed) must not hold
// the timer for the others or keep run() from returning.
TEST(Context, DeadlinesOnOneContextEachEndAtTheirOwnTime) {
  asio::io_context io;
  auto ex = io.get_executor();
  const auto start = Context::clock::now();
  auto late = Context::with_timeout(Context::background(), 400ms, ex);
  auto early = Context::with_timeout(Context::background(), 20ms, ex);
  auto cancelled = Context::with_timeout(Context::background(), 5ms, ex);
  std::optional<Context::time_point> early_end;
  auto on_early = early->on_done([&](const Error&) { early_end = Context::clock::now(); });
  cancelled->cancel();
  { auto dropped = Context::with_timeout(Context::background(), 1ms, ex); }
  io.run_for(kRunLimit);

  EXPECT_TRUE(io.stopped()) << "the shared timer was left behind";
  EXPECT_EQ(cancelled->err(), context_canceled);
  EXPECT_EQ(early->err(), deadline_exceeded);
  EXPECT_EQ(late->err(), deadline_exceeded);
  ASSERT_TRUE(early_end);
  EXPECT_LT(*early_end - start, 400ms) << "the earlier deadline waited for the later one";
}

TEST(Context, DeadlinesAddedAndEndedFromManyThreads) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  constexpr int kThreads = 4, kEach = 200;
  struct Made {
    ContextPtr ctx;
    Error expected;
  };
  std::vector<std::vector<Made>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto strand = asio::make_strand(io);
      for (int i = 0; i < kEach; ++i) {
        // A cancelled context's deadline is far off, so that a thread pre-empted between
        // making and cancelling it cannot see the deadline win; the runner's return then also
        // shows that cancelling took the deadline off the timer.
        const auto timeout =
            i % 3 == 0 ? std::chrono::milliseconds(1h) : std::chrono::milliseconds(1 + i % 20);
        auto ctx = Context::with_timeout(Context::background(), timeout, strand);
        if (i % 3 == 0) {
          ctx->cancel();
          made[t].push_back({std::move(ctx), context_canceled});
        } else if (i % 3 == 1) {
          made[t].push_back({std::move(ctx), deadline_exceeded});
        }  // else dropped at once, its deadline still waiting
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto limit = Context::clock::now() + kRunLimit;
  auto all_done = [&] {
    for (auto& v : made) {
      for (auto& m : v) {
        if (!m.ctx->done()) return false;
      }
    }
    return true;
  };
  while (!all_done() && Context::clock::now() < limit) std::this_thread::sleep_for(1ms);
  guard.reset();
  runner.join();  // returns only when no deadline is left waiting
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t k = 0; k < made[t].size(); ++k) {
      EXPECT_EQ(made[t][k].ctx->err(), made[t][k].expected) << "thread " << t << " context " << k;
    }
  }
}

// wait() raced against another operation, both ways round. The loser is cancelled and must
// leave nothing pending behind: io.run_for() returning early (stopped) proves it.
TEST(Context, WaitRacesWithOtherOperations) {
  struct Case {
    const char* name;
    std::chrono::milliseconds cancel_after;
    std::chrono::milliseconds timer;
    std::size_t winner;
  };
  const Case cases[] = {
      {"context ends first", 5ms, 10s, 0},
      {"timer fires first", 10s, 5ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto ctx = Context::with_cancel(Context::background());
    std::optional<std::size_t> winner;
    asio::steady_timer canceller(strand, c.cancel_after);
    canceller.async_wait([&](boost::system::error_code ec) {
      if (!ec) ctx->cancel();
    });
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(strand, c.timer);
      auto r = co_await (ctx->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      winner = r.index();
      canceller.cancel();  // so that the io_context can run out of work
    }, asio::detached);
    io.run_for(kRunLimit);

    EXPECT_TRUE(io.stopped());
    ASSERT_TRUE(winner);
    EXPECT_EQ(*winner, c.winner);
    EXPECT_EQ(ctx->done(), c.winner == 0);
    ctx->cancel();  // a stale waiter would be completed (and crash) here
  }
}

TEST(Context, CancelFromAnotherThreadWakesWaiters) {
  constexpr int kWaiters = 64;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  std::vector<ContextPtr> contexts;
  std::atomic<int> woke{0}, canceled{0}, callbacks{0};
  std::vector<std::optional<DoneCallback<std::function<void(const Error&)>>>> regs(kWaiters);
  auto parent = Context::with_cancel(Context::background());
  for (int i = 0; i < kWaiters; ++i) {
    auto ctx = Context::with_cancel(parent);
    contexts.push_back(ctx);
    regs[i].emplace(ctx, [&](const Error& err) {
      if (is(err, context_canceled)) ++callbacks;
    });
    asio::co_spawn(asio::make_strand(io), [&, ctx]() -> asio::awaitable<void> {
      co_await ctx->wait();
      ++woke;
      if (ctx->err() == context_canceled) ++canceled;
    }, asio::detached);
  }
  // Half of them directly, the rest through their parent, racing each other.
  std::thread other([&] {
    for (int i = 0; i < kWaiters; i += 2) contexts[i]->cancel();
  });
  parent->cancel();
  other.join();
  work.reset();
  for (auto& t : threads) t.join();

  EXPECT_EQ(woke, kWaiters);
  EXPECT_EQ(canceled, kWaiters);
  EXPECT_EQ(callbacks, kWaiters);
}

TEST(Context, DestroyedWithTimerOrWaiterPending) {
  asio::io_context io;
  std::weak_ptr<Context> weak;
  std::optional<boost::system::error_code> wait_result;
  {
    auto timed = Context::with_timeout(Context::background(), 50ms, io.get_executor());
    weak = timed;
    auto plain = Context::with_cancel(Context::background());
    plain->async_wait(
        asio::bind_executor(io, [&](boost::system::error_code ec) { wait_result = ec; }));
  }
  EXPECT_TRUE(weak.expired());
  io.run_for(kRunLimit);
  // The timer was cancelled with its context (the run did not wait 50 ms for it to fire)
  // and the orphaned waiter was told.
  EXPECT_TRUE(io.stopped());
  ASSERT_TRUE(wait_result);
  EXPECT_EQ(*wait_result, asio::error::operation_aborted);
}

TEST(Context, OnDoneRunsOnceUnlessUnregistered) {
  auto ctx = Context::with_cancel(Context::background());
  std::vector<Error> seen;
  int dropped_calls = 0;
  auto kept = ctx->on_done([&](const Error& err) { seen.push_back(err); });
  {
    auto dropped = ctx->on_done([&](const Error&) { ++dropped_calls; });
  }
  // A callback may drop its own registration and end other contexts.
  auto other = Context::with_cancel(Context::background());
  std::optional<DoneCallback<std::function<void(const Error&)>>> self_dropping;
  self_dropping.emplace(ctx, [&](const Error&) {
    other->cancel();
    self_dropping.reset();
  });

  ctx->cancel();
  ctx->cancel();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], context_canceled);
  EXPECT_EQ(dropped_calls, 0);
  EXPECT_FALSE(self_dropping);
  EXPECT_TRUE(other->done());

  // Registered after the end: runs at once.
  bool late = false;
  auto after = ctx->on_done([&](const Error& err) { late = is(err, context_canceled); });
  EXPECT_TRUE(late);
}

TEST(Context, UnregisteringWaitsForARunningCallback) {
  auto ctx = Context::with_cancel(Context::background());
  std::atomic<bool> started{false}, finished{false};
  std::optional<DoneCallback<std::function<void(const Error&)>>> reg;
  reg.emplace(ctx, [&](const Error&) {
    started = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::thread canceller([&] { ctx->cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  canceller.join();
}

}  // namespace
}  // namespace zelvan
