// Names on the wire: decoding with compression pointers, encoding with compression.

#include <algorithm>

#include "dns/wire.hpp"

namespace zelvan::dns::wire {
namespace {

// Every pointer must point before the start of the part of the name that holds it, so a chain
// of pointers strictly decreases and cannot loop; the cap bounds the work on long chains.
constexpr int max_pointer_hops = 126;

std::uint32_t fnv1a(std::span<const std::uint8_t> s) noexcept {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : s) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

Result<void> read_name(Reader& r, std::string& out) {
  std::uint8_t wire[MaxNameWireLen];
  std::size_t wlen = 0;
  const std::uint8_t* msg = r.msg.data();
  std::size_t p = r.off;
  std::size_t limit = r.end;  // the inline part must stay inside the reader's range
  std::size_t segment_start = r.off;
  std::size_t resume = 0;  // where the reader continues after the first pointer
  bool jumped = false;
  int hops = 0;
  for (;;) {
    if (p >= limit) return fail(jumped ? err_truncated : *r.overflow);
    std::uint8_t c = msg[p];
    if ((c & 0xC0) == 0xC0) {
      if (limit - p < 2) return fail(jumped ? err_truncated : *r.overflow);
      std::size_t target = static_cast<std::size_t>(c & 0x3F) << 8 | msg[p + 1];
      if (target >= segment_start) return fail(err_bad_pointer);
      if (++hops > max_pointer_hops) return fail(err_too_many_pointers);
      if (!jumped) resume = p + 2;
      jumped = true;
      // The name pointed at lies wholly before this pointer: labels that ran on past it
      // would be octets of this very record, or of none that is passed on.
      limit = p;
      p = segment_start = target;
      continue;
    }
    if ((c & 0xC0) != 0) return fail(err_bad_label);
    if (c == 0) {
      wire[wlen++] = 0;
      ++p;
      break;
    }
    if (limit - p - 1 < c) return fail(jumped ? err_truncated : *r.overflow);
    // Room for this label and the root octet after it.
    if (wlen + 1 + c + 1 > MaxNameWireLen) return fail(err_name_too_long);
    std::memcpy(wire + wlen, msg + p, 1 + std::size_t{c});
    wlen += 1 + std::size_t{c};
    p += 1 + std::size_t{c};
  }
  r.off = jumped ? resume : p;
  wire_to_name(std::span<const std::uint8_t>(wire, wlen), out);
  return {};
}

int CompressionTable::find(const Writer& w, std::uint32_t hash,
                           std::span<const std::uint8_t> suffix) const noexcept {
  const std::size_t limit = std::min(w.off, w.cap);
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].hash != hash) continue;
    // Confirm octet by octet; the names in the buffer are ours, pointers included.
    std::size_t p = slots_[i].offset;
    std::size_t s = 0;
    int hops = 0;
    bool equal = false;
    while (p < limit && s < suffix.size()) {
      std::uint8_t c = w.buf[p];
      if ((c & 0xC0) == 0xC0) {
        if (p + 1 >= limit || ++hops > max_pointer_hops) break;
        p = static_cast<std::size_t>(c & 0x3F) << 8 | w.buf[p + 1];
        continue;
      }
      if (c != suffix[s]) break;
      if (c == 0) {
        equal = true;
        break;
      }
      if (p + 1 + c > limit || std::memcmp(w.buf + p + 1, suffix.data() + s + 1, c) != 0) break;
      p += 1 + std::size_t{c};
      s += 1 + std::size_t{c};
    }
    if (equal) return slots_[i].offset;
  }
  return -1;
}

void CompressionTable::insert(std::uint32_t hash, std::size_t offset) noexcept {
  // Pointers carry 14 bits of offset.
  if (count_ == capacity || offset >= 0x4000) return;
  slots_[count_++] = Slot{hash, static_cast<std::uint16_t>(offset)};
}

Result<void> write_name(Writer& w, std::string_view name, CompressionTable* table) {
  std::uint8_t wire[MaxNameWireLen];
  auto len = name_to_wire(name, std::span<std::uint8_t, MaxNameWireLen>(wire, MaxNameWireLen));
  if (!len) return fail(len.error());
  const std::size_t n = *len;
  if (table == nullptr || n == 1) {
    w.bytes(wire, n);
    return {};
  }
  std::size_t starts[MaxNameWireLen / 2];
  std::uint32_t hashes[MaxNameWireLen / 2];
  std::size_t labels = 0;
  for (std::size_t p = 0; wire[p] != 0; p += 1 + std::size_t{wire[p]}) starts[labels++] = p;

  const std::size_t at = w.off;
  for (std::size_t i = 0; i < labels; ++i) {
    auto suffix = std::span<const std::uint8_t>(wire + starts[i], n - starts[i]);
    hashes[i] = fnv1a(suffix);
    int found = table->find(w, hashes[i], suffix);
    if (found >= 0) {
      w.bytes(wire, starts[i]);
      w.u16(static_cast<std::uint16_t>(0xC000 | found));
      for (std::size_t j = 0; j < i; ++j) table->insert(hashes[j], at + starts[j]);
      return {};
    }
  }
  w.bytes(wire, n);
  for (std::size_t j = 0; j < labels; ++j) table->insert(hashes[j], at + starts[j]);
  return {};
}

}  // namespace zelvan::dns::wire
