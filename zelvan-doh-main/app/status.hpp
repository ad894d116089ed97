#pragma once
// The status task: a record of the program's run-time counters at a fixed interval.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/log.hpp"

namespace zelvan::app {

// The record's text for the given counters.
std::string status_text(std::int64_t heap_objects, std::int64_t tasks);

// Forever: sleep interval, then record at info on log "printStatus: HeapObjects: %d NumGC: %d
// PauseTotalNs: %d, NumGoroutine: %d" with the live heap objects, 0 collections, 0 pause time
// and the running tasks. The first record comes one interval after the start. Ends only when
// its executor is stopped or the coroutine is cancelled.
boost::asio::awaitable<void> printStatus(std::chrono::steady_clock::duration interval, Logger& log);

}  // namespace zelvan::app
