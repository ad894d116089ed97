// The Win32 adapter list as GetAdaptersAddresses gives it (under Wine: this machine's
// interfaces).

#include "platform/adapters.hpp"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace zelvan::platform {
namespace {

bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(ListAdapters, NamesTypesAndHardwareAddresses) {
  auto adapters = list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().message();
  ASSERT_FALSE(adapters->empty());
  for (const auto& a : *adapters) {
    SCOPED_TRACE(a.friendly_name);
    EXPECT_FALSE(a.friendly_name.empty());
    EXPECT_TRUE(valid_utf8(a.friendly_name));
    EXPECT_LE(a.hardware_address.size(), 8u);
    EXPECT_GE(static_cast<int>(a.oper_status), 1);
    EXPECT_LE(static_cast<int>(a.oper_status), 7);
    // IPv6 servers only (Wine hands out the host's resolver list), as bare address text.
    for (const auto& server : a.ipv6_dns_servers) {
      in6_addr parsed{};
      EXPECT_EQ(inet_pton(AF_INET6, server.c_str(), &parsed), 1) << server;
      EXPECT_EQ(server.find('%'), std::string::npos) << server;
    }
  }
  // The loopback interface is there, without a hardware address.
  auto loopback = std::find_if(adapters->begin(), adapters->end(),
                               [](const Adapter& a) { return a.if_type == if_type::software_loopback; });
  ASSERT_NE(loopback, adapters->end());
  EXPECT_TRUE(loopback->hardware_address.empty());
}

}  // namespace
}  // namespace zelvan::platform
