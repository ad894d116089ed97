#include "dns/name.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "dns/errors.hpp"

namespace zelvan::dns {
namespace {

std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(IsDomainName, Table) {
  const std::string l63 = rep("a", 63);
  const std::string l62 = rep("a", 62);
  struct Case {
    std::string name;
    bool ok;
    int labels;  // checked only when ok
  };
  const Case cases[] = {
      {"example.com.", true, 2},
      {".", true, 0},
      {"", false, 0},
      {"example.com", false, 0},    // no final dot
      {"example.com\\.", false, 0}, // the final dot is escaped
      {"a\\\\.", true, 1},          // an escaped backslash, then the final dot
      {"a..b.", false, 0},
      {"..", false, 0},
      {".a.", true, 2},             // a leading dot is an empty first label
      {"a\\.b.", true, 1},
      {"\\999\\000x.", true, 1},    // \DDD stands for one octet whatever its value
      {"MiXeD.Case.", true, 2},
      {"sp ace.@;().", true, 2},    // any other octet is accepted
      {l63 + ".", true, 1},
      {l63 + "a.", false, 0},
      {rep("\\065", 63) + ".", true, 1},  // escapes count as the octets they stand for
      {rep("\\065", 64) + ".", false, 0},
      // (1 + 63) * 3 + (1 + 62) = 255; adding a 1-octet label makes 257.
      {rep(l63 + ".", 3) + l62 + ".", true, 4},
      {rep(l63 + ".", 4), true, 4},   // exactly 256
      {rep(l63 + ".", 3) + l62 + ".a.", false, 0},
  };
  for (const auto& c : cases) {
    auto [labels, ok] = is_domain_name(c.name);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(labels, c.labels) << c.name;
    }
  }
}

TEST(Name, FqdnAddsOnlyAMissingDot) {
  EXPECT_EQ(fqdn("example.com"), "example.com.");
  EXPECT_EQ(fqdn("example.com."), "example.com.");
  EXPECT_EQ(fqdn("a\\."), "a\\..");
  EXPECT_EQ(fqdn(""), ".");
}

// Presentation form -> wire -> presentation form gives the canonical spelling.
TEST(Name, WireRoundTripUsesCanonicalEscapes) {
  struct Case {
    std::string in;
    std::string wire_hex_prefix;  // first octets of the wire form, as a check of the parsing
    std::string canonical;
  };
  const Case cases[] = {
      {".", "00", "."},
      {"Example.COM.", "074578616d706c6503434f4d00", "Example.COM."},
      {"a\\.b.c.", "03612e6201630", "a\\.b.c."},
      {"\\097bc.", "0361626300", "abc."},                 // \DDD of a plain letter
      {"\\(\\)\\;\\ \\@\\\"\\\\.", "07", "\\(\\)\\;\\ \\@\\\"\\\\."},
      {"\\000\\255\\127~.", "0400ff7f7e00", "\\000\\255\\127~."},
      {"\\x.", "017800", "x."},                          // backslash + ordinary char
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 255> wire{};
    auto n = name_to_wire(c.in, wire);
    ASSERT_TRUE(n) << c.in << ": " << n.error().message();
    std::string hex;
    for (std::size_t i = 0; i < *n; ++i) hex += fmt::format("{:02x}", wire[i]);
    EXPECT_TRUE(hex.starts_with(c.wire_hex_prefix)) << c.in << " -> " << hex;
    std::string back = "garbage";
    wire_to_name(std::span<const std::uint8_t>(wire.data(), *n), back);
    EXPECT_EQ(back, c.canonical);
  }
}

TEST(Name, ToWireErrors) {
  const std::string l63 = rep("a", 63);
  struct Case {
    std::string in;
    const Error* err;
  };
  const Case cases[] = {
      {"", &err_not_fqdn},
      {"example.com", &err_not_fqdn},
      {"a..b.", &err_bad_name},
      {".a.", &err_bad_name},
      {"\\256.", &err_bad_name},
      {l63 + "a.", &err_label_too_long},
      // 4 * (1 + 63) + 1 = 257 octets on the wire.
      {rep(l63 + ".", 4), &err_name_too_long},
      // At the end of the room the name's limit comes before the label's, with and without an
      // escape in the name (the two take different walks).
      {rep(l63 + ".", 3) + rep("a", 62) + ".", &err_name_too_long},
      {rep(l63 + ".", 3) + "\\a" + rep("a", 61) + ".", &err_name_too_long},
      {rep(l63 + ".", 3) + rep("a", 64) + ".", &err_name_too_long},
      {rep(l63 + ".", 3) + rep("a", 61) + ".b.", &err_name_too_long},
      {rep(l63 + ".", 3) + rep("a", 61) + ".\\b.", &err_name_too_long},
      {"\\a" + l63 + ".", &err_label_too_long},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 255> wire{};
    auto n = name_to_wire(c.in, wire);
    ASSERT_FALSE(n) << c.in;
    EXPECT_TRUE(is(n.error(), *c.err)) << c.in << ": " << n.error().message();
  }
  // The longest legal name: (1 + 63) * 3 + (1 + 61) + 1 = 255.
  std::array<std::uint8_t, 255> wire{};
  auto n = name_to_wire(rep(l63 + ".", 3) + rep("a", 61) + ".", wire);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 255u);
}

}  // namespace
}  // namespace zelvan::dns
