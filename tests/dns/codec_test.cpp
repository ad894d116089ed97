// Decoding and encoding real messages: replies of unbound and queries of dig (fixtures/).

#include <algorithm>
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "dns/message.hpp"
#include "wire_support.hpp"

namespace zelvan::dns {
namespace {

using test::Bytes;
using test::fixture;

Msg decode(const Bytes& wire) {
  auto m = unpack(wire);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Msg{};
}

Bytes encode(const Msg& m) {
  auto out = pack(m);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : Bytes{};
}

const char* const all_fixtures[] = {
    "query_a_noedns", "query_ecs",   "query_ecs6",    "reply_aaaa", "reply_cname",
    "reply_ecs",      "reply_many",  "reply_mx",      "reply_ns",   "reply_nxdomain",
    "reply_ptr",      "reply_srv",   "reply_txt",
};

// Decode, encode, decode: same content. Our compression makes the same choices as unbound
// (first occurrence of the longest suffix), so the octets come back unchanged too.
TEST(Codec, RealMessagesRoundTrip) {
  for (const char* name : all_fixtures) {
    SCOPED_TRACE(name);
    Bytes wire = fixture(name);
    ASSERT_GE(wire.size(), 12u);
    Msg first = decode(wire);
    Bytes again = encode(first);
    EXPECT_EQ(decode(again), first);
    EXPECT_EQ(again, wire);
  }
}

TEST(Codec, DecodesCnameChainReply) {
  Msg m = decode(fixture("reply_cname"));
  EXPECT_TRUE(m.header.response);
  EXPECT_TRUE(m.header.authoritative);
  EXPECT_TRUE(m.header.recursion_desired);
  EXPECT_EQ(m.header.rcode, RcodeSuccess);
  EXPECT_EQ(question_text(m), "[{www.example.net. 1 1}]");
  ASSERT_EQ(m.answer.size(), 4u);
  EXPECT_EQ(m.answer[0]->name, "www.example.net.");
  EXPECT_EQ(m.answer[0]->as<rdata::Name>()->name, "web.example.net.");
  EXPECT_EQ(m.answer[1]->as<rdata::Name>()->name, "host.example.net.");
  std::vector<std::array<std::uint8_t, 4>> addrs;
  for (const auto& rr : m.answer) {
    if (rr->rrtype == TypeA) addrs.push_back(rr->as<rdata::A>()->addr);
  }
  EXPECT_EQ(addrs.size(), 2u);
  const RR* opt = m.is_edns0();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(edns_udp_size(*opt), 1232);
}

TEST(Codec, DecodesTypedRdata) {
  Msg nx = decode(fixture("reply_nxdomain"));
  EXPECT_EQ(nx.header.rcode, RcodeNameError);
  EXPECT_TRUE(nx.answer.empty());
  ASSERT_EQ(nx.ns.size(), 1u);
  const auto* soa = nx.ns[0]->as<rdata::SOA>();
  ASSERT_NE(soa, nullptr);
  EXPECT_EQ(*soa, (rdata::SOA{"ns1.example.net.", "hostmaster.example.net.", 2024010101, 7200,
                              3600, 1209600, 300}));

  Msg txt = decode(fixture("reply_txt"));
  ASSERT_EQ(txt.answer.size(), 1u);
  EXPECT_EQ(txt.answer[0]->as<rdata::TXT>()->strings,
            (std::vector<std::string>{"v=spf1 -all", "second string"}));

  Msg aaaa = decode(fixture("reply_aaaa"));
  ASSERT_EQ(aaaa.answer.size(), 1u);
  EXPECT_EQ(aaaa.answer[0]->as<rdata::AAAA>()->addr,
            (std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}));

  Msg mx = decode(fixture("reply_mx"));
  ASSERT_EQ(mx.answer.size(), 1u);
  EXPECT_EQ(*mx.answer[0]->as<rdata::MX>(), (rdata::MX{10, "mail.example.net."}));

  Msg srv = decode(fixture("reply_srv"));
  ASSERT_EQ(srv.answer.size(), 1u);
  EXPECT_EQ(*srv.answer[0]->as<rdata::SRV>(), (rdata::SRV{0, 5, 53, "ns1.example.net."}));

