/*
 * Exercises the network list. ParseCIDR turns IPv4, IPv4-mapped and IPv6 text into one 128-bit
 * form, held as two 64-bit words plus a mask, and Conv reads raw 16-byte addresses into the same
 * form. A List gathers networks through Append or Merge and must be Sort-ed before Contains;
 * sorting orders networks by start and keeps only the widest of nested ones. Lists can also be
 * loaded from a file or a stream, and every error text is compared whole.
 */
#include "zelvan-doh-main/dispatcher/netlist/list.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "zelvan-doh-main/dispatcher/netlist/net.hpp"

namespace zelvan::dispatcher::netlist {
namespace {

// Parses a network for test data; a bad text fails the current test with the parser's message and
// yields a default Net, so the caller carries on.
Net cidr(std::string_view text) {
  auto net = ParseCIDR(text);
  EXPECT_TRUE(net) << text << ": " << net.error().message();
  return net.value_or(Net{});
}

// Reads a bare address as a full-length network and keeps only its address words.
IPv6 addr(std::string_view text) { return cidr(text).ip; }

constexpr std::uint64_t v4_word(std::uint32_t v4) { return 0x0000ffff00000000ULL | v4; }

TEST(ParseCIDR, NormalisesNetworksIntoTheIPv6Space) {
  struct Case {
    const char* text;
    IPv6 ip;
    unsigned prefix_len;
  };
  const Case cases[] = {
      {"1.2.3.4", {0, v4_word(0x01020304)}, 128},
      {"10.1.2.3/8", {0, v4_word(0x0a000000)}, 104},  // host bits dropped
      {"0.0.0.0/0", {0, v4_word(0)}, 96},
      {"255.255.255.255/32", {0, v4_word(0xffffffff)}, 128},
      {"::ffff:1.2.3.4/24", {0, v4_word(0x01020300)}, 120},  // mapped form counts as IPv4
      {"::ffff:102:304", {0, v4_word(0x01020304)}, 128},
      {"::1.2.3.4/120", {0, 0x01020300}, 120},  // IPv4-compatible is plain IPv6
      {"2001:db8::1/32", {0x20010db800000000ULL, 0}, 32},
      {"2001:DB8:0:0:1::/80", {0x20010db800000000ULL, 0x0001000000000000ULL}, 80},
      {"2001:db8::/64", {0x20010db800000000ULL, 0}, 64},
      {"2001:db8::ffff:ffff:ffff:ffff/65", {0x20010db800000000ULL, 0x8000000000000000ULL}, 65},
      {"1:2:3:4:5:6:7::", {0x0001000200030004ULL, 0x0005000600070000ULL}, 128},
      {"1:2:3:4:5:6:1.2.3.4", {0x0001000200030004ULL, 0x0005000601020304ULL}, 128},
      {"::/0", {0, 0}, 0},
      {"::/010", {0, 0}, 10},  // a leading zero is just a digit
  };
  for (const auto& c : cases) {
    auto net = ParseCIDR(c.text);
    ASSERT_TRUE(net) << c.text << ": " << net.error().message();
    EXPECT_EQ(net->ip, c.ip) << c.text;
    // Comparing against make_mask lets each row state a prefix length instead of two raw mask
    // words.
    EXPECT_EQ(net->mask, make_mask(c.prefix_len)) << c.text;
  }
}

TEST(ParseCIDR, RejectsBadTextsWithTheWholeText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Mapped forms take an IPv4 prefix of at most 32, so /120 and /96 on ::ffff: overflow. The mask
  // must be decimal digits only, and a too-long number counts as invalid rather than as overflow.
  // IPv4 text needs exactly four dotted parts without leading zeros. Each message repeats the full
  // input.
  const Case cases[] = {
      {"1.2.3.4/33", "cidr mask 1.2.3.4/33 overflow"},
      {"::ffff:1.2.3.4/120", "cidr mask ::ffff:1.2.3.4/120 overflow"},
      {"::ffff:0:0/96", "cidr mask ::ffff:0:0/96 overflow"},
      {"2001:db8::/129", "cidr mask 2001:db8::/129 overflow"},
      {"1.2.3.4/", "invalid cidr mask 1.2.3.4/"},
      {"1.2.3.4/+8", "invalid cidr mask 1.2.3.4/+8"},
      {"1.2.3.4/-8", "invalid cidr mask 1.2.3.4/-8"},
      {"1.2.3.4/ 8", "invalid cidr mask 1.2.3.4/ 8"},
      {"1.2.3.4/8/8", "invalid cidr mask 1.2.3.4/8/8"},
      {"1.2.3.4/99999999999999999999999", "invalid cidr mask 1.2.3.4/99999999999999999999999"},
      {"1.2.3.4 /8", "invalid cidr ip string 1.2.3.4 /8"},
      {"", "invalid cidr ip string "},
      {"/8", "invalid cidr ip string /8"},
      {"1.2.3", "invalid cidr ip string 1.2.3"},
      {"1.2.3.4.5", "invalid cidr ip string 1.2.3.4.5"},
      {"01.2.3.4", "invalid cidr ip string 01.2.3.4"},
      {"256.1.1.1", "invalid cidr ip string 256.1.1.1"},
      {"127.1", "invalid cidr ip string 127.1"},
      {"example.com", "invalid cidr ip string example.com"},
      {"fe80::1%eth0", "invalid cidr ip string fe80::1%eth0"},
      {"1:2:3:4:5:6:7:8:9", "invalid cidr ip string 1:2:3:4:5:6:7:8:9"},
      {"1:2:3:4:5:6:7::8", "invalid cidr ip string 1:2:3:4:5:6:7::8"},  // "::" for no group
      {"1::2::3", "invalid cidr ip string 1::2::3"},
      {"12345::", "invalid cidr ip string 12345::"},
      {":1::", "invalid cidr ip string :1::"},
      {"1:", "invalid cidr ip string 1:"},
      {"1.2.3.4::", "invalid cidr ip string 1.2.3.4::"},
      {"::1.2.3.4:5", "invalid cidr ip string ::1.2.3.4:5"},
      {"1:2:3:4:5:6:7:1.2.3.4", "invalid cidr ip string 1:2:3:4:5:6:7:1.2.3.4"},
  };
  for (const auto& c : cases) {
    auto net = ParseCIDR(c.text);
    ASSERT_FALSE(net) << c.text;
    EXPECT_EQ(net.error().message(), c.error);
  }
}

// Conv reads bytes 0 to 7 as the big-endian high word and bytes 8 to 15 as the low word; a 4-byte
// array aborts with the given message.
TEST(Conv, ReadsTwoBigEndianWords) {
  const std::uint8_t bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(Conv(bytes), (IPv6{0x20010db801020304ULL, 0x05060708090a0b0cULL}));
  const std::uint8_t four[4] = {1, 2, 3, 4};
  EXPECT_DEATH(Conv(four), "ip is not a 16-byte ipv6");
}

TEST(NetList, LoadSortsAndMergesNestedNetworks) {
  auto list = NewListFromFile("fixtures/lists/networks.txt");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_TRUE(list->sorted());
  // The loaded list must equal these six networks in this order; the IPv4 entries sort first
  // because their high word is 0, below the 0x20010db8 start of 2001:db8::/32.
  const std::vector<Net> want = {
      cidr("10.0.0.0/8"),       cidr("100.64.0.0/10"),    cidr("172.16.5.4"),
      cidr("192.168.1.0/25"),   cidr("192.168.1.128/25"),  // adjacent networks stay apart
      cidr("2001:db8::/32"),
  };
  EXPECT_EQ(std::vector<Net>(list->elems().begin(), list->elems().end()), want);

  struct Case {
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"10.200.0.1", true},   {"10.1.2.3", true},          {"9.255.255.255", false},
      {"::", false},          {"::1", false},              {"100.127.255.255", true},
      {"100.128.0.0", false}, {"172.16.5.4", true},        {"172.16.5.5", false},
      {"192.168.1.200", true}, {"192.168.2.1", false},     {"2001:db8:ffff::1", true},
      {"2001:db9::", false},  {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"::10.200.0.1", false},  // not the IPv4-mapped form
  };
  for (const auto& c : cases) EXPECT_EQ(list->Contains(addr(c.address)), c.contained) << c.address;
}

// Three networks with the same start must sort down to the single /8 in every listed order, so the
// result does not depend on insertion order.
TEST(NetList, WiderNetworkWinsWhateverTheOrderOfSameStartNetworks) {
  const std::vector<std::vector<const char*>> orders = {
      {"10.0.0.0/16", "10.0.0.0/8", "10.0.0.0/24"},
      {"10.0.0.0/8", "10.0.0.0/24", "10.0.0.0/16"},
      {"10.0.0.0/24", "10.0.0.0/16", "10.0.0.0/8"},
  };
  for (const auto& order : orders) {
    List list;
    for (const char* text : order) list.Append(cidr(text));
    list.Sort();
    ASSERT_EQ(list.Len(), 1u);
    EXPECT_EQ(list.elems()[0], cidr("10.0.0.0/8"));
    EXPECT_TRUE(list.Contains(addr("10.200.0.1")));
  }
}

TEST(NetList, AppendAndMergeNeedSortBeforeLookups) {
  List a;
  a.Append(cidr("0.0.0.0/0"));
  a.Sort();
  EXPECT_TRUE(a.Contains(addr("1.2.3.4")));
  EXPECT_TRUE(a.Contains(addr("255.255.255.255")));
  EXPECT_FALSE(a.Contains(addr("2001:db8::1")));  // all of IPv4, nothing else
  EXPECT_FALSE(a.Contains(addr("::1.2.3.4")));

  List b;
  b.Append(cidr("::/0"));
  // Merge adds b's networks and leaves the list marked unsorted, so Contains aborts until Sort
  // runs again.
  a.Merge(b);
  EXPECT_FALSE(a.sorted());
  EXPECT_DEATH(a.Contains(addr("1.2.3.4")), "list is not sorted");
  a.Sort();
  ASSERT_EQ(a.Len(), 1u);  // ::/0 takes in the IPv4 space
  EXPECT_TRUE(a.Contains(addr("1.2.3.4")));
  EXPECT_TRUE(a.Contains(addr("2001:db8::1")));
  EXPECT_TRUE(a.Less(0, 0));  // equal starts count as less-or-equal
}

// Load errors name the 1-based line. A missing file reports "open <path>: " followed by the
// system's text. An empty file yields an empty, already-sorted list that contains nothing.
TEST(NetList, LoaderErrorsAndEndings) {
  auto bad = NewListFromFile("fixtures/lists/networks_bad_line3.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invaild CIDR format in line 3");

  auto missing = NewListFromFile("fixtures/lists/missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open fixtures/lists/missing.txt: "));

