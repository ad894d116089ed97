#pragma once
// The computer's network adapters as Windows describes them (GetAdaptersAddresses): the
// posix backend maps its own notions onto the same numbers, so the callers have one model.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zelvan::platform {

// IF_OPER_STATUS (RFC 2863 ifOperStatus).
enum class OperStatus : std::uint8_t {
  up = 1,
  down = 2,
  testing = 3,
  unknown = 4,
  dormant = 5,
  not_present = 6,
  lower_layer_down = 7,
};

// IANA ifType numbers, as Windows reports them in IfType.
namespace if_type {
inline constexpr std::uint32_t other = 1;
inline constexpr std::uint32_t ethernet = 6;
inline constexpr std::uint32_t token_ring = 9;
inline constexpr std::uint32_t ppp = 23;
inline constexpr std::uint32_t software_loopback = 24;
inline constexpr std::uint32_t atm = 37;
inline constexpr std::uint32_t ieee80211 = 71;
inline constexpr std::uint32_t tunnel = 131;
inline constexpr std::uint32_t ieee1394 = 144;
}  // namespace if_type

struct Adapter {
  std::string friendly_name;  // UTF-8, exactly as the system names the adapter
  OperStatus oper_status = OperStatus::unknown;
  std::uint32_t if_type = if_type::other;
  std::vector<std::uint8_t> hardware_address;  // empty when the adapter has none
  // The IPv6 DNS servers the system uses on the adapter, in its order, as text without a zone
  // (the adapter is the zone). Empty where the backend does not know them.
  std::vector<std::string> ipv6_dns_servers = {};
};

// Every adapter, in the order in which the system lists them.
Result<std::vector<Adapter>> list_adapters();

}  // namespace zelvan::platform
