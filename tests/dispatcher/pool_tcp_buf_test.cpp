#include "zelvan-doh-main/dispatcher/pool/tcp_buf.hpp"

#include <gtest/gtest.h>

namespace zelvan::dispatcher::pool {
namespace {

TEST(TCPBuf, FixedSizesAndReuse) {
  Buf h = GetTCPHeaderBuf();
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.capacity(), 2u);
  Buf w = GetTCPWriteBuf();
  EXPECT_EQ(w.size(), 2048u);
  EXPECT_EQ(w.capacity(), 2048u);
  const auto* hd = h.data();
  const auto* wd = w.data();
  ReleaseTCPHeaderBuf(std::move(h));
  ReleaseTCPWriteBuf(std::move(w));
  EXPECT_EQ(GetTCPHeaderBuf().data(), hd);
  EXPECT_EQ(GetTCPWriteBuf().data(), wd);
}

TEST(TCPBufDeathTest, WriteBufMustComeBackWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ReleaseTCPWriteBuf(Buf(1024)), "invalid buf size");
  EXPECT_DEATH(
      {
        Buf w = GetTCPWriteBuf();
        w.resize(2046);
        ReleaseTCPWriteBuf(std::move(w));
      },
      "invalid buf size");
}

}  // namespace
}  // namespace zelvan::dispatcher::pool
