#pragma once
#include <cstdint>

namespace zelvan::bench {

// Heap allocations made by this process since it started (every operator new counts one).
std::uint64_t allocation_count() noexcept;

}  // namespace zelvan::bench
