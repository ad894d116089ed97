#include "zelvan-doh-main/dispatcher/pool/pack_buf.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace zelvan::dispatcher::pool {
namespace {

TEST(PackBuf, FixedSizeAndReuse) {
  Buf b = GetPackBuf();
  ASSERT_EQ(b.size(), 512u);
  ASSERT_EQ(b.capacity(), 512u);
  const auto* data = b.data();
  b.resize(100);  // a user that packed 100 bytes gives it back as it is
  ReleasePackBuf(std::move(b));
  Buf again = GetPackBuf();
  EXPECT_EQ(again.data(), data);
  EXPECT_EQ(again.size(), 512u);
  ReleasePackBuf(std::move(again));
}

// A buffer of another size given back by mistake is never handed out as a pack buffer.
TEST(PackBuf, ForeignBufferIsNotReused) {
  Buf small(100);
  const auto* data = small.data();
  ReleasePackBuf(std::move(small));
  Buf b = GetPackBuf();
  EXPECT_NE(b.data(), data);
  EXPECT_EQ(b.capacity(), 512u);
  std::memset(b.data(), 1, b.size());
  ReleasePackBuf(std::move(b));
}

}  // namespace
}  // namespace zelvan::dispatcher::pool
