#include "zelvan-doh-main/dispatcher/inflight_group.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/context.hpp"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Group = InflightGroup<int>;

// What one caller of Do got.
struct Got {
  std::optional<Group::Outcome> outcome;
  std::string thrown;
};

// A call that waits until gate ends, then gives value (counting how often it ran).
auto gated_call(std::atomic<int>& runs, ContextPtr gate, int value) {
  return [&runs, gate, value]() -> asio::awaitable<int> {
    ++runs;
    co_await gate->wait();
    co_return value;
  };
}

template <typename F>
void spawn_do(asio::io_context& io, Group& g, std::string key, F fn, Got& out) {
  asio::co_spawn(
      asio::make_strand(io),
      [&g, key, fn, &out]() -> asio::awaitable<void> {
        try {
          out.outcome = co_await g.Do(key, fn);
        } catch (const std::exception& e) {
          out.thrown = e.what();
        }
      },
      asio::detached);
}

// Runs io until pred holds (or a generous limit passes).
template <typename Pred>
void run_until(asio::io_context& io, Pred pred) {
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!pred() && std::chrono::steady_clock::now() < limit) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  ASSERT_TRUE(pred()) << "condition not reached";
}

TEST(InflightGroup, CallersOfOneKeyShareOneCallWhileItRuns) {
  asio::io_context io;  // one thread: a waiter that blocked it would stall the gate below
  Group g;
  std::atomic<int> runs{0};
  auto gate = Context::with_cancel(nullptr);

  std::vector<Got> got(3);
  for (auto& out : got) spawn_do(io, g, "k", gated_call(runs, gate, 42), out);
  Got other;
  spawn_do(io, g, "other", gated_call(runs, gate, 7), other);
  run_until(io, [&] { return runs == 2; });
  io.poll();
  EXPECT_EQ(g.size(), 2u);

  // The gate opens from a task on the same (only) thread the waiters are suspended on.
  asio::post(io, [&] { gate->cancel(); });
  run_until(io, [&] { return got[2].outcome && other.outcome; });
  io.restart();
  io.run();

  EXPECT_EQ(runs, 2);
  for (auto& out : got) {
    ASSERT_TRUE(out.outcome);
    EXPECT_EQ(out.outcome->value, 42);
    EXPECT_TRUE(out.outcome->shared);  // the runner too: others got its value
  }
  EXPECT_EQ(other.outcome->value, 7);
  EXPECT_FALSE(other.outcome->shared);
  EXPECT_EQ(g.size(), 0u);

  // The key left with the call: the next caller runs a fresh one.
  auto open = Context::with_cancel(nullptr);
  open->cancel();
  Got later;
  spawn_do(io, g, "k", gated_call(runs, open, 43), later);
  run_until(io, [&] { return later.outcome.has_value(); });
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(later.outcome->value, 43);
  EXPECT_FALSE(later.outcome->shared);
}

TEST(InflightGroup, CallersOnManyThreadsEachGetTheirKeysValue) {
  asio::io_context io;
  Group g;
  std::atomic<int> runs{0};
  constexpr int kCallers = 200;
  constexpr int kKeys = 5;
  std::vector<Got> got(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    const int k = i % kKeys;
    asio::co_spawn(
        asio::make_strand(io),
        [&, i, k]() -> asio::awaitable<void> {
          got[i].outcome = co_await g.Do(std::to_string(k), [&runs, k]() -> asio::awaitable<int> {
            ++runs;
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            co_await t.async_wait(asio::use_awaitable);
            co_return k;
          });
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();

  int unshared = 0;
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(got[i].outcome) << i;
    EXPECT_EQ(got[i].outcome->value, i % kKeys);
    if (!got[i].outcome->shared) ++unshared;
  }
  // Every run either served callers that joined it or served its runner alone.
  EXPECT_LT(runs, kCallers);
  EXPECT_LE(unshared, runs.load());
  EXPECT_EQ(g.size(), 0u);
}

TEST(InflightGroup, AnExceptionOfTheCallReachesEveryCaller) {
  asio::io_context io;
  Group g;
  auto gate = Context::with_cancel(nullptr);
  auto throwing = [gate]() -> asio::awaitable<int> {
    co_await gate->wait();
    throw std::runtime_error("boom");
  };
  Got a, b;
  spawn_do(io, g, "k", throwing, a);
  spawn_do(io, g, "k", throwing, b);
  io.poll();
  gate->cancel();
  io.run_for(100ms);
  EXPECT_EQ(a.thrown, "boom");
  EXPECT_EQ(b.thrown, "boom");
  EXPECT_EQ(g.size(), 0u);
}

// Set when the frame that holds it is destroyed.
struct FrameGone {
  std::shared_ptr<bool> flag;
  ~FrameGone() { *flag = true; }
};

TEST(InflightGroup, WaitersGoWithTheRunnerWhenTheLoopIsDestroyed) {
  Group g;  // outlives the loop, as the upstream outlives the program's io_context
  auto runner_gone = std::make_shared<bool>(false);
  auto waiter_gone = std::make_shared<bool>(false);
  bool waiter_resumed = false;
  {
    asio::io_context io;
    auto never = [&io]() -> asio::awaitable<int> {
      asio::steady_timer t(io, 1h);
      co_await t.async_wait(asio::use_awaitable);
      co_return 1;
    };
    asio::co_spawn(
        io,
        [&, never]() -> asio::awaitable<void> {
          FrameGone guard{runner_gone};
          co_await g.Do("k", never);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, never]() -> asio::awaitable<void> {
          FrameGone guard{waiter_gone};
          co_await g.Do("k", never);
          waiter_resumed = true;
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(g.size(), 1u);
  }
  EXPECT_TRUE(*runner_gone);
  EXPECT_TRUE(*waiter_gone);
  EXPECT_FALSE(waiter_resumed);
  EXPECT_EQ(g.size(), 0u);
}

}  // namespace
}  // namespace zelvan::dispatcher
