#pragma once
// Giving the memory that the heap holds free back to the system.

namespace zelvan {

// Asks the allocator to give the free memory of the calling thread's heap back to the system,
// as far as it can without moving anything. Allocators keep freed pages for reuse, and after a
// busy spell that is memory the process holds for nothing.
void release_free_memory() noexcept;

// What release_free_memory calls: by default the C library's heap is trimmed (malloc_trim on
// glibc, _heapmin on Windows). A program that links another allocator
// installs that allocator's way, before its threads start.
using FreeMemoryReleaser = void (*)() noexcept;
void set_free_memory_releaser(FreeMemoryReleaser releaser) noexcept;

}  // namespace zelvan
