#include "zelvan-doh-main/dispatcher/pool/free_list.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvan::dispatcher::pool {
namespace {

// Counts live objects, so a test sees what the free list freed and what it keeps.
struct Tracked {
  static inline std::atomic<int> live{0};
  int owner = -1;
  Tracked() { live.fetch_add(1); }
  ~Tracked() { live.fetch_sub(1); }
};
using List = FreeList<std::unique_ptr<Tracked>>;

class FreeListTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(Tracked::live.load(), 0); }
};

TEST_F(FreeListTest, KeepsUpToItsBoundsAndFreesTheRest) {
  struct Case {
    Bounds bounds;
    std::size_t kept;
  };
  const Case cases[] = {
      {{.per_thread = 4, .shared = 10}, 14},
      {{.per_thread = 0, .shared = 3}, 3},    // no thread cache at all
      {{.per_thread = 5, .shared = 0}, 5},    // no shared list
      {{.per_thread = 100, .shared = 2}, 18}, // the cache is capped at kMaxPerThread
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kept);
    {
      List list(tc.bounds);
      for (int i = 0; i < 50; ++i) list.give(std::make_unique<Tracked>());
      EXPECT_EQ(list.idle(), tc.kept);
      EXPECT_EQ(Tracked::live.load(), static_cast<int>(tc.kept));
      std::size_t taken = 0;
      while (list.take()) ++taken;
      EXPECT_EQ(taken, tc.kept);
      EXPECT_EQ(Tracked::live.load(), 0);
      for (int i = 0; i < 50; ++i) list.give(std::make_unique<Tracked>());
    }
    EXPECT_EQ(Tracked::live.load(), 0);  // the free list frees what it holds
  }
}

TEST_F(FreeListTest, DrainAllFreesTheIdleObjectsOfEveryListAndLeavesThemWorking) {
  List a({.per_thread = 4, .shared = 10});
  auto b = std::make_unique<List>(Bounds{.per_thread = 2, .shared = 2});
  auto out = std::make_unique<Tracked>();  // taken from a and not given back yet
  a.note_made();
  for (int i = 0; i < 6; ++i) {
    a.give(std::make_unique<Tracked>());
    a.note_made();
    b->give(std::make_unique<Tracked>());
    b->note_made();
  }
  // A list gone before the drain is no longer drained.
  std::unique_ptr<List> gone = std::make_unique<List>();
  gone->give(std::make_unique<Tracked>());
  gone.reset();

  // Other free lists of the process (the dispatcher's pools) may hold objects too.
  EXPECT_GE(drain_all(), 6u + 4u);
  EXPECT_EQ(a.idle(), 0u);
  EXPECT_EQ(b->idle(), 0u);
  EXPECT_EQ(Tracked::live.load(), 1);  // only the object still out
  EXPECT_EQ(a.in_use(), 1);
  EXPECT_EQ(b->in_use(), 0);

  a.give(std::move(out));
  EXPECT_EQ(a.in_use(), 0);
  EXPECT_NE(a.take(), nullptr);
}

TEST_F(FreeListTest, EmptyGivesNullAndNullIsNotKept) {
  List list;
  EXPECT_EQ(list.take(), nullptr);
  list.give(nullptr);
  EXPECT_EQ(list.idle(), 0u);
}

TEST_F(FreeListTest, LastGivenIsFirstTaken) {
  List list;
  auto a = std::make_unique<Tracked>();
  Tracked* raw = a.get();
  list.give(std::move(a));
  EXPECT_EQ(list.take().get(), raw);
}

// One thread only gives back, another only takes: objects reach the taker through the shared
// list instead of being made anew.
TEST_F(FreeListTest, ObjectsMoveBetweenThreads) {
  List list({.per_thread = 4, .shared = 64});
  std::thread([&] {
    for (int i = 0; i < 40; ++i) list.give(std::make_unique<Tracked>());
  }).join();
  std::size_t reused = 0;
  std::thread([&] {
    while (auto p = list.take()) ++reused;
  }).join();
  EXPECT_EQ(reused, 36u);  // the giver's cache (4) stays with its slot until the slot takes
  EXPECT_EQ(list.idle(), 4u);
}

TEST_F(FreeListTest, ManyThreadsNeverShareAnObject) {
  List list({.per_thread = 8, .shared = 32});
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> clashes{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<Tracked>> held;
      for (int i = 0; i < 50000; ++i) {
        auto p = list.take();
        if (!p) p = std::make_unique<Tracked>();
        if (p->owner != -1) clashes.fetch_add(1);
        p->owner = t;
        held.push_back(std::move(p));
        if (held.size() == static_cast<std::size_t>(1 + i % 13)) {
          for (auto& h : held) {
            if (h->owner != t) clashes.fetch_add(1);
            h->owner = -1;
            list.give(std::move(h));
          }
          held.clear();
        }
      }
      for (auto& h : held) {
        h->owner = -1;
        list.give(std::move(h));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LE(list.idle(), 8 * kThreadSlots + 32);
  EXPECT_EQ(Tracked::live.load(), static_cast<int>(list.idle()));
}

TEST(Bounds, ScaleWithObjectSize) {
  struct Case {
    std::size_t bytes, per_thread, shared;
  };
  const Case cases[] = {
      {0, 16, 256}, {2, 16, 256}, {512, 16, 256}, {2048, 8, 128}, {16384, 1, 16}, {65536, 1, 4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.bytes);
    const Bounds b = bounds_for_bytes(tc.bytes);
    EXPECT_EQ(b.per_thread, tc.per_thread);
    EXPECT_EQ(b.shared, tc.shared);
  }
}

}  // namespace
}  // namespace zelvan::dispatcher::pool
