/*
 * Encodes and decodes URL-safe base64 without padding, using one alphabet string and a 256-entry
 * reverse table built from it at compile time. The encoder sizes its output once with
 * base64url_encoded_len and writes in place. The decoder strips trailing '=' and feeds 6-bit
 * values through a bit accumulator, giving out a byte each time 8 bits are held.
 */
#include "net/base64url.hpp"

#include <array>

namespace zelvan::net {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  // Every byte outside the alphabet, '=' included, stays -1, so the decoder refuses it wherever it
  // stands.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

void append_base64url(std::string& out, std::span<const std::uint8_t> data) {
  const std::size_t start = out.size();
  // One leftover byte gives 2 characters and two give 3, matching (n*8+5)/6: n=1 gives 2, n=2
  // gives 3, n=3 gives 4.
  out.resize(start + base64url_encoded_len(data.size()));
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            data[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
  }
}

Result<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single last character carries only 6 bits, fewer than a byte, so lengths such as 1 or 5
  // cannot come from any input.
  if (text.size() % 4 == 1) return failf("base64url: impossible length {}", text.size());
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return failf("base64url: illegal character {:?}", c);
    // Old high bits fall off the 32-bit accumulator, but only the low bits+8 bits are read, and
    // bits stays below 8 after each byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Example "AA": 12 bits give one byte and leave bits=4, which the ending check requires to
      // be zero.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // The unused low bits of the last character must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return failf("base64url: non-canonical ending");
  return out;
}

}  // namespace zelvan::net
