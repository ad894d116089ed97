// with_deadline raced against a context: the context's side must complete on the caller's
// executor. Asio's parallel group hands its operations handlers without an executor, and a
// completion posted to "the handler's executor" then went to the system executor, whose own
// thread cancelled the other operations while the io thread used them (a data race that
// ThreadSanitizer reported from every HTTP client test).

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/context.hpp"
#include "net/deadline.hpp"

namespace zelvan::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A deferred operation that ends only when cancelled, noting the thread the cancellation came
// from; it then completes on ex, as an I/O object completes on its own executor.
auto until_cancelled(asio::any_io_executor ex, std::shared_ptr<std::atomic<std::thread::id>> seen) {
  return asio::async_initiate<const asio::deferred_t&, void(boost::system::error_code)>(
      [ex, seen](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        slot.assign([ex, seen, held](asio::cancellation_type) {
          seen->store(std::this_thread::get_id());
          asio::post(ex, [held] {
            if (*held) std::move(**held)(asio::error::operation_aborted);
            held->reset();
          });
        });
      },
      asio::deferred);
}

TEST(DeadlineContext, TheContextsEndIsHandledOnTheCallersThread) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const auto io_thread = runner.get_id();
  auto seen = std::make_shared<std::atomic<std::thread::id>>();
  auto ctx = Context::with_cancel(Context::background());

  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await with_deadline(until_cancelled(io.get_executor(), seen),
                                           std::chrono::steady_clock::now() + 1h, ctx);
        co_return ec;
      },
      asio::use_future);
  // Cancelled from this thread: the context's side of the race is what cancels the operation.
  ctx->cancel();
  EXPECT_TRUE(done.get()) << "the operation was cut short";
  work.reset();
  runner.join();
  EXPECT_EQ(seen->load(), io_thread);
}

}  // namespace
}  // namespace zelvan::net
