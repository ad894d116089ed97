#pragma once
// The dispatcher log and its request loggers. The dispatcher log writes to standard error at
// info until the tray program sets its threshold. A request logger is a pooled log entry that
// adds the query's `id` and `question` to every line logged through it.

#include <memory>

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

}  // namespace zelvan::dispatcher
