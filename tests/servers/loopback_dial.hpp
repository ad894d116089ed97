#pragma once
// Test helpers around the client side: a dial-context function to a loopback port that counts
// its calls, and an io_context running on threads of its own for the duration of a test.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/dial.hpp"

namespace zelvan::test {

// Dials 127.0.0.1:port under the caller's context, whatever the request names.
net::DialContextFunc loopback_dial(std::uint16_t port,
                                   std::shared_ptr<std::atomic<int>> dials = nullptr);

class IoThreads {
 public:
  explicit IoThreads(int threads = 2);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Ends the threads; what is still queued stays, and goes with the context.
  void stop();

  boost::asio::io_context& io() noexcept { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs a coroutine on the pool and waits for its result.
  template <typename T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace zelvan::test
