/*
 * Allocation and the oversize abort of Buf.
 */
#include "zelvan-doh-main/dispatcher/pool/buf.hpp"

#include "zelvan-doh-main/dispatcher/pool/fatal.hpp"

namespace zelvan::dispatcher::pool {

// The trailing () value-initialises, zeroing every byte.
Buf::Buf(std::size_t cap) : data_(new std::uint8_t[cap]()), cap_(cap), size_(cap) {}

void Buf::size_above_capacity() noexcept { fatal("buf: size above capacity"); }

}  // namespace zelvan::dispatcher::pool
