#include "zelvan-doh-main/dispatcher/logger.hpp"

#include <utility>

#include "zelvan-doh-main/dispatcher/pool/free_list.hpp"

namespace zelvan::dispatcher {
namespace {

constexpr std::string_view kIdKey = "id";
constexpr std::string_view kQuestionKey = "question";

// A question text longer than this is not kept in a pooled entry, so that one odd query does
// not pin a large string in the pool.
constexpr std::size_t kMaxKeptQuestion = 1024;

// Never destroyed: query tasks on other threads may still log or give entries back while the
// process exits.
pool::FreeList<std::unique_ptr<LogEntry>>& request_logger_pool() {
  static auto* const p = new pool::FreeList<std::unique_ptr<LogEntry>>(
      pool::bounds_for_bytes(sizeof(LogEntry) + 128));
  return *p;
}

}  // namespace

Logger& dispatcher_log() {
  static auto* const log = new Logger(stderr_sink(), LogLevel::info);
  return *log;
}

RequestLogger getRequestLogger(std::shared_ptr<const dns::Msg> query) {
  auto entry = request_logger_pool().take();
  if (!entry) {
    // A new entry already has both keys, with empty values, and is bound to no logger.
    entry = std::make_unique<LogEntry>();
    entry->set(kIdKey, std::string_view());
    entry->set(kQuestionKey, std::string_view());
  }
  entry->bind(&dispatcher_log());
  entry->set(kIdKey, query->header.id);
  entry->set_deferred(kQuestionKey, std::move(query), [](std::string& text, const void* q) {
    dns::append_question_text(text, *static_cast<const dns::Msg*>(q));
  });
  return RequestLogger(entry.release());
}

void releaseRequestLogger(LogEntry* entry) noexcept {
  if (entry == nullptr) return;
  std::unique_ptr<LogEntry> owned(entry);
  if (owned->value_of(kQuestionKey).capacity() > kMaxKeptQuestion) return;
  owned->clear_values();
  owned->unbind();
  request_logger_pool().give(std::move(owned));
}

}  // namespace zelvan::dispatcher
