#pragma once
// FreeList<P>: the free list behind every pool of this package.
//
// Idle objects sit in kThreadSlots small caches and one shared list behind them. A thread is
// given a cache slot once (round-robin), so with up to kThreadSlots threads each thread has a
// cache of its own and takes and gives back under an uncontended spin lock; only when its cache
// runs empty or full does it move half a cache's worth to or from the shared list, under a
// mutex. Both levels are bounded: an object given back when its cache and the shared list are
// full is freed, so a burst of traffic does not pin its memory for ever. When traffic stops,
// drain_all() lets go of every idle object of every free list.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zelvan::dispatcher::pool {

inline constexpr std::size_t kThreadSlots = 16;
inline constexpr std::size_t kMaxPerThread = 16;

// How many idle objects a free list keeps: up to per_thread in each thread cache (at most
// kMaxPerThread) and up to shared in the list behind them.
struct Bounds {
  std::size_t per_thread = kMaxPerThread;
  std::size_t shared = 256;
};

// Bounds for objects of this many bytes: about 16 KiB per thread cache (1 to 16 objects) and
// 256 KiB in the shared list (4 to 256 objects).
Bounds bounds_for_bytes(std::size_t object_bytes) noexcept;

// Numbers threads round-robin, 0 to kThreadSlots - 1.
std::size_t assign_thread_slot() noexcept;

// The calling thread's cache slot, fixed for the thread's life. The constant-initialised
// thread_local makes this a plain TLS load after the first call.
inline std::size_t this_thread_slot() noexcept {
  constexpr std::size_t kUnassigned = ~std::size_t{0};
  static thread_local std::size_t slot = kUnassigned;
  if (slot == kUnassigned) [[unlikely]] slot = assign_thread_slot();
  return slot;
}

// A free list as the registry of all of them sees it.
class Drainable {
 public:
  // Frees every idle object; returns how many.
  virtual std::size_t drain() noexcept = 0;

 protected:
  ~Drainable() = default;
};

// Every free list is listed from its construction to its destruction.
void register_free_list(Drainable* list);
void unregister_free_list(Drainable* list) noexcept;

// Frees the idle objects of every free list and returns how many. Objects taken out of a
// burst's memory pin it: each keeps its whole page of the allocator from going back to the
// system.
std::size_t drain_all() noexcept;

// Guards a thread cache: held for a few moves, and nearly always by one thread only.
class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// P is an owning pointer (std::unique_ptr<T> or std::unique_ptr<T[]>): null means "none".
template <typename P>
class FreeList final : public Drainable {
 public:
  explicit FreeList(Bounds bounds = {})
      : bounds_{std::min(bounds.per_thread, kMaxPerThread), bounds.shared} {
    shared_.reserve(bounds_.shared);  // never grows afterwards: giving back allocates nothing
    register_free_list(this);
  }
  // Leaves the registry before any member goes, so that drain_all never sees a half-destroyed
  // list.
  ~FreeList() { unregister_free_list(this); }
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  std::size_t drain() noexcept override {
    std::size_t n = 0;
    for (auto& c : caches_) {
      std::lock_guard lk(c.lock);
      for (; c.count > 0; ++n) c.items[--c.count].reset();
    }
    {
      std::lock_guard lk(mu_);
      n += shared_.size();
      shared_.clear();  // keeps its capacity: giving back still allocates nothing
    }
    dropped_.fetch_add(n, std::memory_order_relaxed);
    return n;
  }

  // An idle object, or null when there is none (the caller then makes a new one).
  P take() noexcept {
    Cache& c = caches_[this_thread_slot()];
    {
      std::lock_guard lk(c.lock);
      if (c.count > 0) return std::move(c.items[--c.count]);
    }
    return refill(c);
  }

  // Keeps obj for a later take, or frees it when the free list is full.
  void give(P obj) noexcept {
    if (!obj) return;
    Cache& c = caches_[this_thread_slot()];
    {
      std::lock_guard lk(c.lock);
      if (c.count < bounds_.per_thread) {
        c.items[c.count++] = std::move(obj);
        return;
      }
    }
    spill(c, obj);  // what spill does not keep is freed on return, outside the locks
    if (obj) dropped_.fetch_add(1, std::memory_order_relaxed);
  }

  // The owner made a new object because take() had none: counted so that in_use() can tell
  // objects still out (or lost) from idle ones. Only the allocation path calls it.
  void note_made() noexcept { made_.fetch_add(1, std::memory_order_relaxed); }
  // The owner freed an object given back instead of keeping it (e.g. one grown too big).
  void note_dropped() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }

  // Objects made through this list (note_made) that are neither idle here nor freed by it:
  // those handed out and not given back yet. An object made elsewhere and given to the list
  // counts against it. Exact only while no other thread takes or gives.
  std::ptrdiff_t in_use() const noexcept {
    const auto made = static_cast<std::ptrdiff_t>(made_.load(std::memory_order_relaxed));
    const auto dropped = static_cast<std::ptrdiff_t>(dropped_.load(std::memory_order_relaxed));
    return made - dropped - static_cast<std::ptrdiff_t>(idle());
  }

  // Idle objects held right now, in all caches and the shared list.
  std::size_t idle() const noexcept {
    std::size_t n = 0;
    for (auto& c : caches_) {
      std::lock_guard lk(c.lock);
      n += c.count;
    }
    std::lock_guard lk(mu_);
    return n + shared_.size();
  }

  Bounds bounds() const noexcept { return bounds_; }

 private:
  struct alignas(64) Cache {
    mutable SpinLock lock;
    std::size_t count = 0;  // items[0, count) hold objects, the rest are null
    std::array<P, kMaxPerThread> items;
  };

  std::size_t half() const noexcept { return (bounds_.per_thread + 1) / 2; }

  // The cache is empty: take one object from the shared list, and up to half a cache more so
  // that the next takes need no mutex. The mutex is taken before the spin lock, here and in
  // spill, the only two places that hold both.
  P refill(Cache& c) noexcept {
    std::lock_guard lk(mu_);
    if (shared_.empty()) return nullptr;
    P out = std::move(shared_.back());
    shared_.pop_back();
    std::lock_guard clk(c.lock);
    for (std::size_t k = half(); k > 0 && !shared_.empty() && c.count < bounds_.per_thread; --k) {
      c.items[c.count++] = std::move(shared_.back());
      shared_.pop_back();
    }
    return out;
  }

  // The cache is full: move up to half of it to the shared list and keep obj in its place.
  // When both are full obj is left to the caller, which frees it.
  void spill(Cache& c, P& obj) noexcept {
    std::lock_guard lk(mu_);
    std::lock_guard clk(c.lock);
    for (std::size_t k = half(); k > 0 && c.count > 0 && shared_.size() < bounds_.shared; --k) {
      shared_.push_back(std::move(c.items[--c.count]));
    }
    if (c.count < bounds_.per_thread) {
      c.items[c.count++] = std::move(obj);
    } else if (shared_.size() < bounds_.shared) {
      shared_.push_back(std::move(obj));
    }
  }

  const Bounds bounds_;
  std::array<Cache, kThreadSlots> caches_;
  mutable std::mutex mu_;  // guards shared_
  std::vector<P> shared_;
  // Slow-path counters only (a new object, an object freed because the list is full).
  std::atomic<std::uint64_t> made_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace zelvan::dispatcher::pool