  Msg ptr = decode(fixture("reply_ptr"));
  ASSERT_EQ(ptr.answer.size(), 1u);
  EXPECT_EQ(ptr.answer[0]->as<rdata::Name>()->name, "host.example.net.");
}

// Our packed query is exactly what dig sends for the same question and flags (ids aligned).
TEST(Codec, PackedQueriesMatchDig) {
  {
    Bytes dig = fixture("query_a_noedns");
    Msg q;
    q.set_question("example.com.", TypeA);
    q.header.id = static_cast<std::uint16_t>(dig[0] << 8 | dig[1]);
    EXPECT_EQ(encode(q), dig);
  }
  struct Case {
    const char* fixture;
    const char* name;
    std::uint16_t qtype;
    EdnsSubnet subnet;
  };
  // Host bits in the address: the encoder cuts them off as dig does.
  const Case cases[] = {
      {"query_ecs", "www.example.net.", TypeA, {1, 24, 0, {192, 0, 2, 1}}},
      {"query_ecs6", "www.example.net.", TypeAAAA,
       {2, 56, 0, {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0, 0xff, 0xff}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Bytes dig = fixture(c.fixture);
    Msg q;
    q.set_question(c.name, c.qtype);
    q.header.id = static_cast<std::uint16_t>(dig[0] << 8 | dig[1]);
    q.header.authenticated_data = true;  // dig's default +adflag
    q.set_edns0(1232);
    q.is_edns0()->as<rdata::OPT>()->options.push_back(c.subnet);
    EXPECT_EQ(encode(q), dig);
  }
}

TEST(Codec, DecodesClientSubnetOfDig) {
  Msg q = decode(fixture("query_ecs"));
  const RR* opt = q.is_edns0();
  ASSERT_NE(opt, nullptr);
  const auto& options = opt->as<rdata::OPT>()->options;
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(option_code(options[0]), EdnsCodeSubnet);
  EXPECT_EQ(std::get<EdnsSubnet>(options[0]), (EdnsSubnet{1, 24, 0, {192, 0, 2}}));
}

TEST(Codec, CompressionIsCaseSensitiveAndSkipsSrvTargets) {
  Msg m;
  m.header.id = 7;
  m.question.push_back({"www.example.com.", TypeA, ClassINET});
  m.answer.push_back(new_rr("WWW.EXAMPLE.COM.", TypeCNAME, 1, rdata::Name{"Www.example.com."}));
  m.answer.push_back(new_rr("srv.example.com.", TypeSRV, 1, rdata::SRV{1, 2, 3, "www.example.com."}));
  m.answer.push_back(new_rr("a.www.example.com.", TypeMX, 1, rdata::MX{5, "www.example.com."}));
  Bytes wire = encode(m);
  Msg back = decode(wire);
  EXPECT_EQ(back, m);
  // The SRV target is written out in full after its RDLENGTH, while the MX exchange is a
  // single pointer to the question name at offset 12.
  const Bytes full = test::Wire{}.name("www.example.com").b;
  EXPECT_NE(std::search(wire.begin(), wire.end(), full.begin(), full.end()), wire.end());
  const Bytes mx_rdata = {0x00, 0x05, 0xC0, 0x0C};
  EXPECT_NE(std::search(wire.begin(), wire.end(), mx_rdata.begin(), mx_rdata.end()), wire.end());
  // The upper-case owner shares only the root with the rest: no pointer into "www".
  const Bytes upper = test::Wire{}.name("WWW.EXAMPLE.COM").b;
  EXPECT_NE(std::search(wire.begin(), wire.end(), upper.begin(), upper.end()), wire.end());
}

// Owners that point at the question name get that name, spelled as the question spells it,
// in every section.
TEST(Codec, OwnersPointingAtTheQuestionTakeItsName) {
  const Bytes wire = test::Wire{}
                         .header(1, 2, 0, 1)
                         .question("Mixed.Example")
                         .pointer(12).rr_fixed(TypeA, ClassINET, 60, 4).raw({192, 0, 2, 1})
                         .pointer(12).rr_fixed(TypeA, ClassINET, 60, 4).raw({192, 0, 2, 2})
                         .pointer(12).rr_fixed(TypeTXT, ClassINET, 60, 2).u8(1).text("x")
                         .b;
  Msg m = decode(wire);
  ASSERT_EQ(m.answer.size(), 2u);
  ASSERT_EQ(m.extra.size(), 1u);
  for (const auto& rr : {m.answer[0], m.answer[1], m.extra[0]}) {
    EXPECT_EQ(rr->name, "Mixed.Example.");
  }
  EXPECT_EQ(m.answer[1]->as<rdata::A>()->addr, (std::array<std::uint8_t, 4>{192, 0, 2, 2}));
  EXPECT_EQ(encode(m), wire);
}

TEST(Codec, PackUsesCallerBufferThenSpill) {
  Msg m = decode(fixture("reply_many"));
  const Bytes expected = fixture("reply_many");

  std::array<std::uint8_t, 512> buf{};
  std::vector<std::uint8_t> spill;
  auto in_buf = pack(m, buf, spill);
  ASSERT_TRUE(in_buf);
  EXPECT_EQ(in_buf->data(), buf.data());
  EXPECT_TRUE(spill.empty());
  EXPECT_EQ(Bytes(in_buf->begin(), in_buf->end()), expected);

  std::array<std::uint8_t, 40> small{};
  auto n = pack_into(m, small);
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), err_buffer_too_small));
  auto spilled = pack(m, small, spill);
  ASSERT_TRUE(spilled);
  EXPECT_EQ(spilled->data(), spill.data());
  EXPECT_EQ(Bytes(spilled->begin(), spilled->end()), expected);
}

