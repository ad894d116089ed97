// Hostile and broken input: every case decodes to a specific error, never a crash or a hang.

#include <string>

#include <gtest/gtest.h>

#include "dns/message.hpp"
#include "wire_support.hpp"

namespace zelvan::dns {
namespace {

using test::Bytes;
using test::Wire;

Wire reply(unsigned qd, unsigned an, unsigned ns, unsigned ar) {
  return Wire{}.header(qd, an, ns, ar);
}

// k pointers, each to the one before, after a root octet: a legal but long chain.
Wire pointer_chain(int k) {
  Wire w = reply(0, 2, 0, 0);
  // First record: owner ".", unknown type 0xFF00 whose RDATA holds the chain.
  const unsigned rdlength = 1 + 2 * static_cast<unsigned>(k);
  w.u8(0).rr_fixed(0xFF00, 1, 0, rdlength);
  const std::size_t root_at = w.size();
  w.u8(0);
  for (int i = 0; i < k; ++i) w.pointer(static_cast<unsigned>(root_at + 2 * i - (i == 0 ? 0 : 1)));
  // Second record: owner is a pointer to the last pointer of the chain.
  w.pointer(static_cast<unsigned>(root_at + 2 * k - 1)).rr_fixed(1, 1, 0, 4).raw({1, 2, 3, 4});
  return w;
}

std::string label(std::size_t n) { return std::string(n, 'x'); }

TEST(Malformed, EveryCaseGivesItsError) {
  const Bytes valid = reply(1, 1, 0, 0).question("a.example").name("a.example")
                          .rr_fixed(1, 1, 60, 4).raw({192, 0, 2, 1}).b;
  ASSERT_TRUE(unpack(valid));

  struct Case {
    const char* what;
    Bytes wire;
    const Error* err;
  };
  std::vector<Case> cases = {
      {"empty", {}, &err_short_read},
      {"11 header octets", Bytes(valid.begin(), valid.begin() + 11), &err_short_read},
      {"question promised, none there", reply(1, 0, 0, 0).b, &err_section_count},
      {"answer promised, none there", reply(1, 1, 0, 0).question("a").b, &err_section_count},
      {"additional promised, none there", reply(0, 0, 0, 3).b, &err_section_count},
      {"question name cut inside a label", reply(1, 0, 0, 0).u8(7).text("exa").b, &err_truncated},
      {"question name without its root octet", reply(1, 0, 0, 0).u8(1).text("a").b, &err_truncated},
      {"question without type and class", reply(1, 0, 0, 0).name("a").u16(1).b, &err_truncated},
      {"record cut in its fixed part", reply(0, 1, 0, 0).name("a").u16(1).u16(1).b, &err_truncated},
      {"record cut at every octet", Bytes(valid.begin(), valid.end() - 5), &err_truncated},
      {"rdlength past the end", reply(0, 1, 0, 0).name("a").rr_fixed(1, 1, 0, 5).raw({1, 2, 3, 4}).b,
       &err_rdlength},
      {"pointer to itself", reply(1, 0, 0, 0).pointer(12).u32(0x00010001).b, &err_bad_pointer},
      {"owner pointing to itself where a question would be",
       reply(0, 1, 0, 0).pointer(12).rr_fixed(1, 1, 0, 4).raw({1, 2, 3, 4}).b, &err_bad_pointer},
      {"forward pointer", reply(1, 0, 0, 0).pointer(16).u16(0).name("a").u32(0x00010001).b,
       &err_bad_pointer},
      {"pointer back into its own name", reply(1, 0, 0, 0).u8(1).text("a").pointer(12).u32(0x00010001).b,
       &err_bad_pointer},
      {"loop through two names",
       reply(2, 0, 0, 0).u8(1).text("a").pointer(20).u32(0x00010001)     // a -> forward
           .u8(1).text("b").pointer(12).u32(0x00010001).b,
       &err_bad_pointer},
      {"pointer onto the header flags", reply(1, 0, 0, 0).pointer(2).u32(0x00010001).b, &err_bad_label},
      // The owner's TTL ends in 5, read as a label through the pointer: it would run on over the
      // rdlength and the pointer itself to the 'x' and the root after the record.
      {"name through a pointer running on past the pointer",
       reply(0, 1, 0, 0).u8(0).rr_fixed(5, 1, 5, 2).pointer(20).u8('x').u8(0).b, &err_truncated},
      {"pointer cut after one octet", reply(1, 0, 0, 0).u8(0xC0).b, &err_truncated},
      {"too many pointers", pointer_chain(130).b, &err_too_many_pointers},
      {"label type 0x40 (64-octet length)", reply(1, 0, 0, 0).u8(64).text(label(64)).u8(0).u32(0x00010001).b,
       &err_bad_label},
      {"label type 0x80", reply(1, 0, 0, 0).u8(0x80).u8(0).u32(0x00010001).b, &err_bad_label},
      {"name over 255 octets",
       reply(1, 0, 0, 0).name(label(63) + "." + label(63) + "." + label(63) + "." + label(63))
           .u32(0x00010001).b,
       &err_name_too_long},
      // A 193-octet name in a CNAME, then an owner of one 63-octet label pointing to it: 258.
      {"name over 255 octets through a pointer",
       reply(0, 2, 0, 0).u8(0).rr_fixed(5, 1, 0, 193).name(label(63) + "." + label(63) + "." + label(63))
           .u8(63).text(label(63)).pointer(23).rr_fixed(1, 1, 0, 4).raw({1, 2, 3, 4}).b,
       &err_name_too_long},
      {"A with 5 octets", reply(0, 1, 0, 0).name("a").rr_fixed(1, 1, 0, 5).raw({1, 2, 3, 4, 5}).b,
       &err_bad_rdata},
      {"AAAA with 4 octets", reply(0, 1, 0, 0).name("a").rr_fixed(28, 1, 0, 4).raw({1, 2, 3, 4}).b,
       &err_bad_rdata},
      {"CNAME running past its rdata",
       reply(0, 1, 0, 0).name("a").rr_fixed(5, 1, 0, 3).name("abc").b, &err_bad_rdata},
      {"CNAME with octets after the name",
       reply(0, 1, 0, 0).name("a").rr_fixed(5, 1, 0, 4).name("a").u8(0).b, &err_bad_rdata},
      {"MX with only a preference", reply(0, 1, 0, 0).name("a").rr_fixed(15, 1, 0, 2).u16(10).b,
       &err_bad_rdata},
      {"SOA without its numbers",
       reply(0, 1, 0, 0).name("a").rr_fixed(6, 1, 0, 6).name("").name("").raw({0, 0, 0, 0}).b,
       &err_bad_rdata},
      {"TXT string longer than its rdata",
       reply(0, 1, 0, 0).name("a").rr_fixed(16, 1, 0, 3).u8(5).text("ab").b, &err_bad_rdata},
      {"OPT in the answer section", reply(0, 1, 0, 0).u8(0).rr_fixed(41, 512, 0, 0).b,
       &err_opt_misplaced},
      {"OPT in the authority section", reply(0, 0, 1, 0).u8(0).rr_fixed(41, 512, 0, 0).b,
       &err_opt_misplaced},
      {"two OPT records",
       reply(0, 0, 0, 2).u8(0).rr_fixed(41, 512, 0, 0).u8(0).rr_fixed(41, 512, 0, 0).b,
       &err_opt_duplicate},
      {"OPT with a non-root name", reply(0, 0, 0, 1).name("a").rr_fixed(41, 512, 0, 0).b,
       &err_bad_opt},
      {"OPT option cut in its header", reply(0, 0, 0, 1).u8(0).rr_fixed(41, 512, 0, 3).raw({0, 10, 0}).b,
       &err_bad_opt},
      {"OPT option longer than the record",
       reply(0, 0, 0, 1).u8(0).rr_fixed(41, 512, 0, 6).u16(10).u16(8).raw({1, 2}).b, &err_bad_opt},
      {"ECS: more octets than the prefix covers",
       reply(0, 0, 0, 1).u8(0).rr_fixed(41, 512, 0, 12).u16(8).u16(8).u16(1).u8(24).u8(0)
           .raw({192, 0, 2, 0}).b,
       &err_bad_ecs},
      {"ECS: fewer octets than the prefix covers",
       reply(0, 0, 0, 1).u8(0).rr_fixed(41, 512, 0, 10).u16(8).u16(6).u16(1).u8(24).u8(0)
           .raw({192, 0}).b,
       &err_bad_ecs},
      {"ECS: bits set beyond the prefix",
       reply(0, 0, 0, 1).u8(0).rr_fixed(41, 512, 0, 11).u16(8).u16(7).u16(1).u8(20).u8(0)
           .raw({192, 0, 0x2f}).b,
       &err_bad_ecs},
      {"ECS: IPv4 prefix over 32",
       reply(0, 0, 0, 1).u8(0).rr_fixed(41, 512, 0, 13).u16(8).u16(9).u16(1).u8(33).u8(0)
           .raw({1, 2, 3, 4, 0}).b,
       &err_bad_ecs},
      {"ECS: unknown family", reply(0, 0, 0, 1).u8(0).rr_fixed(41, 512, 0, 8).u16(8).u16(4).u16(3).u8(0).u8(0).b,
       &err_bad_ecs},
      {"ECS: family 0 with a prefix",
       reply(0, 0, 0, 1).u8(0).rr_fixed(41, 512, 0, 9).u16(8).u16(5).u16(0).u8(8).u8(0).u8(10).b,
       &err_bad_ecs},
      {"ECS: shorter than its fixed part",
       reply(0, 0, 0, 1).u8(0).rr_fixed(41, 512, 0, 7).u16(8).u16(3).u16(1).u8(0).b, &err_bad_ecs},
  };
  for (const auto& c : cases) {
    Msg m;
    auto ok = unpack(c.wire, m);
    ASSERT_FALSE(ok) << c.what;
    EXPECT_TRUE(is(ok.error(), *c.err)) << c.what << ": got \"" << ok.error().message() << "\"";
  }
}

TEST(Malformed, LimitsThatStillPass) {
  // A chain of 100 backward pointers is legal (the cap is 126 hops).
  auto chained = unpack(pointer_chain(100).b);
  ASSERT_TRUE(chained) << chained.error().message();
  EXPECT_EQ(chained->answer[1]->name, ".");
  // A 255-octet name decodes; trailing octets after the sections are ignored.
  const std::string longest = label(63) + "." + label(63) + "." + label(63) + "." + label(61);
  auto m = unpack(reply(1, 0, 0, 0).question(longest).raw({0xde, 0xad}).b);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->question[0].name, longest + ".");
  // Empty RDATA (as in dynamic updates) of a typed record is kept opaque.
  auto del = unpack(reply(0, 1, 0, 0).name("a").rr_fixed(1, 255, 0, 0).b);
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_TRUE(del->answer[0]->as<rdata::Unknown>()->data.empty());
  // An A record of class CH holds a name and a 16-bit address: kept opaque, encoded again as
  // it came.
  const Bytes chaos = test::from_hex(
      "12348180000100010000000001780000010003c00c0001000300000000000a026368036e6574000102");
  auto ch = unpack(chaos);
  ASSERT_TRUE(ch) << ch.error().message();
  ASSERT_NE(ch->answer[0]->as<rdata::Unknown>(), nullptr);
  auto again = pack(*ch, Encoding::fresh);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, chaos);
}

TEST(Malformed, EveryTruncationOfRealRepliesFails) {
  for (const char* name : {"reply_cname", "reply_nxdomain", "query_ecs", "reply_srv"}) {
    Bytes wire = test::fixture(name);
    for (std::size_t n = 0; n < wire.size(); ++n) {
      Msg m;
      EXPECT_FALSE(unpack(std::span<const std::uint8_t>(wire.data(), n), m)) << name << " cut at " << n;
    }
  }
}

}  // namespace
}  // namespace zelvan::dns
