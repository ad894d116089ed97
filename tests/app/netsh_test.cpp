#include "zelvan-doh-main/app/netsh.hpp"

#include <gtest/gtest.h>

namespace zelvan::app {
namespace {

TEST(CanonicalAddress, WritesTheParsedAddressNotTheRawText) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"  8.8.8.8\r\n", "8.8.8.8"},
      {"::ffff:8.8.4.4", "8.8.4.4"},  // IPv4-mapped: dotted form
      {"::FFFF:C0A8:0101", "192.168.1.1"},
      {"2001:4860:4860:0000:0000:0000:0000:8888", "2001:4860:4860::8888"},
      {"None", std::nullopt},
      {"", std::nullopt},
      {"192.168.001.001", std::nullopt},  // leading zeros are no address
      {"256.1.1.1", std::nullopt},
      {"Register with which suffix", std::nullopt},
      // Whatever follows a NUL is still part of the text, not an address.
      {std::string_view("9.9.9.9\0gister", 14), std::nullopt},
      {std::string_view("::1\0", 4), std::nullopt},
      {"fe80::1%12", std::nullopt},  // a zone: the command names the interface itself
      {"fe80::1%eth0", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(canonical_address(text), want) << text;
}

TEST(ParseShowDns, TakesServersBetweenTheFirstTwoColons) {
  using Servers = std::vector<std::pair<std::size_t, std::string>>;
  const std::pair<std::string_view, Servers> cases[] = {
      {"\r\nConfiguration for interface \"Ethernet\"\r\n"
       "    Statically Configured DNS Servers:    8.8.8.8\r\n"
       "                                          8.8.4.4\r\n"
       "    Register with which suffix:           Primary only\r\n\r\n",
       {{0, "8.8.8.8"}, {1, "8.8.4.4"}}},
      // The first piece is no address: later addresses still count, at their positions.
      {"X:  None\r\n    1.1.1.1\r\n    Next: y", {{1, "1.1.1.1"}}},
      {"X:  None\r\n    Next: y", {}},
      {"Element not found.\r\n\r\n", {}},  // no colon at all
      {"", {}},
      // LF alone does not separate servers.
      {"X: 8.8.8.8\n    8.8.4.4\n    Next: y", {}},
      // The colons of an IPv6 text cut it.
      {"X:    ::ffff:8.8.8.8\r\n    Next: y", {}},
      // A NUL inside a piece does not cut the text there.
      {std::string_view("X: 1.1.1.1\r\n    9.9.9.9\0\0gister\r\n", 33), {{0, "1.1.1.1"}}},
  };
  for (const auto& [output, want] : cases) {
    Servers got;
    for (auto& s : parse_show_dns(output)) got.emplace_back(s.piece, s.address);
    EXPECT_EQ(got, want) << output;
  }
}

TEST(CommandSafeName, RejectsWhatTheInterpreterWouldActOn) {
  for (std::string_view name : {"Ethernet 2", "以太网 2", "Wi-Fi & Co ^1 !x! (a) <b> |c|", "a\\b", "t\tab"}) {
    EXPECT_TRUE(command_safe_name(name)) << name;
  }
  using namespace std::string_view_literals;
  for (auto name : {"Eth\"x"sv, "Eth%PATH%"sv, "Eth\rx"sv, "Eth\nx"sv, "Eth\0x"sv}) {
    EXPECT_FALSE(command_safe_name(name)) << name;
  }
  // Plain text to cmd; sh would run them.
  for (auto name : {"Eth$(reboot)"sv, "Eth`reboot`"sv, "$HOME"sv}) {
#ifdef _WIN32
    EXPECT_TRUE(command_safe_name(name)) << name;
#else
    EXPECT_FALSE(command_safe_name(name)) << name;
#endif
  }
}

}  // namespace
}  // namespace zelvan::app