TEST(Codec, MessageOverLargestSizeFails) {
  Msg m;
  m.set_question("big.example.", TypeTXT);
  rdata::TXT txt;
  txt.strings.assign(255, std::string(255, 'x'));  // 65280 octets of RDATA
  m.answer.push_back(new_rr("big.example.", TypeTXT, 1, txt));
  m.answer.push_back(new_rr("big.example.", TypeTXT, 1, txt));
  std::array<std::uint8_t, 512> buf{};
  std::vector<std::uint8_t> spill;
  auto out = pack(m, buf, spill);
  ASSERT_FALSE(out);
  EXPECT_TRUE(is(out.error(), err_payload_too_big));
  // One record fits: a message of more than 64000 octets still packs and decodes.
  m.answer.pop_back();
  auto one = pack(m, buf, spill);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_GT(one->size(), 65000u);
  EXPECT_EQ(decode(Bytes(one->begin(), one->end())), m);
}

TEST(Codec, EscapedNamesRoundTrip) {
  Msg m;
  m.header.id = 1;
  for (const char* name : {"a\\.b.example.", "\\000\\255.example.", "sp\\ ace.example.", "."}) {
    m.question.push_back({name, TypeA, ClassINET});
    m.answer.push_back(new_rr(name, TypePTR, 1, rdata::Name{name}));
  }
  EXPECT_EQ(decode(encode(m)), m);
}

