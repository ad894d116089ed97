#include "zelvan-doh-main/dispatcher/idle_trim.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kQuiet = 150ms;

// Two io contexts, each run by a thread of its own, and a trimmer over them that counts what it
// does: trims, and which threads released memory.
class IdleTrimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& ctx : contexts_) {
      guards_.emplace_back(ctx.get_executor());
      threads_.emplace_back([&ctx] { ctx.run(); });
    }
    IdleTrim::Actions actions;
    actions.once = [this] { trims_.fetch_add(1); };
    actions.per_thread = [this] {
      std::lock_guard lk(mu_);
      released_on_.insert(std::this_thread::get_id());
    };
    trim_ = std::make_shared<IdleTrim>(
        std::vector<asio::any_io_executor>{contexts_[0].get_executor(),
                                           contexts_[1].get_executor()},
        kQuiet, actions);
  }
  void TearDown() override {
    trim_.reset();
    for (auto& g : guards_) g.reset();
    for (auto& ctx : contexts_) ctx.stop();
    for (auto& t : threads_) t.join();
  }

  // Queries every 10 ms for the given time, the way a listener reports them.
  void busy_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      trim_->busy();
      std::this_thread::sleep_for(10ms);
    }
  }
  bool trims_reach(int n) {
    for (int i = 0; i < 400 && trims_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return trims_.load() >= n;
  }
  // The threads whose per-thread work has run, once there are two or 4 s have passed: that
  // work is posted after the trim.
  std::size_t threads_released() {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lk(mu_);
        if (released_on_.size() >= 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu_);
    return released_on_.size();
  }

  asio::io_context contexts_[2];
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::shared_ptr<IdleTrim> trim_;
  std::atomic<int> trims_{0};
  std::mutex mu_;
  std::set<std::thread::id> released_on_;
};

TEST_F(IdleTrimTest, TrimsOnceAfterABusySpellEndsAndOnEveryThread) {
  std::this_thread::sleep_for(4 * kQuiet);
  EXPECT_EQ(trims_.load(), 0) << "nothing to give back before any query";

  busy_for(6 * kQuiet);
  EXPECT_EQ(trims_.load(), 0) << "no trim while queries keep coming";
  ASSERT_TRUE(trims_reach(1));
  EXPECT_EQ(threads_released(), 2u);

  std::this_thread::sleep_for(4 * kQuiet);
  EXPECT_EQ(trims_.load(), 1) << "quiet after a trim: nothing more to do";
}

TEST_F(IdleTrimTest, TheNextBusySpellGetsItsOwnTrim) {
  busy_for(2 * kQuiet);
  ASSERT_TRUE(trims_reach(1));
  // Queries racing with the trim's look at the timer still arm it again.
  for (int round = 2; round <= 4; ++round) {
    trim_->busy();
    ASSERT_TRUE(trims_reach(round)) << "round " << round;
  }
}

}  // namespace
}  // namespace zelvan::dispatcher
