#pragma once
// The deadlines that wait behind one timer: a min-heap in which each entry knows its place, so
// that one leaves without a search and nothing is allocated once the heap has grown to the
// most entries it held at once.

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace zelvan {

// An entry's deadline and place, a member of whatever waits.
struct DeadlineSlot {
  static constexpr std::size_t unqueued = static_cast<std::size_t>(-1);
  std::chrono::steady_clock::time_point at{};
  std::size_t place = unqueued;
  bool queued() const noexcept { return place != unqueued; }
};

// Node's member Slot holds its deadline and place. Not thread-safe.
template <typename Node, DeadlineSlot Node::*Slot>
class DeadlineHeap {
 public:
  bool empty() const noexcept { return nodes_.empty(); }
  // The node with the earliest deadline; the heap must not be empty.
  Node& top() const noexcept { return *nodes_.front(); }
  std::chrono::steady_clock::time_point earliest() const noexcept { return slot(0).at; }

  // n must not be queued; its deadline is (n.*Slot).at.
  void push(Node& n) {
    nodes_.push_back(&n);
    (n.*Slot).place = nodes_.size() - 1;
    sift_up(nodes_.size() - 1);
  }

  // n must be queued here.
  void erase(Node& n) noexcept {
    const std::size_t at = (n.*Slot).place;
    Node* last = nodes_.back();
    nodes_.pop_back();
    (n.*Slot).place = DeadlineSlot::unqueued;
    if (at == nodes_.size()) return;  // n was the last
    nodes_[at] = last;
    (last->*Slot).place = at;
    sift_down(at);
    sift_up((last->*Slot).place);
  }

  // Every node leaves at once.
  void clear() noexcept {
    for (Node* n : nodes_) (n->*Slot).place = DeadlineSlot::unqueued;
    nodes_.clear();
  }

 private:
  DeadlineSlot& slot(std::size_t i) const noexcept { return nodes_[i]->*Slot; }

  void sift_up(std::size_t i) noexcept {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(slot(i).at < slot(parent).at)) break;
      swap_places(i, parent);
      i = parent;
    }
  }

  void sift_down(std::size_t i) noexcept {
    for (;;) {
      std::size_t least = i;
      for (std::size_t child = 2 * i + 1; child <= 2 * i + 2 && child < nodes_.size(); ++child) {
        if (slot(child).at < slot(least).at) least = child;
      }
      if (least == i) return;
      swap_places(i, least);
      i = least;
    }
  }

  void swap_places(std::size_t a, std::size_t b) noexcept {
    std::swap(nodes_[a], nodes_[b]);
    slot(a).place = a;
    slot(b).place = b;
  }

  std::vector<Node*> nodes_;
};

}  // namespace zelvan
