#include "zelvan-doh-main/dispatcher/pool/msg_buf.hpp"

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvan::dispatcher::pool {
namespace {

TEST(Allocator, SizeClasses) {
  struct Case {
    std::size_t size;
    std::size_t cap;
  };
  const Case cases[] = {{1, 1},       {2, 2},       {3, 4},       {12, 16},
                        {512, 512},   {513, 1024},  {1480, 2048}, {2048, 2048},
                        {65535, 65536}, {65536, 65536}};
  auto a = NewAllocator();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.size);
    Buf b = a->Get(tc.size);
    EXPECT_EQ(b.size(), tc.size);
    EXPECT_EQ(b.capacity(), tc.cap);
    // The whole capacity is really there (ASan checks the write).
    std::memset(b.data(), 0xab, b.capacity());
    a->Put(std::move(b));
  }
}

TEST(Allocator, ReuseWithinAClass) {
  auto a = NewAllocator();
  Buf first = a->Get(1480);
  const auto* data = first.data();
  a->Put(std::move(first));
  EXPECT_EQ(a->idle(11), 1u);

  Buf again = a->Get(1100);  // same class: 2048
  EXPECT_EQ(again.data(), data);
  EXPECT_EQ(again.size(), 1100u);
  EXPECT_EQ(again.capacity(), 2048u);
  EXPECT_EQ(a->idle(11), 0u);

  Buf other = a->Get(1024);  // class 10 is still empty: a new buffer
  EXPECT_NE(other.data(), data);
}

TEST(Allocator, PutFilesByCapacityWhateverTheLength) {
  auto a = NewAllocator();
  Buf b(1024);
  b.resize(3);
  a->Put(std::move(b));
  for (std::size_t k = 0; k < Allocator::kClasses; ++k) {
    EXPECT_EQ(a->idle(k), k == 10 ? 1u : 0u) << k;
  }
}

TEST(Allocator, PackageWide) {
  Buf b = GetMsgBuf(300);
  EXPECT_EQ(b.size(), 300u);
  EXPECT_EQ(b.capacity(), 512u);
  const auto* data = b.data();
  ReleaseMsgBuf(std::move(b));
  EXPECT_EQ(GetMsgBuf(257).data(), data);
}

TEST(AllocatorDeathTest, FatalTexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto a = NewAllocator();
  EXPECT_DEATH(a->Get(0), "unexpected size");
  EXPECT_DEATH(a->Get(65537), "unexpected size");
  EXPECT_DEATH(a->Get(static_cast<std::size_t>(-1)), "unexpected size");
  EXPECT_DEATH(a->Put(Buf(1500)), "unexpected cap size");
  EXPECT_DEATH(a->Put(Buf(131072)), "unexpected cap size");
  EXPECT_DEATH(a->Put(Buf()), "unexpected cap size");
}

// A burst gives back far more buffers than the bounds allow: the allocator keeps no more than
// one thread cache plus the shared list and frees the rest.
TEST(Allocator, BurstIsBounded) {
  auto a = NewAllocator();
  for (std::size_t k : {0u, 9u, 11u, 16u}) {
    SCOPED_TRACE(k);
    const Bounds b = a->bounds(k);
    const std::size_t limit = b.per_thread + b.shared;
    std::vector<Buf> held;
    for (std::size_t i = 0; i < limit + 100; ++i) held.push_back(a->Get(std::size_t{1} << k));
    std::set<const std::uint8_t*> given;
    for (auto& buf : held) {
      given.insert(buf.data());
      a->Put(std::move(buf));
    }
    EXPECT_EQ(a->idle(k), limit);
    // Everything kept is handed out again before anything new is made.
    std::vector<Buf> again;
    for (std::size_t i = 0; i < limit; ++i) {
      again.push_back(a->Get(std::size_t{1} << k));
      EXPECT_TRUE(given.contains(again.back().data()));
    }
    EXPECT_EQ(a->idle(k), 0u);
  }
  // Large classes keep fewer buffers than small ones.
  EXPECT_LT(a->bounds(16).shared * 65536, 2u << 20);
  EXPECT_LE(a->bounds(16).per_thread, 1u);
}

// Four threads take and give back mixed sizes, some buffers crossing threads. Under ASan this
// catches a buffer handed to two owners or handed out smaller than its class.
TEST(Allocator, ManyThreads) {
  auto a = NewAllocator();
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::vector<Buf>> handoff(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Buf> mine;
      for (int i = 0; i < kRounds; ++i) {
        const std::size_t size = 1 + static_cast<std::size_t>((i * 7919 + t * 104729) % 4096);
        Buf b = a->Get(size);
        ASSERT_EQ(b.size(), size);
        std::memset(b.data(), t, b.capacity());
        mine.push_back(std::move(b));
        if (mine.size() == 8) {
          for (auto& x : mine) {
            ASSERT_EQ(x.data()[0], static_cast<std::uint8_t>(t));  // nobody else wrote it
            a->Put(std::move(x));
          }
          mine.clear();
        }
      }
      handoff[t] = std::move(mine);
    });
  }
  for (auto& th : threads) th.join();
  // Buffers taken on one thread go back on another.
  std::thread([&] {
    for (auto& v : handoff)
      for (auto& b : v) a->Put(std::move(b));
  }).join();
  for (std::size_t k = 0; k < Allocator::kClasses; ++k) {
    const Bounds b = a->bounds(k);
    EXPECT_LE(a->idle(k), b.per_thread * kThreadSlots + b.shared) << k;
  }
}

}  // namespace
}  // namespace zelvan::dispatcher::pool
