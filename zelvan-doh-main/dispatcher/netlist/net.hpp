#pragma once
// One IP network in the 128-bit address space. IPv4 lives inside it in the IPv4-mapped form
// (::ffff:a.b.c.d, prefix length + 96), so one sorted list answers for both families.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace zelvan::dispatcher::netlist {

// Two big-endian words, most significant first: comparing word 0, then word 1, as unsigned
// numbers orders addresses numerically.
using IPv6 = std::array<std::uint64_t, 2>;

// Same layout as IPv6; the top n bits are set for a prefix length n.
using mask = std::array<std::uint64_t, 2>;

mask make_mask(unsigned prefix_len) noexcept;  // prefix_len <= 128

struct Net {
  IPv6 ip{};  // invariant: no bit outside mask is set (the network's first address)
  netlist::mask mask{};

  bool Contains(const IPv6& addr) const noexcept {
    return (addr[0] & mask[0]) == ip[0] && (addr[1] & mask[1]) == ip[1];
  }
  friend bool operator==(const Net&, const Net&) = default;
};

// A 16-byte address (IPv4 in the mapped form). Any other length stops the program:
// every caller hands over 16 bytes.
IPv6 Conv(std::span<const std::uint8_t> address);

// "a.b.c.d", an IPv6 text form, either optionally followed by "/len". Host bits are dropped.
Result<Net> ParseCIDR(std::string_view text);

// Strict text-to-address parsing shared with the tests: dotted decimal without leading zeros;
// IPv6 with at most one "::", groups of 1 to 4 hex digits, an optional trailing IPv4 part,
// no zone. Written here rather than taken from the socket library, whose Windows parser
// also accepts "127.1" or "1.2.3.4:80": a list file must mean the same on every build.
bool parse_ipv4(std::string_view text, std::span<std::uint8_t, 4> out) noexcept;
bool parse_ipv6(std::string_view text, std::span<std::uint8_t, 16> out) noexcept;

}  // namespace zelvan::dispatcher::netlist
