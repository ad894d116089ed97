#pragma once
// Allocator: byte buffers of 1 to 65536 bytes in 17 power-of-two size classes, so that a
// class is found with a few bit operations and at most half of a buffer is ever left over.
// The package-wide allocator serves message reads (GetMsgBuf / ReleaseMsgBuf).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zelvan-doh-main/dispatcher/pool/buf.hpp"
#include "zelvan-doh-main/dispatcher/pool/free_list.hpp"

namespace zelvan::dispatcher::pool {

class Allocator {
 public:
  static constexpr std::size_t kClasses = 17;
  static constexpr std::size_t kMaxSize = std::size_t{1} << (kClasses - 1);  // 65536

  Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // A buffer of exactly size bytes (1 to 65536) whose capacity is the smallest power of two
  // not below size. Its contents are whatever the last user left (zeros when new).
  // Any other size is a programming error: fatal "unexpected size".
  Buf Get(std::size_t size);

  // Takes back a buffer of any length whose capacity is a power of two from 1 to 65536;
  // any other capacity is fatal "unexpected cap size".
  void Put(Buf buf);

  // Idle buffers in class k (capacity 2^k) and that class's bounds.
  std::size_t idle(std::size_t k) const noexcept { return buffers[k].idle(); }
  Bounds bounds(std::size_t k) const noexcept { return buffers[k].bounds(); }
  // Buffers of every class handed out and not given back (FreeList::in_use).
  std::ptrdiff_t in_use() const noexcept;

 private:
  using List = FreeList<std::unique_ptr<std::uint8_t[]>>;
  // buffers[k] holds idle buffers of capacity exactly 2^k.
  std::array<List, kClasses> buffers;
};

std::unique_ptr<Allocator> NewAllocator();

// Get and Put on the package-wide allocator.
Buf GetMsgBuf(std::size_t size);
void ReleaseMsgBuf(Buf buf);
// The package-wide allocator's in_use(): for leak checks in tests and soak runs.
std::ptrdiff_t MsgBufsInUse() noexcept;

}  // namespace zelvan::dispatcher::pool
