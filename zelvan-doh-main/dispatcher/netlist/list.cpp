#include "zelvan-doh-main/dispatcher/netlist/list.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "zelvan-doh-main/dispatcher/domainlist/line_scanner.hpp"

namespace zelvan::dispatcher::netlist {

void List::Append(const Net& net) {
  elems_.push_back(net);
  sorted_ = false;
}

void List::Append(std::span<const Net> nets) {
  elems_.insert(elems_.end(), nets.begin(), nets.end());
  sorted_ = false;
}

void List::Merge(const List& other) { Append(other.elems_); }

void List::Sort() {
  if (sorted_) return;
  // Ties on the start address go to the shorter prefix (the smaller mask), so the merge
  // below keeps the wider network and drops the ones inside it.
  std::sort(elems_.begin(), elems_.end(), [](const Net& a, const Net& b) {
    return a.ip != b.ip ? a.ip < b.ip : a.mask < b.mask;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < elems_.size(); ++i) {
    if (kept > 0 && elems_[kept - 1].Contains(elems_[i].ip)) continue;
    elems_[kept++] = elems_[i];
  }
  elems_.resize(kept);
  sorted_ = true;
}

bool List::Contains(const IPv6& addr) const {
  if (!sorted_) {
    std::fputs("list is not sorted\n", stderr);
    std::abort();
  }
  // Number of networks starting at or below addr; the last of them is the only candidate,
  // as the merged networks do not overlap.
  std::size_t lo = 0;
  std::size_t hi = elems_.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (elems_[mid].ip <= addr) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo > 0 && elems_[lo - 1].Contains(addr);
}

Result<List> NewListFromReader(std::istream& in) {
  List list;
  domainlist::LineScanner scanner(in);
  std::string_view raw;
  for (std::size_t line_no = 1; scanner.next(raw); ++line_no) {
    const std::string_view line = domainlist::trim_space(raw);
    if (line.empty() || line.front() == '#') continue;
    auto net = ParseCIDR(line);
    if (!net) return failf("invaild CIDR format in line {}", line_no);
    list.Append(*net);
  }
  list.Sort();
  list.shrink_to_fit();
  return list;
}

Result<List> NewListFromFile(const std::string& path) {
  auto file = domainlist::open_list_file(path);
  if (!file) return fail(file.error());
  return NewListFromReader(**file);
}

}  // namespace zelvan::dispatcher::netlist
