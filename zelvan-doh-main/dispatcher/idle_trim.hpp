#pragma once
// Gives back the memory that a busy spell leaves behind, once the listeners have been quiet for
// a while: the idle objects of the pools, then each io thread's free heap memory. While queries
// keep coming it costs one relaxed load per query and a timer per quiet period; once it has
// trimmed, it waits for the next query without any timer.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zelvan::dispatcher {

class IdleTrim : public std::enable_shared_from_this<IdleTrim> {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the listeners stay quiet before memory goes back: the pause between two bursts
  // of lookups (a page and what it loads), not a gap inside one.
  static constexpr std::chrono::milliseconds kQuiet{500};

  struct Actions {
    // Runs once per trim, on the first executor: by default, pool::drain_all.
    std::function<void()> once;
    // Then runs on every executor: by default, release_free_memory.
    std::function<void()> per_thread;
  };

  // A query came in.
  void busy() {
    if (!busy_.load(std::memory_order_relaxed)) mark_busy();
  }

  // threads: the io contexts' executors, at least one; the timer runs on the first. Made with
  // make_shared: the timer's handlers keep it alive.
  IdleTrim(std::vector<boost::asio::any_io_executor> threads, Clock::duration quiet,
           Actions actions = {});

 private:
  void mark_busy();
  void wait();   // on the timer's executor
  void check();  // the timer went off: busy meanwhile, or quiet for a whole period
  void trim();

  std::vector<boost::asio::any_io_executor> threads_;
  const Clock::duration quiet_;
  Actions actions_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> busy_{false};   // a query came since the timer last looked
  std::atomic<bool> armed_{false};  // the timer is set, or about to be
};

}  // namespace zelvan::dispatcher
