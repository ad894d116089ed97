#include "zelvan-doh-main/app/heap_objects.hpp"

#include <atomic>

namespace zelvan::app {
namespace {

std::atomic<std::int64_t> live{0};

}  // namespace

std::int64_t live_heap_objects() noexcept { return live.load(std::memory_order_relaxed); }

void detail::heap_object_allocated() noexcept { live.fetch_add(1, std::memory_order_relaxed); }
void detail::heap_object_freed() noexcept { live.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace zelvan::app
