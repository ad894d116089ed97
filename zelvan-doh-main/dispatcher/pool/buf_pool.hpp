#pragma once
// BufPool: a free list of byte buffers of one fixed capacity (the pack, TCP header and TCP
// write buffer pools).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zelvan-doh-main/dispatcher/pool/buf.hpp"
#include "zelvan-doh-main/dispatcher/pool/free_list.hpp"

namespace zelvan::dispatcher::pool {

class BufPool {
 public:
  explicit BufPool(std::size_t cap) : cap_(cap), list_(bounds_for_bytes(cap)) {}

  // A buffer of cap bytes, all in use; its contents are whatever the last user left.
  Buf get() {
    if (auto data = list_.take()) return Buf(std::move(data), cap_, cap_);
    list_.note_made();
    return Buf(cap_);
  }

  // Keeps buf for a later get. A buffer of another capacity is freed instead: handing it out
  // later as a cap-byte buffer would let its next user write past its end.
  void put(Buf buf) noexcept {
    if (buf.capacity() == cap_) list_.give(buf.release());
  }

  std::size_t capacity() const noexcept { return cap_; }
  std::size_t idle() const noexcept { return list_.idle(); }
  // Buffers handed out and not given back (FreeList::in_use).
  std::ptrdiff_t in_use() const noexcept { return list_.in_use(); }

 private:
  const std::size_t cap_;
  FreeList<std::unique_ptr<std::uint8_t[]>> list_;
};

}  // namespace zelvan::dispatcher::pool
