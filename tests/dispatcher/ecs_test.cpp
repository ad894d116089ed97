#include "zelvan-doh-main/dispatcher/ecs.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvan::dispatcher {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ParseCase {
  std::string text;
  std::uint16_t family;         // 0: an error is expected
  std::uint8_t prefix;
  std::array<std::uint8_t, 16> address;
  std::string error;            // the reason after "invalid ECS address [<text>], "
};

TEST(ECS, ParsingTable) {
  const std::array<std::uint8_t, 16> v4{192, 0, 2, 1};
  const std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  const std::array<std::uint8_t, 16> none{};
  const std::vector<ParseCase> cases = {
      // Host bits stay in the option: the encoder clears them.
      {"192.0.2.1/24", 1, 24, v4, ""},
      {"::ffff:192.0.2.1/24", 1, 24, v4, ""},
      {"192.0.2.1/32", 1, 32, v4, ""},
      {"192.0.2.1/+24", 1, 24, v4, ""},
      {"0.0.0.0/0", 1, 0, none, ""},
      {"0.0.0.0/-0", 1, 0, none, ""},
      {"2001:db8::/56", 2, 56, v6, ""},
      {"2001:db8::/128", 2, 128, v6, ""},
      {"::/0", 2, 0, none, ""},
      // An IPv4 prefix over 32 can never be encoded: refused here, not at every query.
      {"192.0.2.1/33", 0, 0, none, "invalid net mask"},
      {"::ffff:192.0.2.1/120", 0, 0, none, "invalid net mask"},
      {"192.0.2.1/128", 0, 0, none, "invalid net mask"},
      {"2001:db8::/129", 0, 0, none, "invalid net mask"},
      {"192.0.2.1/-1", 0, 0, none, "invalid net mask"},
      {"192.0.2.1/ 24", 0, 0, none, "invalid net mask"},
      {"192.0.2.1/24 ", 0, 0, none, "invalid net mask"},
      {"192.0.2.1/", 0, 0, none, "invalid net mask"},
      {"192.0.2.1/+", 0, 0, none, "invalid net mask"},
      {"192.0.2.1/0x18", 0, 0, none, "invalid net mask"},
      {"192.0.2.1/24/8", 0, 0, none, "invalid net mask"},
      {"2001:db8::/99999999999999999999999", 0, 0, none, "invalid net mask"},
      {"192.0.2.1", 0, 0, none, "not a CIDR notation"},
      {"", 0, 0, none, "not a CIDR notation"},
      {"/24", 0, 0, none, "invalid ip"},
      {"192.0.2/24", 0, 0, none, "invalid ip"},
      {"192.0.2.01/24", 0, 0, none, "invalid ip"},
      {" 192.0.2.1/24", 0, 0, none, "invalid ip"},
      {"fe80::1%eth0/64", 0, 0, none, "invalid ip"},
      {"example.com/24", 0, 0, none, "invalid ip"},
      // The address is judged before the prefix.
      {"nonsense/999", 0, 0, none, "invalid ip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = newEDNS0SubnetFromStr(c.text);
    if (c.family == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "invalid ECS address [" + c.text + "], " + c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->family, c.family);
    EXPECT_EQ(r->source_prefix, c.prefix);
    EXPECT_EQ(r->scope_prefix, 0);
    EXPECT_EQ(r->address, c.address);
  }
}

// The option as the query's packed OPT record carries it (code, length, data).
Bytes packed_option(const dns::EdnsSubnet& s) {
  dns::Msg q;
  q.set_question("example.com.", dns::TypeA);
  applyECS(q, s);
  auto wire = dns::pack(q);
  EXPECT_TRUE(wire) << wire.error().message();
  if (!wire) return {};
  // The OPT record is the last thing in the message: ".", type, class, ttl, rdlength, options.
  const std::size_t opt_header = 1 + 2 + 2 + 4 + 2;
  const std::size_t header_and_question = 12 + 13 + 4;
  return Bytes(wire->begin() + header_and_question + opt_header, wire->end());
}

TEST(ECS, EncodedAsRFC7871PrescribesWithOnlyThePrefixOctets) {
  struct Case {
    std::string text;
    Bytes option;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1/24", {0, 8, 0, 7, 0, 1, 24, 0, 192, 0, 2}},
      {"::ffff:192.0.2.1/24", {0, 8, 0, 7, 0, 1, 24, 0, 192, 0, 2}},
      {"192.0.2.255/23", {0, 8, 0, 7, 0, 1, 23, 0, 192, 0, 2}},  // bits past the prefix cleared
      {"0.0.0.0/0", {0, 8, 0, 4, 0, 1, 0, 0}},
      {"2001:db8:1:2ff::/56", {0, 8, 0, 11, 0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = newEDNS0SubnetFromStr(c.text);
    ASSERT_TRUE(s);
    EXPECT_EQ(packed_option(*s), c.option);
  }
}

dns::EdnsSubnet subnet(const char* text) {
  auto s = newEDNS0SubnetFromStr(text);
  EXPECT_TRUE(s) << text;
  return s ? *s : dns::EdnsSubnet{};
}

dns::RRPtr opt_record(std::vector<dns::EdnsOption> options, std::uint16_t udp = 4096,
                      bool do_bit = true) {
  auto rr = dns::new_opt(udp);
  dns::set_edns_do(*rr, do_bit);
  rr->as<dns::rdata::OPT>()->options = std::move(options);
  return rr;
}

const std::vector<dns::EdnsOption>& options_of(const dns::RRPtr& rr) {
  return rr->as<dns::rdata::OPT>()->options;
}

TEST(ECS, ApplyAndCheck) {
  const auto ours = subnet("192.0.2.1/24");
  const auto theirs = subnet("198.51.100.0/24");
  const dns::EdnsOption cookie = dns::EdnsRaw{10, {1, 2, 3, 4, 5, 6, 7, 8}};
  const dns::EdnsOption padding = dns::EdnsRaw{12, {0, 0}};

  {
    SCOPED_TRACE("no OPT record: one is added at the end, payload 1480, only the option");
    dns::Msg q;
    q.set_question("example.com.", dns::TypeA);
    auto glue = dns::new_rr("ns.example.com.", dns::TypeA, 60, dns::rdata::A{{192, 0, 2, 53}});
    q.extra.push_back(glue);
    EXPECT_FALSE(checkMsgHasECS(q));
    EXPECT_EQ(&applyECS(q, ours), &q);
    ASSERT_EQ(q.extra.size(), 2u);
    EXPECT_EQ(q.extra[0], glue);
    const auto& opt = q.extra[1];
    EXPECT_EQ(opt->name, ".");
    EXPECT_EQ(opt->rrtype, dns::TypeOPT);
    EXPECT_EQ(dns::edns_udp_size(*opt), 1480);
    EXPECT_EQ(opt->ttl, 0u);
    EXPECT_EQ(options_of(opt), std::vector<dns::EdnsOption>{ours});
    EXPECT_TRUE(checkMsgHasECS(q));
  }
  {
    SCOPED_TRACE("OPT with other options: they stay, the option goes last");
    dns::Msg q;
    q.set_question("example.com.", dns::TypeA);
    q.extra.push_back(opt_record({cookie, padding}));
    EXPECT_FALSE(checkMsgHasECS(q));
    applyECS(q, ours);
    ASSERT_EQ(q.extra.size(), 1u);
    EXPECT_EQ(dns::edns_udp_size(*q.extra[0]), 4096);
    EXPECT_TRUE(dns::edns_do(*q.extra[0]));
    EXPECT_EQ(options_of(q.extra[0]), (std::vector<dns::EdnsOption>{cookie, padding, ours}));
  }
  {
    SCOPED_TRACE("OPT without options");
    dns::Msg q;
    q.set_question("example.com.", dns::TypeA);
    q.set_edns0(1232);
    applyECS(q, ours);
    EXPECT_EQ(dns::edns_udp_size(*q.extra[0]), 1232);
    EXPECT_EQ(options_of(q.extra[0]), std::vector<dns::EdnsOption>{ours});
  }
  {
    SCOPED_TRACE("two client subnets: only the first is replaced, in its place");
    dns::Msg q;
    q.set_question("example.com.", dns::TypeA);
    q.extra.push_back(opt_record({cookie, theirs, padding, theirs}));
    EXPECT_TRUE(checkMsgHasECS(q));
    applyECS(q, ours);
    EXPECT_EQ(options_of(q.extra[0]),
              (std::vector<dns::EdnsOption>{cookie, ours, padding, theirs}));
  }
  {
    SCOPED_TRACE("of two OPT records only the last counts");
    dns::Msg q;
    q.set_question("example.com.", dns::TypeA);
    q.extra.push_back(opt_record({theirs}));
    q.extra.push_back(opt_record({cookie}));
    EXPECT_FALSE(checkMsgHasECS(q));
    applyECS(q, ours);
    EXPECT_EQ(options_of(q.extra[0]), std::vector<dns::EdnsOption>{theirs});
    EXPECT_EQ(options_of(q.extra[1]), (std::vector<dns::EdnsOption>{cookie, ours}));
  }
}

TEST(ECS, AQueryFromTheWireGainsTheOptionAndDecodesBackToIt) {
  dns::Msg q;
  q.set_question("example.com.", dns::TypeAAAA);
  q.set_edns0(4096, true);
  auto wire = dns::pack(q);
  ASSERT_TRUE(wire);
  auto decoded = dns::unpack(*wire);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(checkMsgHasECS(*decoded));

  applyECS(*decoded, subnet("2001:db8::1/48"));
  auto again = dns::pack(*decoded);
  ASSERT_TRUE(again) << again.error().message();
  auto back = dns::unpack(*again);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(checkMsgHasECS(*back));
  // What a server reads: the prefix's octets, nothing of the host part.
  const auto& got = std::get<dns::EdnsSubnet>(options_of(back->extra.back())[0]);
  EXPECT_EQ(got.family, 2);
  EXPECT_EQ(got.source_prefix, 48);
  EXPECT_EQ(got.address, (std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0}));
}

}  // namespace
}  // namespace zelvan::dispatcher
