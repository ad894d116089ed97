#pragma once
// 512-byte buffers for packing a message (a message that does not fit is packed elsewhere).

#include <cstddef>

#include "zelvan-doh-main/dispatcher/pool/buf.hpp"

namespace zelvan::dispatcher::pool {

inline constexpr std::size_t kPackBufSize = 512;

// A buffer of 512 bytes, all in use; it holds whatever its last user left.
Buf GetPackBuf();
void ReleasePackBuf(Buf buf);
// Pack buffers handed out and not given back (FreeList::in_use).
std::ptrdiff_t PackBufsInUse() noexcept;

}  // namespace zelvan::dispatcher::pool
