#include "zelvan-doh-main/dispatcher/pool/msg.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace zelvan::dispatcher::pool {
namespace {

TEST(MsgPool, ReleaseEmptiesSectionsAndKeepsHeader) {
  auto m = GetMsg();
  m->header.id = 0x1234;
  m->header.response = true;
  m->header.recursion_desired = true;
  m->header.rcode = dns::RcodeSuccess;
  m->question.push_back({"example.com.", dns::TypeA, dns::ClassINET});
  m->answer.push_back(std::make_shared<dns::RR>(
      dns::RR{"example.com.", dns::TypeA, dns::ClassINET, 60, dns::rdata::A{{1, 2, 3, 4}}}));
  m->ns.push_back(m->answer.front());
  m->extra.push_back(m->answer.front());
  dns::Msg* raw = m.get();
  ReleaseMsg(std::move(m));

  auto again = GetMsg();
  ASSERT_EQ(again.get(), raw);
  EXPECT_TRUE(again->question.empty());
  EXPECT_TRUE(again->answer.empty());
  EXPECT_TRUE(again->ns.empty());
  EXPECT_TRUE(again->extra.empty());
  EXPECT_EQ(again->header.id, 0x1234);
  EXPECT_TRUE(again->header.response);
  EXPECT_TRUE(again->header.recursion_desired);
  ReleaseMsg(std::move(again));
}

// A pooled message keeps its header: built again with the same header and section sizes, it
// must not go out as the octets it was last decoded from.
TEST(MsgPool, ReusedMessageForgetsTheOctetsItWasDecodedFrom) {
  dns::Msg query;
  query.set_question("first.example.", dns::TypeA);
  const auto first = *dns::pack(query);

  auto m = GetMsg();
  ASSERT_TRUE(dns::unpack(first, *m));
  dns::Msg* raw = m.get();
  ReleaseMsg(std::move(m));

  auto again = GetMsg();
  ASSERT_EQ(again.get(), raw);
  again->question.push_back({"second.example.", dns::TypeA, dns::ClassINET});
  auto packed = dns::pack(*again);
  ASSERT_TRUE(packed);
  auto back = dns::unpack(*packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->question.at(0).name, "second.example.");
  ReleaseMsg(std::move(again));
}

}  // namespace
}  // namespace zelvan::dispatcher::pool