TEST(Codec, PackErrors) {
  struct Case {
    const char* what;
    RRPtr rr;
    const Error* err;
  };
  const Case cases[] = {
      {"owner not fully qualified", new_rr("example.com", TypeA, 1, rdata::A{}), &err_not_fqdn},
      {"empty label", new_rr("a..example.", TypeA, 1, rdata::A{}), &err_bad_name},
      {"label of 64 octets", new_rr(std::string(64, 'x') + ".", TypeA, 1, rdata::A{}),
       &err_label_too_long},
      {"CNAME target not qualified", new_rr("a.", TypeCNAME, 1, rdata::Name{"b"}), &err_not_fqdn},
      {"TXT string of 256 octets",
       new_rr("a.", TypeTXT, 1, rdata::TXT{{std::string(256, 'x')}}), &err_bad_rdata},
      {"AAAA data in an A record", new_rr("a.", TypeA, 1, rdata::AAAA{}), &err_bad_rdata},
      {"null record", nullptr, &err_bad_rdata},
  };
  for (const auto& c : cases) {
    Msg m;
    m.answer.push_back(c.rr);
    std::array<std::uint8_t, 512> buf{};
    auto r = pack_into(m, buf);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(is(r.error(), *c.err)) << c.what << ": " << r.error().message();
  }
  // Opaque data is accepted for any type, as decoding produces it for empty RDATA.
  Msg m;
  m.answer.push_back(new_rr("a.", TypeA, 1, rdata::Unknown{{1, 2, 3, 4}}));
  auto back = unpack(encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->answer[0]->as<rdata::A>()->addr, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(Codec, UnpackReusesMessage) {
  Msg m = decode(fixture("reply_cname"));
  ASSERT_TRUE(unpack(fixture("query_a_noedns"), m));
  EXPECT_EQ(m, decode(fixture("query_a_noedns")));
}

// What our encoder would never write: names spelled out in full where it would point back,
// and octets after the last record.
Bytes uncompressed_reply() {
  test::Wire w;
  w.header(1, 2, 0, 0, 0x4242).question("www.example.com");
  w.name("www.example.com").rr_fixed(TypeCNAME, ClassINET, 60, 17).name("web.example.com");
  w.name("web.example.com").rr_fixed(TypeA, ClassINET, 60, 4).raw({192, 0, 2, 1});
  return w.b;
}

TEST(Codec, UnchangedDecodedMessageGoesOutAsItCame) {
  Bytes wire = uncompressed_reply();
  const Bytes message = wire;
  wire.insert(wire.end(), {0xDE, 0xAD});  // trailing octets are not part of it
  Msg m;
  ASSERT_TRUE(unpack(wire, m));
  EXPECT_EQ(encode(m), message);

  // A new ID is written into the same octets.
  m.header.id = 0x0102;
  Bytes with_id = message;
  with_id[0] = 0x01;
  with_id[1] = 0x02;
  EXPECT_EQ(encode(m), with_id);
  std::array<std::uint8_t, 16> small{};
  auto n = pack_into(m, small);
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), err_buffer_too_small));

  // Asked for, a fresh encoding compresses, and means the same.
  auto fresh = pack(m, Encoding::fresh);
  ASSERT_TRUE(fresh);
  EXPECT_LT(fresh->size(), message.size());
  EXPECT_EQ(decode(*fresh), m);
}

TEST(Codec, ChangedDecodedMessageIsEncodedAfresh) {
  struct Case {
    const char* what;
    void (*change)(Msg&);
  };
  const Case cases[] = {
      {"a header flag", [](Msg& m) { m.header.truncated = true; }},
      {"the rcode", [](Msg& m) { m.header.rcode = RcodeNameError; }},
      {"a record added", [](Msg& m) { m.answer.push_back(m.answer.back()); }},
      {"a record taken off", [](Msg& m) { m.answer.pop_back(); }},
      {"an OPT record added", [](Msg& m) { m.set_edns0(1232); }},
      {"a new question", [](Msg& m) { m.set_question("other.example.", TypeAAAA); }},
      {"made a reply", [](Msg& m) { m.set_reply(Msg(m)); }},
      {"a record changed after wire.forget()",
       [](Msg& m) {
         m.wire.forget();
         m.answer[1] = new_rr("web.example.com.", TypeA, 60, rdata::A{{192, 0, 2, 2}});
       }},
      {"cleared and built again",
       [](Msg& m) {
         const Msg before = m;
         m.clear();
         m.header = before.header;
         m.question = before.question;
         m.answer = {before.answer[0], new_rr("web.example.com.", TypeA, 60, rdata::A{})};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Msg m;
    ASSERT_TRUE(unpack(uncompressed_reply(), m));
    c.change(m);
    auto out = pack(m);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, *pack(m, Encoding::fresh));
    EXPECT_EQ(decode(*out), m);
  }
}

TEST(Codec, CopiesOfADecodedMessageAreEncodedAfresh) {
  Msg m;
  ASSERT_TRUE(unpack(uncompressed_reply(), m));
  const Bytes fresh = *pack(m, Encoding::fresh);
  Msg shallow = m;
  Msg assigned;
  assigned = m;
  for (const Msg* copy : {&shallow, &assigned}) EXPECT_EQ(encode(*copy), fresh);
  EXPECT_EQ(encode(m.deep_copy()), fresh);
  // A move takes the octets along.
  Msg moved = std::move(m);
  EXPECT_EQ(encode(moved), uncompressed_reply());
}

}  // namespace
}  // namespace zelvan::dns
