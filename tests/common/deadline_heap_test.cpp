#include "common/deadline_heap.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace zelvan {
namespace {

using std::chrono::milliseconds;
using time_point = std::chrono::steady_clock::time_point;

struct Entry {
  DeadlineSlot slot;
};
using Heap = DeadlineHeap<Entry, &Entry::slot>;

// Random pushes and erasures, from the top and from anywhere, checked against a multiset: the
// top is always an earliest entry, and each entry knows whether it is queued.
TEST(DeadlineHeap, KeepsTheEarliestOnTopThroughPushesAndErasures) {
  std::mt19937 rng(20261216);
  std::vector<std::unique_ptr<Entry>> entries;
  std::multiset<time_point> expected;
  Heap heap;
  const time_point t0{};
  for (int step = 0; step < 20000; ++step) {
    // Growing for the first half, then draining: the heap holds up to about 2 000.
    const unsigned push_in_5 = step < 10000 ? 3 : 1;
    const unsigned roll = rng() % 5;
    const unsigned action = roll < push_in_5 ? 0 : 1 + roll % 2;
    if (action == 0 || entries.empty()) {
      auto e = std::make_unique<Entry>();
      e->slot.at = t0 + milliseconds(rng() % 50);  // many equal deadlines
      heap.push(*e);
      expected.insert(e->slot.at);
      entries.push_back(std::move(e));
    } else {
      // Either the top (an expiry) or any queued entry (an operation that finished first).
      const auto is_top = [&](const auto& e) { return e.get() == &heap.top(); };
      auto victim = action == 1
                        ? std::find_if(entries.begin(), entries.end(), is_top)
                        : entries.begin() + static_cast<std::ptrdiff_t>(rng() % entries.size());
      ASSERT_NE(victim, entries.end());
      ASSERT_TRUE((*victim)->slot.queued());
      expected.erase(expected.find((*victim)->slot.at));
      heap.erase(**victim);
      EXPECT_FALSE((*victim)->slot.queued());
      entries.erase(victim);
    }
    ASSERT_EQ(heap.empty(), expected.empty());
    if (!heap.empty()) {
      ASSERT_EQ(heap.earliest(), *expected.begin()) << "step " << step;
      ASSERT_EQ(heap.top().slot.at, heap.earliest());
    }
  }
  heap.clear();
  EXPECT_TRUE(heap.empty());
  for (const auto& e : entries) EXPECT_FALSE(e->slot.queued());
}

}  // namespace
}  // namespace zelvan