  auto empty = NewListFromFile("fixtures/lists/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sorted());
  EXPECT_FALSE(empty->Contains(addr("10.0.0.1")));

  // Comment and blank lines count; CRLF lines count once.
  std::istringstream crlf("# c\r\n\r\n10.0.0.0/8\r\n10.0.0.0/x\r\n");
  EXPECT_EQ(NewListFromReader(crlf).error().message(), "invaild CIDR format in line 4");

  // A byte order mark before the first line (a Windows editor's) is no part of it.
  std::istringstream bom("\xEF\xBB\xBF" "10.0.0.0/8\r\n");
  auto with_bom = NewListFromReader(bom);
  ASSERT_TRUE(with_bom) << with_bom.error().message();
  EXPECT_TRUE(with_bom->Contains(addr("10.1.2.3")));

  // A line over 64 KiB ends the input: what came before is loaded and sorted.
  std::istringstream cut("192.168.0.0/16\n10.0.0.0/8\n#" + std::string(70000, 'x') +
                         "\n1.2.3.4\nnot a network\n");
  auto list = NewListFromReader(cut);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(std::vector<Net>(list->elems().begin(), list->elems().end()),
            (std::vector<Net>{cidr("10.0.0.0/8"), cidr("192.168.0.0/16")}));
}

}  // namespace
}  // namespace zelvan::dispatcher::netlist
