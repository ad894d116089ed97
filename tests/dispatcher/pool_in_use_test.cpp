// The in-use counts of the pools, which leak checks and soak runs read: a buffer handed out
// counts until it is given back, whether the pool then keeps it or frees it; a buffer that is
// simply dropped stays counted, which is the leak they are there to show.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dns/message.hpp"
#include "zelvan-doh-main/dispatcher/pool/buf_pool.hpp"
#include "zelvan-doh-main/dispatcher/pool/msg.hpp"
#include "zelvan-doh-main/dispatcher/pool/msg_buf.hpp"

namespace zelvan::dispatcher::pool {
namespace {

TEST(PoolInUse, CountsWhatIsOutWhetherThePoolKeepsOrFreesItOnReturn) {
  BufPool p(64);
  const std::size_t keeps = p.idle() + bounds_for_bytes(64).per_thread + bounds_for_bytes(64).shared;
  std::vector<Buf> out;
  for (std::size_t i = 0; i < keeps + 10; ++i) out.push_back(p.get());
  EXPECT_EQ(p.in_use(), static_cast<std::ptrdiff_t>(keeps + 10));
  for (auto& b : out) p.put(std::move(b));  // the last 10 do not fit and are freed
  out.clear();
  EXPECT_EQ(p.in_use(), 0);
  EXPECT_LE(p.idle(), keeps);

  // Taken from the free list, then lost: counted for good.
  { Buf lost = p.get(); }
  EXPECT_EQ(p.in_use(), 1);
}

TEST(PoolInUse, AllocatorCountsEverySizeClass) {
  auto a = NewAllocator();
  std::vector<Buf> out;
  for (std::size_t size : {1u, 2u, 100u, 512u, 1500u, 65536u}) out.push_back(a->Get(size));
  EXPECT_EQ(a->in_use(), 6);
  a->Put(std::move(out[0]));
  EXPECT_EQ(a->in_use(), 5);
  for (std::size_t i = 1; i < out.size(); ++i) a->Put(std::move(out[i]));
  EXPECT_EQ(a->in_use(), 0);
  // A buffer made outside and given to the pool counts against it.
  a->Put(Buf(128));
  EXPECT_EQ(a->in_use(), -1);
}

TEST(PoolInUse, MessageTooBigToKeepIsCountedAsReturned) {
  const auto before = MsgsInUse();
  auto small = GetMsg();
  auto big = GetMsg();
  EXPECT_EQ(MsgsInUse(), before + 2);
  big->answer.resize(1000);  // freed on return instead of kept
  ReleaseMsg(std::move(big));
  ReleaseMsg(std::move(small));
  EXPECT_EQ(MsgsInUse(), before);
}

}  // namespace
}  // namespace zelvan::dispatcher::pool
