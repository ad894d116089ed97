#include "common/memory.hpp"

#include <atomic>

#if defined(_WIN32) || defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvan {

namespace {

void trim_c_heap() noexcept {
#ifdef _WIN32
  _heapmin();  // the C runtime's heap, wherever its malloc takes memory from
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::atomic<FreeMemoryReleaser> releaser{&trim_c_heap};

}  // namespace

void release_free_memory() noexcept { releaser.load(std::memory_order_acquire)(); }

void set_free_memory_releaser(FreeMemoryReleaser r) noexcept {
  releaser.store(r != nullptr ? r : &trim_c_heap, std::memory_order_release);
}

}  // namespace zelvan
