/*
 * Sizes free-list bounds, keeps the registry that drain_all walks, and numbers threads for cache
 * slots.
 */
#include "zelvan-doh-main/dispatcher/pool/free_list.hpp"

#include <mutex>
#include <vector>

namespace zelvan::dispatcher::pool {

// For example, 4096-byte objects give 16 KiB/4096 = 4 per thread and 256 KiB/4096 = 64 shared. A
// size of 0 bytes counts as 1.
Bounds bounds_for_bytes(std::size_t object_bytes) noexcept {
  const std::size_t bytes = std::max<std::size_t>(object_bytes, 1);
  return Bounds{
      .per_thread = std::clamp<std::size_t>((16 << 10) / bytes, 1, kMaxPerThread),
      .shared = std::clamp<std::size_t>((256 << 10) / bytes, 4, 256),
  };
}

namespace {

struct Registry {
  std::mutex mu;
  std::vector<Drainable*> lists;
};

// Never destroyed: free lists that live as long as the process unregister after it would be.
Registry& registry() {
  static auto* const r = new Registry();
  return *r;
}

}  // namespace

void register_free_list(Drainable* list) {
  std::lock_guard lk(registry().mu);
  registry().lists.push_back(list);
}

void unregister_free_list(Drainable* list) noexcept {
  std::lock_guard lk(registry().mu);
  std::erase(registry().lists, list);
}

// Holds the registry mutex throughout, so a FreeList destructor waits until the drain ends.
std::size_t drain_all() noexcept {
  std::lock_guard lk(registry().mu);
  std::size_t n = 0;
  for (Drainable* list : registry().lists) n += list->drain();
  return n;
}

std::size_t assign_thread_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  // The modulo makes the seventeenth thread share slot 0.
  return next.fetch_add(1, std::memory_order_relaxed) % kThreadSlots;
}

}  // namespace zelvan::dispatcher::pool
