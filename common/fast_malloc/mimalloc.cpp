// Compiled into the programs that take mimalloc as their allocator (zelvan_fast_malloc in
// cmake/zelvan.cmake): its settings, and its way of giving free memory back.

#include <mimalloc.h>

#include "common/memory.hpp"

namespace {

void collect() noexcept { mi_collect(true); }

[[maybe_unused]] const bool configured = [] {
  // A page goes back to the system as soon as it is free. Delayed, it would go back only when
  // its thread next takes a new page, which an io thread gone quiet never does: a burst of
  // queries would leave its memory with the process for good.
  mi_option_set(mi_option_decommit_delay, 0);
  mi_option_set(mi_option_segment_decommit_delay, 0);
  zelvan::set_free_memory_releaser(&collect);
  return true;
}();

}  // namespace
