/*
 * Reports a pool invariant failure and aborts.
 */
#include "zelvan-doh-main/dispatcher/pool/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace zelvan::dispatcher::pool {

void fatal(std::string_view msg) noexcept {
  // Printed by length, so msg needs no terminating null.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zelvan::dispatcher::pool
