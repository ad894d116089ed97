// Win32 backend of the adapter list: GetAdaptersAddresses, in the order the system keeps.

#include "platform/adapters.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>

#include "platform/windows/text.hpp"

namespace zelvan::platform {
namespace {

OperStatus oper_status_from(IF_OPER_STATUS status) {
  switch (status) {
    case IfOperStatusUp: return OperStatus::up;
    case IfOperStatusDown: return OperStatus::down;
    case IfOperStatusTesting: return OperStatus::testing;
    case IfOperStatusDormant: return OperStatus::dormant;
    case IfOperStatusNotPresent: return OperStatus::not_present;
    case IfOperStatusLowerLayerDown: return OperStatus::lower_layer_down;
    default: return OperStatus::unknown;
  }
}

}  // namespace

Result<std::vector<Adapter>> list_adapters() {
  constexpr ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
  // The list can grow between the sizing call and the real one: ask again a few times.
  ULONG size = 16 * 1024;
  std::unique_ptr<std::byte[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf = std::make_unique<std::byte[]>(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<Adapter>{};
  if (rc != ERROR_SUCCESS) return failf("GetAdaptersAddresses: {}", win32::error_text(rc));

  std::vector<Adapter> adapters;
  for (auto* it = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); it != nullptr; it = it->Next) {
    Adapter a;
    if (it->FriendlyName != nullptr) a.friendly_name = win32::narrow(it->FriendlyName);
    a.oper_status = oper_status_from(it->OperStatus);
    a.if_type = it->IfType;
    a.hardware_address.assign(it->PhysicalAddress, it->PhysicalAddress + it->PhysicalAddressLength);
    for (auto* dns = it->FirstDnsServerAddress; dns != nullptr; dns = dns->Next) {
      const SOCKADDR* sa = dns->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET6 ||
          dns->Address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in6))) {
        continue;
      }
      char text[INET6_ADDRSTRLEN] = {};
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
        a.ipv6_dns_servers.emplace_back(text);
      }
    }
    adapters.push_back(std::move(a));
  }
  return adapters;
}

}  // namespace zelvan::platform
