/*
 * Tests the Msg type: how plain copies and deep_copy share or own record objects, the query and
 * reply helpers with EDNS0, random query ids, the text form of questions and clear. sample_reply
 * builds a reply with a CNAME and an A record in answer and an OPT record in extra, and most tests
 * start from it.
 */
#include "dns/message.hpp"

#include <gtest/gtest.h>

namespace zelvan::dns {
namespace {

// The A record at answer[1] is the one the copy test changes, and set_edns0(1232) adds the OPT
// record that the test later reaches through is_edns0.
Msg sample_reply() {
  Msg q;
  q.set_question("www.example.net.", TypeA);
  Msg r;
  r.set_reply(q);
  r.answer.push_back(new_rr("www.example.net.", TypeCNAME, 300, rdata::Name{"host.example.net."}));
  r.answer.push_back(new_rr("host.example.net.", TypeA, 300, rdata::A{{192, 0, 2, 10}}));
  r.set_edns0(1232);
  return r;
}

TEST(Msg, ShallowCopySharesRecordsDeepCopyOwnsThem) {
  Msg orig = sample_reply();
  Msg shallow = orig;
  Msg deep = orig.deep_copy();
  ASSERT_EQ(shallow, orig);
  ASSERT_EQ(deep, orig);
  // Equal pointers mean the plain copy holds the very same record objects as the original.
  EXPECT_EQ(shallow.answer[1].get(), orig.answer[1].get());
  EXPECT_NE(deep.answer[1].get(), orig.answer[1].get());

  // A change through the shallow copy's record shows in the original; the deep copy keeps its
  // own records and the header is always per message.
  shallow.answer[1]->as<rdata::A>()->addr = {198, 51, 100, 1};
  shallow.header.id = static_cast<std::uint16_t>(orig.header.id + 1);
  EXPECT_EQ(orig.answer[1]->as<rdata::A>()->addr, (std::array<std::uint8_t, 4>{198, 51, 100, 1}));
  EXPECT_EQ(deep.answer[1]->as<rdata::A>()->addr, (std::array<std::uint8_t, 4>{192, 0, 2, 10}));
  EXPECT_NE(shallow.header.id, orig.header.id);
  // The original now differs from the deep copy because its A record was changed through the
  // shallow copy, while the deep copy still holds 192.0.2.10.
  EXPECT_NE(deep, orig);

  // A subnet option added to the deep copy's OPT record leaves the original's options empty, so
  // deep_copy also copies the OPT record in extra.
  deep.is_edns0()->as<rdata::OPT>()->options.push_back(EdnsSubnet{1, 24, 0, {192, 0, 2}});
  EXPECT_TRUE(orig.is_edns0()->as<rdata::OPT>()->options.empty());
}

TEST(Msg, QueryAndReplyHelpers) {
  Msg q;
  q.set_question("example.com.", TypeAAAA);
  EXPECT_TRUE(q.header.recursion_desired);
  EXPECT_FALSE(q.header.response);
  ASSERT_EQ(q.question.size(), 1u);
  EXPECT_EQ(q.question[0], (Question{"example.com.", TypeAAAA, ClassINET}));
  EXPECT_EQ(q.is_edns0(), nullptr);

  q.header.checking_disabled = true;
  Msg r;
  r.set_reply(q);
  EXPECT_EQ(r.header.id, q.header.id);
  EXPECT_TRUE(r.header.response);
  EXPECT_TRUE(r.header.recursion_desired);
  EXPECT_TRUE(r.header.checking_disabled);
  EXPECT_EQ(r.question, q.question);

  // set_edns0 adds one OPT record and never a second; is_edns0 finds the last one.
  q.set_edns0(4096, true);
  // The second call neither replaces nor adds: extra stays at one record, and the first call's
  // 4096 size and DO bit remain.
  q.set_edns0(512);
  ASSERT_EQ(q.extra.size(), 1u);
  RR* opt = q.is_edns0();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(edns_udp_size(*opt), 4096);
  EXPECT_TRUE(edns_do(*opt));
  EXPECT_EQ(edns_version(*opt), 0);
  EXPECT_EQ(opt->name, ".");
}

TEST(Msg, RandomIdsVary) {
  // 16 draws all alike would mean a fixed id.
  Msg a;
  a.set_question("a.", TypeA);
  bool differs = false;
  // The loop stops at the first id that differs, so it draws at most 16 new messages.
  for (int i = 0; i < 16 && !differs; ++i) {
    Msg b;
    b.set_question("a.", TypeA);
    differs = b.header.id != a.header.id;
  }
  EXPECT_TRUE(differs);
}

TEST(Msg, QuestionText) {
  Msg m;
  EXPECT_EQ(question_text(m), "[]");
  m.set_question("example.com.", TypeA);
  // Each question prints as {name type class} with numeric codes: A and IN are 1 here, and the
  // next case shows AAAA as 28 and CHAOS as 3, with the escaped name kept as it is written.
  EXPECT_EQ(question_text(m), "[{example.com. 1 1}]");
  m.question.push_back(Question{"a\\.b.", TypeAAAA, ClassCHAOS});
  EXPECT_EQ(question_text(m), "[{example.com. 1 1} {a\\.b. 28 3}]");
  EXPECT_EQ(fmt::format("{}", m.question[1]), "{a\\.b. 28 3}");
}

TEST(Msg, ClearKeepsNothingButCapacity) {
  Msg m = sample_reply();
  m.clear();
  // After clear, the message compares equal to a default Msg.
  EXPECT_EQ(m, Msg{});
}

}  // namespace
}  // namespace zelvan::dns
