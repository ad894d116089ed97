#pragma once
// Invariant failures of the pools: no input reaches them, only a programming error does.

#include <string_view>

namespace zelvan::dispatcher::pool {

// Writes msg and a newline to standard error and aborts the process.
[[noreturn]] void fatal(std::string_view msg) noexcept;

}  // namespace zelvan::dispatcher::pool
