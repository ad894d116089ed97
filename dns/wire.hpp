#pragma once
// Internal to the codec: bounded reading and writing of wire octets, names with compression.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/error.hpp"
#include "dns/message.hpp"

namespace zelvan::dns::wire {

// Reads from msg between off and end. Names may point anywhere before themselves in msg, so
// the reader keeps the whole message. Running past end gives overflow (err_truncated for the
// sections, err_bad_rdata inside an RDATA).
struct Reader {
  std::span<const std::uint8_t> msg;
  std::size_t off = 0;
  std::size_t end = 0;
  const Error* overflow = &err_truncated;

  std::size_t left() const noexcept { return end - off; }
  Result<void> need(std::size_t n) const {
    if (end - off < n) return fail(*overflow);
    return {};
  }
  std::uint8_t u8() noexcept { return msg[off++]; }
  std::uint16_t u16() noexcept {
    std::uint16_t v = static_cast<std::uint16_t>(msg[off] << 8 | msg[off + 1]);
    off += 2;
    return v;
  }
  std::uint32_t u32() noexcept {
    std::uint32_t v = static_cast<std::uint32_t>(msg[off]) << 24 |
                      static_cast<std::uint32_t>(msg[off + 1]) << 16 |
                      static_cast<std::uint32_t>(msg[off + 2]) << 8 | msg[off + 3];
    off += 4;
    return v;
  }
};

// Reads a possibly compressed name at r.off into out (presentation form) and moves past it.
Result<void> read_name(Reader& r, std::string& out);

// Writes into buf; past its end it only counts (overflow), so callers check once at the end.
struct Writer {
  std::uint8_t* buf = nullptr;
  std::size_t cap = 0;
  std::size_t off = 0;

  bool overflow() const noexcept { return off > cap; }
  void u8(std::uint8_t v) noexcept {
    if (off < cap) buf[off] = v;
    ++off;
  }
  void u16(std::uint16_t v) noexcept {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) noexcept {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(const void* p, std::size_t n) noexcept {
    if (n != 0 && off <= cap && cap - off >= n) std::memcpy(buf + off, p, n);
    off += n;
  }
  void put_u16_at(std::size_t at, std::uint16_t v) noexcept {
    if (at + 2 <= cap) {
      buf[at] = static_cast<std::uint8_t>(v >> 8);
      buf[at + 1] = static_cast<std::uint8_t>(v);
    }
  }
};

// Offsets of names already written, found by a hash of their uncompressed wire form and
// confirmed octet by octet. A fixed array: packing must not allocate. When it is full, later
// names are simply not offered for compression.
class CompressionTable {
 public:
  // Offset of an earlier occurrence of suffix (uncompressed wire form, root octet included)
  // in w's buffer, or -1.
  int find(const Writer& w, std::uint32_t hash, std::span<const std::uint8_t> suffix) const noexcept;
  void insert(std::uint32_t hash, std::size_t offset) noexcept;

 private:
  static constexpr std::size_t capacity = 128;
  struct Slot {
    std::uint32_t hash;
    std::uint16_t offset;
  };
  Slot slots_[capacity];
  std::size_t count_ = 0;
};

// Writes a presentation name; compresses it against table when table is not null and records
// its suffixes there.
Result<void> write_name(Writer& w, std::string_view name, CompressionTable* table);

// RDATA of rr (everything after RDLENGTH). Names of the RFC 1035 types are compressed.
Result<void> write_rdata(Writer& w, const RR& rr, CompressionTable& table);

// Decodes the RDATA of a record of type rrtype and class rrclass that spans [off, off + len)
// of msg.
Result<void> read_rdata(std::span<const std::uint8_t> msg, std::size_t off, std::size_t len,
                        std::uint16_t rrtype, std::uint16_t rrclass, RData& out);

// EDNS0 options (edns.cpp).
Result<void> write_options(Writer& w, const rdata::OPT& opt);
Result<void> read_options(Reader& r, rdata::OPT& out);

}  // namespace zelvan::dns::wire
