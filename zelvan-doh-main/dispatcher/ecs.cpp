#include "zelvan-doh-main/dispatcher/ecs.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "zelvan-doh-main/dispatcher/netlist/net.hpp"

namespace zelvan::dispatcher {
namespace {

constexpr std::uint16_t kFamilyIPv4 = 1;
constexpr std::uint16_t kFamilyIPv6 = 2;
constexpr int kMaxPrefix = 128;
constexpr int kMaxIPv4Prefix = 32;

// A decimal integer with an optional sign, nothing else around it (no blanks).
std::optional<int> parse_int(std::string_view s) noexcept {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Anything this large is out of range anyway; stop before it overflows.
    if (v > kMaxPrefix) return kMaxPrefix + 1;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

bool is_ipv4_mapped(const std::array<std::uint8_t, 16>& a) noexcept {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

}  // namespace

Result<dns::EdnsSubnet> newEDNS0SubnetFromStr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return failf("invalid ECS address [{}], not a CIDR notation", text);
  }
  const std::string_view addr_text = text.substr(0, slash);
  const std::string_view prefix_text = text.substr(slash + 1);

  dns::EdnsSubnet s;
  std::array<std::uint8_t, 16> addr{};
  if (netlist::parse_ipv4(addr_text, std::span<std::uint8_t, 4>(addr.data(), 4))) {
    s.family = kFamilyIPv4;
  } else if (netlist::parse_ipv6(addr_text, addr)) {
    if (is_ipv4_mapped(addr)) {
      s.family = kFamilyIPv4;
      std::copy_n(addr.begin() + 12, 4, addr.begin());
      std::fill(addr.begin() + 4, addr.end(), 0);
    } else {
      s.family = kFamilyIPv6;
    }
  } else {
    return failf("invalid ECS address [{}], invalid ip", text);
  }

  const auto prefix = parse_int(prefix_text);
  // An IPv4 prefix over 32 could never be encoded: every query it was put in would fail to
  // pack, so the upstream is refused here instead.
  const int limit = s.family == kFamilyIPv4 ? kMaxIPv4Prefix : kMaxPrefix;
  if (!prefix || *prefix < 0 || *prefix > limit) {
    return failf("invalid ECS address [{}], invalid net mask", text);
  }
  s.source_prefix = static_cast<std::uint8_t>(*prefix);
  s.scope_prefix = 0;
  s.address = addr;
  return s;
}

bool checkMsgHasECS(const dns::Msg& m) noexcept {
  const dns::RR* opt = m.is_edns0();
  if (opt == nullptr) return false;
  const auto* data = opt->as<dns::rdata::OPT>();
  if (data == nullptr) return false;
  for (const auto& o : data->options) {
    if (dns::option_code(o) == dns::EdnsCodeSubnet) return true;
  }
  return false;
}

dns::Msg& applyECS(dns::Msg& m, const dns::EdnsSubnet& opt) {
  m.wire.forget();  // the OPT record may change in place
  dns::RR* rr = m.is_edns0();
  if (rr == nullptr) {
    auto fresh = dns::new_opt(dns::DefaultEdnsUdpSize);
    fresh->as<dns::rdata::OPT>()->options.emplace_back(opt);
    m.extra.push_back(std::move(fresh));
    return m;
  }
  auto* data = rr->as<dns::rdata::OPT>();
  if (data == nullptr) {
    // Only a record built by hand holds raw data under type OPT; the codec never makes one.
    rr->data = dns::rdata::OPT{};
    data = rr->as<dns::rdata::OPT>();
  }
  for (auto& o : data->options) {
    if (dns::option_code(o) == dns::EdnsCodeSubnet) {
      o = opt;
      return m;
    }
  }
  data->options.emplace_back(opt);
  return m;
}

}  // namespace zelvan::dispatcher
