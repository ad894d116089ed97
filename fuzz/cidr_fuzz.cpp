// ParseCIDR and the strict address parsers under it. The address parsers must agree with the C
// library's inet_pton (strict dotted decimal, RFC 4291 text) on every text; a network that
// parses contains its own address and the whole block its mask spans, and its text form
// parses back to the same network.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_support.hpp"
#include "zelvan-doh-main/dispatcher/netlist/net.hpp"

using namespace zelvan::dispatcher::netlist;

namespace {

using zelvan::fuzz::check;

unsigned prefix_of(const mask& m) {
  unsigned n = 0;
  for (std::uint64_t w : m) {
    for (int bit = 63; bit >= 0 && (w >> bit & 1); --bit) ++n;
  }
  return n;
}

std::string text_of(const IPv6& ip) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(ip[0] >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(ip[1] >> (56 - 8 * i));
  }
  char buf[INET6_ADDRSTRLEN];
  check(inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) != nullptr);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool has_nul = text.find('\0') != std::string::npos;

  // The address parsers against the C library's.
  std::array<std::uint8_t, 4> v4{};
  std::array<std::uint8_t, 16> v6{};
  const bool ours4 = parse_ipv4(text, v4);
  const bool ours6 = parse_ipv6(text, v6);
  if (has_nul) {
    check(!ours4 && !ours6);
  } else {
    std::array<std::uint8_t, 4> libc4{};
    std::array<std::uint8_t, 16> libc6{};
    check(ours4 == (inet_pton(AF_INET, text.c_str(), libc4.data()) == 1));
    check(ours6 == (inet_pton(AF_INET6, text.c_str(), libc6.data()) == 1));
    if (ours4) check(v4 == libc4);
    if (ours6) check(v6 == libc6);
  }

  auto net = ParseCIDR(text);
  if (!net) {
    check(!net.error().message().empty());
    return 0;
  }
  // The first address carries no host bits; the network holds it and its own last address.
  check((net->ip[0] & ~net->mask[0]) == 0 && (net->ip[1] & ~net->mask[1]) == 0);
  check(net->mask == make_mask(prefix_of(net->mask)));
  const IPv6 last = {net->ip[0] | ~net->mask[0], net->ip[1] | ~net->mask[1]};
  check(net->Contains(net->ip) && net->Contains(last));

  // The address as written, before its host bits were dropped, lies inside the network.
  const auto slash = text.find('/');
  auto host = ParseCIDR(std::string_view(text).substr(0, slash));
  check(host.has_value());
  check(host->mask == make_mask(128));
  check(net->Contains(host->ip));

  // The network written back as text is the same network.
  const unsigned prefix = prefix_of(net->mask);
  auto again = ParseCIDR(fmt::format("{}/{}", text_of(net->ip), prefix));
  if ((net->ip[0] == 0 && (net->ip[1] >> 32) == 0xffff)) {
    // inet_ntop writes the mapped range in dotted form, read as IPv4 with its own prefix.
    if (prefix < 96) return 0;
    again = ParseCIDR(fmt::format("{}/{}", text_of(net->ip), prefix - 96));
  }
  check(again.has_value() && *again == *net);
  return 0;
}
