#pragma once
// Buffers for TCP framing: the 2-byte length prefix read before each message, and the
// 2048-byte buffer that carries prefix and message start in one write.

#include <cstddef>

#include "zelvan-doh-main/dispatcher/pool/buf.hpp"

namespace zelvan::dispatcher::pool {

inline constexpr std::size_t kTCPHeaderBufSize = 2;
inline constexpr std::size_t kTCPWriteBufSize = 2048;

// A buffer of 2 bytes, all in use; it holds whatever its last user left.
Buf GetTCPHeaderBuf();
void ReleaseTCPHeaderBuf(Buf buf);

// A buffer of 2048 bytes, all in use; it holds whatever its last user left.
Buf GetTCPWriteBuf();
// buf's length must be exactly 2048 (a user that shortened it gives it back whole), else
// fatal "invalid buf size".
void ReleaseTCPWriteBuf(Buf buf);

// Buffers of each pool handed out and not given back (FreeList::in_use).
std::ptrdiff_t TCPHeaderBufsInUse() noexcept;
std::ptrdiff_t TCPWriteBufsInUse() noexcept;

}  // namespace zelvan::dispatcher::pool
