#pragma once
// The dispatcher log and its request loggers. The dispatcher log writes to standard error at
// info until the tray program sets its threshold. A request logger is a pooled log entry that
// adds the query's `id` and `question` to every line logged through it.

#include <memory>
#include <utility>

#include "common/log.hpp"
#include "dns/message.hpp"

namespace zelvan::dispatcher {

// The process-wide dispatcher log.
Logger& dispatcher_log();

struct RequestLoggerRelease {
  void operator()(LogEntry* entry) const noexcept;
};

// Owns one pooled entry; going out of scope gives it back, so it is released exactly once on
// every path.
using RequestLogger = std::unique_ptr<LogEntry, RequestLoggerRelease>;

// An entry bound to the dispatcher log with `id` and `question` set from the query. The
// question is written out only when a line is logged (the entry keeps the query until then):
// most queries log nothing.
RequestLogger getRequestLogger(std::shared_ptr<const dns::Msg> query);

// Empties both fields (the keys stay), unbinds the entry and puts it back into the pool.
// Called by RequestLogger; call it directly only on a released() pointer.
void releaseRequestLogger(LogEntry* entry) noexcept;

inline void RequestLoggerRelease::operator()(LogEntry* entry) const noexcept {
  releaseRequestLogger(entry);
}

namespace detail {

template <typename... Args>
[[gnu::noinline, gnu::cold]] void debug_request(const std::shared_ptr<const dns::Msg>& query,
                                                fmt::format_string<Args...> f, Args&&... args) {
  getRequestLogger(query)->debugf(f, std::forward<Args>(args)...);
}

}  // namespace detail

// A debug line about the query. Its request logger is made only when debug lines are written:
// this runs for every query, so all but the level test stays out of line.
template <typename... Args>
inline void debugRequest(const std::shared_ptr<const dns::Msg>& query,
                         fmt::format_string<Args...> f, Args&&... args) {
  if (dispatcher_log().enabled(LogLevel::debug)) {
    detail::debug_request(query, f, std::forward<Args>(args)...);
  }
}

}  // namespace zelvan::dispatcher
