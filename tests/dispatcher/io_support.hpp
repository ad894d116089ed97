#pragma once
// Helpers for tests whose body is a coroutine: run it on a strand of a private io_context and
// fail the test when it throws or does not finish in time.

#include <chrono>
#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace zelvan::test {

// Runs body to completion, then stops io: what the body left running (a pool's cleaner) does
// not hold the test up.
inline void run_coro(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [&]() -> boost::asio::awaitable<void> {
        co_await body();
        finished = true;
      },
      [&](std::exception_ptr e) {
        failure = e;
        io.stop();
      });
  io.run_for(limit);
  io.restart();
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(finished) << "the test body did not finish";
}

}  // namespace zelvan::test
