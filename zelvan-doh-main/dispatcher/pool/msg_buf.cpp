#include "zelvan-doh-main/dispatcher/pool/msg_buf.hpp"

#include <bit>
#include <utility>

#include "zelvan-doh-main/dispatcher/pool/fatal.hpp"

namespace zelvan::dispatcher::pool {
namespace {

template <std::size_t... K>
std::array<FreeList<std::unique_ptr<std::uint8_t[]>>, sizeof...(K)> make_classes(
    std::index_sequence<K...>) {
  return {FreeList<std::unique_ptr<std::uint8_t[]>>(bounds_for_bytes(std::size_t{1} << K))...};
}

// Never destroyed: tasks on other threads may still give buffers back while the process exits.
Allocator& package_allocator() {
  static Allocator* const a = NewAllocator().release();
  return *a;
}

}  // namespace

Allocator::Allocator() : buffers(make_classes(std::make_index_sequence<kClasses>())) {}

Buf Allocator::Get(std::size_t size) {
  if (size < 1 || size > kMaxSize) fatal("unexpected size");
  // The class is the base-2 logarithm of size, rounded up.
  const auto k = static_cast<std::size_t>(std::bit_width(size - 1));
  const std::size_t cap = std::size_t{1} << k;
  if (auto data = buffers[k].take()) return Buf(std::move(data), cap, size);
  buffers[k].note_made();
  Buf fresh(cap);
  fresh.resize(size);
  return fresh;
}

void Allocator::Put(Buf buf) {
  const std::size_t cap = buf.capacity();
  // (cap & (cap - 1)) is has_single_bit without a popcount call on targets lacking the opcode.
  if (cap == 0 || cap > kMaxSize || (cap & (cap - 1)) != 0) fatal("unexpected cap size");
  buffers[static_cast<std::size_t>(std::countr_zero(cap))].give(buf.release());
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<Allocator>(); }

std::ptrdiff_t Allocator::in_use() const noexcept {
  std::ptrdiff_t n = 0;
  for (const auto& list : buffers) n += list.in_use();
  return n;
}

Buf GetMsgBuf(std::size_t size) { return package_allocator().Get(size); }

void ReleaseMsgBuf(Buf buf) { package_allocator().Put(std::move(buf)); }

std::ptrdiff_t MsgBufsInUse() noexcept { return package_allocator().in_use(); }

}  // namespace zelvan::dispatcher::pool
