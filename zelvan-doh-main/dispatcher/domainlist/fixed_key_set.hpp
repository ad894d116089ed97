#pragma once
// An open-addressing hash set of fixed-size byte-array keys. A key lives in its slot and
// nothing else: a million names cost their key bytes plus one tag byte each, over the load
// factor, with no per-entry node or pointer. Insert-only; lookups never allocate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace zelvan::dispatcher::domainlist {

template <std::size_t N>
class FixedKeySet {
  static_assert(N % 16 == 0, "the hash reads the key in pairs of 64-bit words");

 public:
  using Key = std::array<char, N>;

  FixedKeySet() = default;
  // A moved-from set is empty and usable.
  FixedKeySet(FixedKeySet&& other) noexcept
      : tags_(std::move(other.tags_)),
        slots_(std::move(other.slots_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  FixedKeySet& operator=(FixedKeySet&& other) noexcept {
    tags_ = std::move(other.tags_);
    slots_ = std::move(other.slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // The name's bytes, zero-padded to N; of a longer name only the first N bytes count.
  static Key make_key(std::string_view name) noexcept {
    Key key;
    const std::size_t n = name.size() < N ? name.size() : N;
    std::memcpy(key.data(), name.data(), n);
    std::memset(key.data() + n, 0, N - n);
    return key;
  }

  // False when the key was there already.
  bool insert(const Key& key) {
    if ((size_ + 1) * max_load_den > capacity_ * max_load_num) {
      rehash(capacity_ < 8 ? 16 : capacity_ * 2);
    }
    const std::uint64_t h = hash(key);
    const std::uint8_t t = tag(h);
    for (std::size_t i = home(h);; i = next(i)) {
      if (tags_[i] == 0) {
        tags_[i] = t;
        slots_[i] = key;
        ++size_;
        return true;
      }
      if (tags_[i] == t && slots_[i] == key) return false;
    }
  }

  bool contains(const Key& key) const noexcept {
    if (size_ == 0) return false;
    const std::uint64_t h = hash(key);
    const std::uint8_t t = tag(h);
    for (std::size_t i = home(h);; i = next(i)) {
      if (tags_[i] == 0) return false;
      if (tags_[i] == t && std::memcmp(slots_[i].data(), key.data(), N) == 0) return true;
    }
  }

  std::size_t size() const noexcept { return size_; }

  // Tightens the table to the size it holds (at most the maximum load), for a set that
  // will only be read from now on.
  void shrink_to_fit() {
    const std::size_t wanted = size_ == 0 ? 0 : size_ * max_load_den / max_load_num + 1;
    if (wanted < capacity_) rehash(wanted);
  }

 private:
  // Linear probing stays short up to this load; tags make most probes one byte compare.
  static constexpr std::size_t max_load_num = 4;
  static constexpr std::size_t max_load_den = 5;

  static std::uint64_t mum(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }

  static std::uint64_t hash(const Key& key) noexcept {
    std::uint64_t h = 0x243f6a8885a308d3ULL;
    for (std::size_t off = 0; off < N; off += 16) {
      std::uint64_t a, b;
      std::memcpy(&a, key.data() + off, 8);
      std::memcpy(&b, key.data() + off + 8, 8);
      h = mum(a ^ h ^ 0xa0761d6478bd642fULL, b ^ 0xe7037ed1a0b428dbULL);
    }
    return mum(h, 0x8ebc6af09c88c6e3ULL);
  }

  // Never 0: 0 marks an empty slot.
  static std::uint8_t tag(std::uint64_t h) noexcept {
    const auto t = static_cast<std::uint8_t>(h);
    return t == 0 ? 1 : t;
  }

  // Any capacity works: the home slot is the high half of hash * capacity.
  std::size_t home(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * capacity_) >> 64);
  }
  std::size_t next(std::size_t i) const noexcept { return i + 1 == capacity_ ? 0 : i + 1; }

  void rehash(std::size_t capacity) {
    auto old_tags = std::move(tags_);
    auto old_slots = std::move(slots_);
    const std::size_t old_capacity = capacity_;
    // Slots are written before they are read, so they need no zeroing: pages of a large
    // table that no key reaches are never touched.
    tags_ = capacity == 0 ? nullptr : std::make_unique<std::uint8_t[]>(capacity);
    slots_ = capacity == 0 ? nullptr : std::make_unique_for_overwrite<Key[]>(capacity);
    capacity_ = capacity;
    for (std::size_t j = 0; j < old_capacity; ++j) {
      if (old_tags[j] == 0) continue;
      std::size_t i = home(hash(old_slots[j]));
      while (tags_[i] != 0) i = next(i);
      tags_[i] = old_tags[j];
      slots_[i] = old_slots[j];
    }
  }

  std::unique_ptr<std::uint8_t[]> tags_;  // 0: empty slot; else a byte of the key's hash
  std::unique_ptr<Key[]> slots_;          // slots_[i] is meaningful only where tags_[i] != 0
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zelvan::dispatcher::domainlist
