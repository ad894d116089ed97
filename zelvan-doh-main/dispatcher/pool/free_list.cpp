#include "zelvan-doh-main/dispatcher/pool/free_list.hpp"

namespace zelvan::dispatcher::pool {

Bounds bounds_for_bytes(std::size_t object_bytes) noexcept {
  const std::size_t bytes = std::max<std::size_t>(object_bytes, 1);
  return Bounds{
      .per_thread = std::clamp<std::size_t>((16 << 10) / bytes, 1, kMaxPerThread),
      .shared = std::clamp<std::size_t>((256 << 10) / bytes, 4, 256),
  };
}

std::size_t assign_thread_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kThreadSlots;
}

}  // namespace zelvan::dispatcher::pool
