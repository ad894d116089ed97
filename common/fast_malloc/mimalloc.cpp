// Compiled into the programs that take mimalloc as their allocator (zelvan_fast_malloc in
// cmake/zelvan.cmake): its way of giving free memory back.
//
// mimalloc keeps its own delay before a free page goes back to the system (decommit_delay and
// segment_decommit_delay stay at their defaults). Giving each page back the moment it is free
// cost about half a page fault per forwarded query under steady load, with an madvise and an
// mprotect every few dozen queries; the memory a burst leaves behind goes back instead when the
// listeners fall quiet, through release_free_memory (IdleTrim), which collects each io thread's
// heap.

#include <mimalloc.h>

#include "common/memory.hpp"

namespace {

void collect() noexcept { mi_collect(true); }

[[maybe_unused]] const bool configured = [] {
  zelvan::set_free_memory_releaser(&collect);
  return true;
}();

}  // namespace
