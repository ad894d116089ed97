// EDNS0: the client-subnet option on the wire (RFC 7871) and the extended rcode (RFC 6891).

#include <gtest/gtest.h>

#include "dns/message.hpp"
#include "wire_support.hpp"

namespace zelvan::dns {
namespace {

using test::Bytes;

// The OPT record's RDATA of a query carrying only this subnet option.
Result<Bytes> subnet_rdata(const EdnsSubnet& s) {
  Msg m;
  m.header.id = 1;
  m.set_edns0(1480);
  m.is_edns0()->as<rdata::OPT>()->options.push_back(s);
  auto wire = pack(m);
  if (!wire) return fail(wire.error());
  // Header (12), root owner (1), type, class, ttl, rdlength (10).
  return Bytes(wire->begin() + 23, wire->end());
}

TEST(Edns, SubnetAddressIsCutToThePrefix) {
  struct Case {
    const char* what;
    EdnsSubnet in;
    Bytes rdata;          // option code, length, family, source, scope, address
    EdnsSubnet decoded;   // what the receiver sees
  };
  const Case cases[] = {
      {"192.0.2.1/24", {1, 24, 0, {192, 0, 2, 1}}, {0, 8, 0, 7, 0, 1, 24, 0, 192, 0, 2},
       {1, 24, 0, {192, 0, 2}}},
      {"0.0.0.0/0 sends no address", {1, 0, 0, {10, 1, 2, 3}}, {0, 8, 0, 4, 0, 1, 0, 0},
       {1, 0, 0, {}}},
      {"host bits inside the last octet", {1, 20, 0, {198, 51, 255, 7}},
       {0, 8, 0, 7, 0, 1, 20, 0, 198, 51, 0xf0}, {1, 20, 0, {198, 51, 0xf0}}},
      {"/32 keeps everything", {1, 32, 0, {192, 0, 2, 1}}, {0, 8, 0, 8, 0, 1, 32, 0, 192, 0, 2, 1},
       {1, 32, 0, {192, 0, 2, 1}}},
      {"2001:db8:ff::/56", {2, 56, 0, {0x20, 1, 0x0d, 0xb8, 0, 0xff, 0x12, 0x34}},
       {0, 8, 0, 11, 0, 2, 56, 0, 0x20, 1, 0x0d, 0xb8, 0, 0xff, 0x12},
       {2, 56, 0, {0x20, 1, 0x0d, 0xb8, 0, 0xff, 0x12}}},
      {"scope is carried", {2, 0, 48, {}}, {0, 8, 0, 4, 0, 2, 0, 48}, {2, 0, 48, {}}},
      {"family 0, no prefix: a client asking for no subnet", {0, 0, 0, {}},
       {0, 8, 0, 4, 0, 0, 0, 0}, {0, 0, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rdata = subnet_rdata(c.in);
    ASSERT_TRUE(rdata) << rdata.error().message();
    EXPECT_EQ(*rdata, c.rdata);
    // And back.
    Msg m;
    m.set_edns0(1480);
    m.is_edns0()->as<rdata::OPT>()->options.push_back(c.in);
    auto back = unpack(*pack(m));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(std::get<EdnsSubnet>(back->is_edns0()->as<rdata::OPT>()->options[0]), c.decoded);
  }
}

TEST(Edns, SubnetsThatCannotBeEncoded) {
  for (const EdnsSubnet& s : {EdnsSubnet{1, 33, 0, {}}, EdnsSubnet{2, 129, 0, {}},
                              EdnsSubnet{3, 0, 0, {}}, EdnsSubnet{1, 24, 33, {}},
                              EdnsSubnet{0, 8, 0, {}}, EdnsSubnet{0, 0, 8, {}}}) {
    auto r = subnet_rdata(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), err_bad_ecs));
  }
}

TEST(Edns, OtherOptionsKeepTheirOrderAndBytes) {
  Msg m;
  m.set_question("example.com.", TypeA);
  m.set_edns0(4096, true);
  auto& opts = m.is_edns0()->as<rdata::OPT>()->options;
  opts.push_back(EdnsRaw{EdnsCodeCookie, {1, 2, 3, 4, 5, 6, 7, 8}});
  opts.push_back(EdnsSubnet{1, 16, 0, {10, 20}});
  opts.push_back(EdnsRaw{EdnsCodePadding, {}});
  auto back = unpack(*pack(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(option_code(back->is_edns0()->as<rdata::OPT>()->options[2]), EdnsCodePadding);
}

TEST(Edns, ExtendedRcodeTravelsInOpt) {
  Msg m;
  m.header.response = true;
  m.header.rcode = RcodeBadVers;  // 16: header 0, OPT extended 1
  m.set_edns0(1232);
  auto wire = pack(m);
  ASSERT_TRUE(wire);
  EXPECT_EQ((*wire)[3] & 0x0F, 0);
  EXPECT_EQ((*wire)[12 + 1 + 4], 1);  // first TTL octet of the OPT record
  auto back = unpack(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.rcode, RcodeBadVers);
  EXPECT_EQ(edns_extended_rcode(*back->is_edns0()), 1);

  // A decoded BADVERS reply given another rcode keeps none of its old extended bits.
  for (std::uint16_t rcode : {RcodeSuccess, RcodeNameError, RcodeBadVers}) {
    SCOPED_TRACE(rcode);
    auto badvers = unpack(test::Wire{}.header(0, 0, 0, 1).u8(0).rr_fixed(41, 1232, 0x01000000, 0).b);
    ASSERT_TRUE(badvers);
    ASSERT_EQ(badvers->header.rcode, RcodeBadVers);
    badvers->header.rcode = rcode;
    auto again = pack(*badvers, Encoding::fresh);
    ASSERT_TRUE(again);
    auto read = unpack(*again);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->header.rcode, rcode);
  }

  // Without an OPT record the extended bits have nowhere to go.
  Msg bare;
  bare.header.rcode = RcodeBadVers;
  auto err = pack(bare);
  ASSERT_FALSE(err);
  EXPECT_TRUE(is(err.error(), err_bad_rcode));
}

TEST(Edns, PackRejectsMisplacedOrDuplicateOpt) {
  Msg answer_opt;
  answer_opt.answer.push_back(new_opt());
  Msg two;
  two.extra = {new_opt(), new_opt()};
  Msg named;
  named.extra.push_back(new_rr("a.", TypeOPT, 0, rdata::OPT{}, 512));
  struct Case {
    const Msg* m;
    const Error* err;
  };
  for (const auto& c : {Case{&answer_opt, &err_opt_misplaced}, Case{&two, &err_opt_duplicate},
                        Case{&named, &err_bad_opt}}) {
    auto r = pack(*c.m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), *c.err)) << r.error().message();
  }
}

}  // namespace
}  // namespace zelvan::dns
