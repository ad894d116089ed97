#include "zelvan-doh-main/app/status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "zelvan-doh-main/app/heap_objects.hpp"
#include "zelvan-doh-main/app/task_count.hpp"

namespace zelvan::app {
std::string status_text(std::int64_t heap_objects, std::int64_t tasks) {
  // No garbage collector: no collections and no pauses to report.
  return fmt::format("printStatus: HeapObjects: {} NumGC: {} PauseTotalNs: {}, NumGoroutine: {}",
                     heap_objects, 0, 0, tasks);
}

boost::asio::awaitable<void> printStatus(std::chrono::steady_clock::duration interval, Logger& log) {
  namespace asio = boost::asio;
  TaskToken task;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    log.info(status_text(live_heap_objects(), running_tasks()));
  }
}

}  // namespace zelvan::app
