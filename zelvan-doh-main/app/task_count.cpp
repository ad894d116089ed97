#include "zelvan-doh-main/app/task_count.hpp"

#include <atomic>

namespace zelvan::app {
namespace {

std::atomic<std::int64_t> running{0};

}  // namespace

std::int64_t running_tasks() noexcept { return running.load(std::memory_order_relaxed); }
TaskToken::TaskToken() noexcept { running.fetch_add(1, std::memory_order_relaxed); }
TaskToken::~TaskToken() { running.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace zelvan::app
