#pragma once
// A set of IP networks answering "is this address in any of them" with one binary search.
// Loading sorts the networks by start address and drops the ones nested in an earlier one.

#include <cstddef>
#include <istream>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "zelvan-doh-main/dispatcher/netlist/net.hpp"

namespace zelvan::dispatcher::netlist {

class List {
 public:
  // Add networks at the end; the list needs Sort() again before Contains().
  void Append(const Net& net);
  void Append(std::span<const Net> nets);
  void Merge(const List& other);

  // Sorted by start address, ties by prefix length shortest first, then nested networks
  // dropped in one pass: the wider of two networks with the same start always survives.
  void Sort();

  // The three operations of a generic sort over the networks. Less compares start
  // addresses only and holds for equal ones.
  std::size_t Len() const noexcept { return elems_.size(); }
  bool Less(std::size_t i, std::size_t j) const noexcept { return elems_[i].ip <= elems_[j].ip; }
  void Swap(std::size_t i, std::size_t j) noexcept { std::swap(elems_[i], elems_[j]); }

  // Only a sorted list may be searched; an unsorted one stops the program.
  bool Contains(const IPv6& addr) const;

  bool sorted() const noexcept { return sorted_; }
  std::span<const Net> elems() const noexcept { return elems_; }

  // Gives back capacity left over from loading; the list stays sorted.
  void shrink_to_fit() { elems_.shrink_to_fit(); }

 private:
  std::vector<Net> elems_;
  bool sorted_ = false;  // true only in the sorted and merged state
};

// One network per line (ParseCIDR), blank lines and lines starting with "#" skipped.
// The list comes back sorted. Errors: "invaild CIDR format in line %d".
Result<List> NewListFromReader(std::istream& in);
Result<List> NewListFromFile(const std::string& path);

}  // namespace zelvan::dispatcher::netlist
