/*
 * Turns text into networks in the 128-bit address space. parse_ip picks IPv4 or IPv6 by the first
 * '.' or ':' it meets, and the strict parsers fill 16 bytes. Conv packs those bytes into two
 * big-endian words. ParseCIDR raises an IPv4 prefix length by 96, builds the mask with make_mask
 * and clears the host bits.
 */
#include "zelvan-doh-main/dispatcher/netlist/net.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelvan::dispatcher::netlist {

namespace {

// The first twelve bytes of an IPv4-mapped address: a dotted address is written behind them, and
// an IPv6 text that parses to them counts as IPv4.
constexpr std::uint8_t v4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills the 16 bytes and tells whether the text is IPv4 (dotted, or written in the mapped form).
bool parse_ip(std::string_view text, std::array<std::uint8_t, 16>& out, bool& is_v4) noexcept {
  for (char c : text) {
    if (c == '.') {
      std::memcpy(out.data(), v4_mapped_prefix, sizeof v4_mapped_prefix);
      is_v4 = true;
      return parse_ipv4(text, std::span<std::uint8_t, 4>(out.data() + 12, 4));
    }
    if (c == ':') {
      if (!parse_ipv6(text, out)) return false;
      is_v4 = std::memcmp(out.data(), v4_mapped_prefix, sizeof v4_mapped_prefix) == 0;
      return true;
    }
  }
  return false;
}

}  // namespace

bool parse_ipv4(std::string_view text, std::span<std::uint8_t, 4> out) noexcept {
  std::size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Only a lone first digit may be 0: "0" is accepted, and "01" fails when its second digit is
      // read.
      if (digits == 1 && value == 0) return false;  // leading zero
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      if (value > 255) return false;
      ++digits;
      ++pos;
    }
    if (digits == 0) return false;
    out[field] = static_cast<std::uint8_t>(value);
  }
  // Anything after the fourth field, such as ":80" or a fifth field, fails.
  return pos == text.size();
}

bool parse_ipv6(std::string_view s, std::span<std::uint8_t, 16> out) noexcept {
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::"
  // A leading "::" is handled here because the loop below only sees "::" after a group; "::" alone
  // is all zeros.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      std::memcpy(out.data(), ip.data(), 16);
      return true;
    }
  }
  int i = 0;
  while (i < 16) {
    unsigned group = 0;
    std::size_t c = 0;
    for (; c < s.size() && hex_value(s[c]) >= 0; ++c) {
      // A fifth hex digit in one group fails.
      if (c == 4) return false;
      group = group * 16 + static_cast<unsigned>(hex_value(s[c]));
    }
    if (c == 0) return false;
    if (c < s.size() && s[c] == '.') {
      // A trailing IPv4 part fills the last four bytes.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      // s still holds the digits just read as a hex group, so parse_ipv4 rereads them as the first
      // decimal field and must consume the rest of the text.
      if (!parse_ipv4(s, std::span<std::uint8_t, 4>(ip.data() + i, 4))) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(group >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(group);
    i += 2;
    s.remove_prefix(c);
    if (s.empty()) break;
    // A single trailing ':' as in "1:" fails, while "1::" goes on to the "::" branch.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  // Groups after "::" move to the end and the gap is zeroed. For "1::2", i is 4, ellipsis 2 and n
  // 12: bytes 2..3 move to 14..15, then bytes 2..13 become 0.
  if (i < 16) {
    if (ellipsis < 0) return false;
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  std::memcpy(out.data(), ip.data(), 16);
  return true;
}

mask make_mask(unsigned n) noexcept {
  mask m{};
  const unsigned hi = n < 64 ? n : 64;
  // Shifting a 64-bit word by 64 is undefined, so a zero-length top part is set directly; n = 64
  // gives a shift of 0 and all ones.
  m[0] = hi == 0 ? 0 : ~std::uint64_t{0} << (64 - hi);
  // Only prefixes past 64 touch the low word: n = 100 sets its top 36 bits.
  if (n > 64) m[1] = ~std::uint64_t{0} << (128 - n);
  return m;
}

IPv6 Conv(std::span<const std::uint8_t> address) {
  if (address.size() != 16) {
    std::fputs("ip is not a 16-byte ipv6\n", stderr);
    std::abort();
  }
  IPv6 ip{};
  for (int i = 0; i < 8; ++i) {
    // Bytes 0 to 7 fill word 0 and bytes 8 to 15 fill word 1, first byte most significant.
    ip[0] = ip[0] << 8 | address[i];
    ip[1] = ip[1] << 8 | address[8 + i];
  }
  return ip;
}

Result<Net> ParseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  std::array<std::uint8_t, 16> bytes{};
  bool is_v4 = false;
  // Without '/', substr takes the whole text and the prefix length stays 128, a single address.
  if (!parse_ip(text.substr(0, slash), bytes, is_v4)) {
    return failf("invalid cidr ip string {}", text);
  }
  unsigned prefix_len = 128;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    std::uint64_t n = 0;
    const auto* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, n);
    // An empty length, any non-digit and a number too large for 64 bits all give "invalid cidr
    // mask".
    const bool only_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!only_digits || ec != std::errc() || ptr != end) {
      return failf("invalid cidr mask {}", text);
    }
    if (n > (is_v4 ? 32u : 128u)) return failf("cidr mask {} overflow", text);
    prefix_len = static_cast<unsigned>(n) + (is_v4 ? 96u : 0u);
  }
  Net net;
  net.mask = make_mask(prefix_len);
  const IPv6 ip = Conv(bytes);
  net.ip = {ip[0] & net.mask[0], ip[1] & net.mask[1]};
  return net;
}

}  // namespace zelvan::dispatcher::netlist
