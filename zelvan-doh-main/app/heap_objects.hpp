#pragma once
// Live heap objects of the program, for the status record: the count of C++ allocations not
// yet freed. The counting operator new and delete are defined by count_heap_objects.inc, which
// the tray program's main.cpp includes once; elsewhere the count stays 0.

#include <cstdint>

namespace zelvan::app {

std::int64_t live_heap_objects() noexcept;

namespace detail {
// Called by the counting operators only.
void heap_object_allocated() noexcept;
void heap_object_freed() noexcept;
}  // namespace detail

}  // namespace zelvan::app
