// posix backend of the adapter list: getifaddrs for the names and their order, /sys/class/net
// for what Windows would report about each.

#include <ifaddrs.h>
#include <net/if_arp.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "platform/posix/sysfs_adapter.hpp"

namespace zelvan::platform {
namespace posix {
namespace {

std::string read_attribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

OperStatus oper_status_from(std::string_view operstate) {
  if (operstate == "up") return OperStatus::up;
  if (operstate == "down") return OperStatus::down;
  if (operstate == "testing") return OperStatus::testing;
  if (operstate == "dormant") return OperStatus::dormant;
  if (operstate == "notpresent") return OperStatus::not_present;
  if (operstate == "lowerlayerdown") return OperStatus::lower_layer_down;
  return OperStatus::unknown;
}

std::uint32_t if_type_from(std::string_view arphrd_text, bool wireless) {
  unsigned arphrd = 0;
  auto [end, ec] = std::from_chars(arphrd_text.data(), arphrd_text.data() + arphrd_text.size(), arphrd);
  if (ec != std::errc() || end != arphrd_text.data() + arphrd_text.size()) return if_type::other;
  switch (arphrd) {
    case ARPHRD_ETHER:
      // Wi-Fi interfaces present themselves as Ethernet to the stack.
      return wireless ? if_type::ieee80211 : if_type::ethernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return if_type::ieee80211;
    case ARPHRD_IEEE802_TR:
    case ARPHRD_IEEE802:
      return if_type::token_ring;
    case ARPHRD_IEEE1394:
      return if_type::ieee1394;
    case ARPHRD_LOOPBACK:
      return if_type::software_loopback;
    case ARPHRD_PPP:
      return if_type::ppp;
    case ARPHRD_ATM:
      return if_type::atm;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:  // tun devices
      return if_type::tunnel;
    default:
      return if_type::other;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff"; an all-zero address (loopback, tunnels) counts as none, as on Windows.
std::vector<std::uint8_t> hardware_address_from(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i + 2 <= text.size()) {
    int hi = hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i += 2;
    if (i == text.size()) break;
    if (text[i] != ':') return {};
    ++i;
  }
  if (i != text.size()) return {};
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return {};
  return bytes;
}

}  // namespace

Adapter read_sysfs_adapter(const std::filesystem::path& class_net, std::string_view name) {
  const auto dir = class_net / name;
  std::error_code ec;
  const bool wireless = std::filesystem::exists(dir / "wireless", ec) ||
                        std::filesystem::exists(dir / "phy80211", ec);
  Adapter a;
  a.friendly_name = std::string(name);
  a.oper_status = oper_status_from(read_attribute(dir / "operstate"));
  a.if_type = if_type_from(read_attribute(dir / "type"), wireless);
  a.hardware_address = hardware_address_from(read_attribute(dir / "address"));
  return a;
}

}  // namespace posix

Result<std::vector<Adapter>> list_adapters() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return failf("getifaddrs: {}", std::generic_category().message(errno));
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

  // One entry per interface and address family; the first appearance gives the order.
  std::vector<std::string> names;
  for (auto* it = list.get(); it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    std::string_view name(it->ifa_name);
    // "eth0:1" is an address label on eth0, not an interface of its own.
    if (name.find(':') != std::string_view::npos) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }

  std::vector<Adapter> adapters;
  adapters.reserve(names.size());
  for (const auto& name : names) {
    adapters.push_back(posix::read_sysfs_adapter("/sys/class/net", name));
  }
  return adapters;
}

}  // namespace zelvan::platform
