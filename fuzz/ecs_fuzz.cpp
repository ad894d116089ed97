// newEDNS0SubnetFromStr, cross-checked with ParseCIDR (the same "address/prefix" form), and the
// subnet it gives carried through a real query: applied, packed, decoded, it must come back as
// the same option with the bits past its prefix cleared.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dns/message.hpp"
#include "fuzz/fuzz_support.hpp"
#include "zelvan-doh-main/dispatcher/ecs.hpp"
#include "zelvan-doh-main/dispatcher/netlist/net.hpp"

using namespace zelvan;
using namespace zelvan::dispatcher;

namespace {

using zelvan::fuzz::check;

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The address with every bit past prefix cleared.
std::array<std::uint8_t, 16> masked(std::array<std::uint8_t, 16> a, unsigned prefix) {
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned keep = prefix >= 8 * (i + 1) ? 8 : prefix > 8 * i ? prefix - 8 * i : 0;
    a[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto subnet = newEDNS0SubnetFromStr(text);

  // Where both readers take the text (a plain decimal prefix), they agree on it.
  const auto slash = text.find('/');
  if (slash != std::string_view::npos && all_digits(text.substr(slash + 1))) {
    auto net = netlist::ParseCIDR(text);
    check(subnet.has_value() == net.has_value());
    if (net) {
      // Same network: ParseCIDR keeps IPv4 in the mapped form, with the prefix above 96.
      std::array<std::uint8_t, 16> mapped{};
      if (subnet->family == 1) {
        mapped[10] = mapped[11] = 0xff;
        for (int i = 0; i < 4; ++i) mapped[12 + i] = subnet->address[i];
      } else {
        mapped = subnet->address;
      }
      const unsigned prefix = subnet->source_prefix + (subnet->family == 1 ? 96u : 0u);
      check(net->mask == netlist::make_mask(prefix));
      check(net->ip == netlist::Conv(masked(mapped, prefix)));
    }
  }
  if (!subnet) {
    check(subnet.error().message().starts_with("invalid ECS address ["));
    return 0;
  }
  check(subnet->family == 1 || subnet->family == 2);
  check(subnet->source_prefix <= (subnet->family == 1 ? 32 : 128));
  check(subnet->scope_prefix == 0);
  if (subnet->family == 1) {
    for (int i = 4; i < 16; ++i) check(subnet->address[i] == 0);
  }

  // Into a query (over an older client subnet the query carried), onto the wire and back.
  dns::Msg query;
  query.set_question("example.com.", dns::TypeA);
  query.set_edns0(4096, true);
  dns::EdnsSubnet old;
  old.family = 2;
  old.source_prefix = 56;
  old.address = {0x20, 0x01, 0x0d, 0xb8};
  query.is_edns0()->as<dns::rdata::OPT>()->options.emplace_back(old);
  applyECS(query, *subnet);
  check(checkMsgHasECS(query));
  auto wire = dns::pack(query);
  check(wire.has_value());
  dns::Msg back;
  check(dns::unpack(*wire, back).has_value());
  const auto* opt = back.is_edns0() ? back.is_edns0()->as<dns::rdata::OPT>() : nullptr;
  check(opt != nullptr && opt->options.size() == 1);
  const auto* got = std::get_if<dns::EdnsSubnet>(&opt->options[0]);
  check(got != nullptr);
  check(got->family == subnet->family && got->source_prefix == subnet->source_prefix &&
        got->scope_prefix == 0);
  check(got->address == masked(subnet->address, subnet->source_prefix));
  return 0;
}
