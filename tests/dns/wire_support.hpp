#pragma once
// Helpers of the dns tests: fixtures from disk and a byte builder for hand-made messages.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zelvan::dns::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// A capture made by fixtures/capture.sh, one line of hex.
inline Bytes fixture(std::string_view name) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / (std::string(name) + ".hex");
  std::ifstream in(path);
  std::string hex;
  std::getline(in, hex);
  return from_hex(hex);
}

// Builds wire octets by hand, for inputs our own packer would never produce.
struct Wire {
  Bytes b;
  Wire& u8(unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); return *this; }
  Wire& u16(unsigned v) { return u8(v >> 8).u8(v); }
  Wire& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  Wire& raw(std::initializer_list<unsigned> v) { for (auto x : v) u8(x); return *this; }
  Wire& text(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  // Uncompressed name from dotted labels ("" is the root).
  Wire& name(std::string_view dotted) {
    while (!dotted.empty()) {
      auto dot = dotted.find('.');
      auto label = dotted.substr(0, dot);
      u8(static_cast<unsigned>(label.size())).text(label);
      dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    return u8(0);
  }
  Wire& pointer(unsigned off) { return u16(0xC000 | off); }
  Wire& header(unsigned qd, unsigned an, unsigned ns, unsigned ar, unsigned id = 0x1234,
               unsigned flags = 0x8180) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  Wire& question(std::string_view dotted, unsigned type = 1, unsigned cls = 1) {
    return name(dotted).u16(type).u16(cls);
  }
  // Record fields after the owner name.
  Wire& rr_fixed(unsigned type, unsigned cls, std::uint32_t ttl, unsigned rdlength) {
    return u16(type).u16(cls).u32(ttl).u16(rdlength);
  }
  std::size_t size() const { return b.size(); }
};

}  // namespace zelvan::dns::test
