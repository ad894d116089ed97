#pragma once
// Several io_contexts, each run by one thread of its own. Work that stays on one context never
// wakes another thread: a UDP query is received, forwarded, answered and its reply sent on the
// thread that read it. One io_context run by several threads hands every completion to
// whichever thread is free, and for a forwarded UDP query the hand-overs cost as much as the
// query itself.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zelvan {

// Whether ctx is a context of an IoPool. Each of those is run by one thread only, so work on it
// never runs concurrently: it needs no strand to keep its handlers apart.
bool runs_on_one_thread(boost::asio::execution_context& ctx);

class IoPool {
 public:
  // main is the caller's and becomes the first context; threads - 1 more are made (threads
  // below 1 count as 1). main must outlive the pool, and only the pool may run it.
  IoPool(boost::asio::io_context& main, int threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The first context: where start-up work and shared background tasks go.
  boost::asio::io_context& main() noexcept { return *contexts_.front(); }
  std::size_t size() const noexcept { return contexts_.size(); }
  // One executor per context, the main one first.
  std::vector<boost::asio::any_io_executor> executors() const;

  // Every context on a thread of its own; each keeps running while it has no work, until stop.
  void start();
  // Runs the main context on the calling thread and the others on threads of their own;
  // returns once every context has stopped.
  void run();
  // Stops every context; their threads end after the handler they are running.
  void stop() noexcept;
  // Waits for the threads that start or run made.
  void join();

 private:
  // Contexts from index first on, each on a new thread that runs it until stop.
  void run_from(std::size_t first);

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> owned_;
  std::vector<boost::asio::io_context*> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace zelvan
