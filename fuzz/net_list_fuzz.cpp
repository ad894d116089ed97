// A network-list file loaded by NewListFromReader. The lines are read again here: the load
// fails exactly at the first line ParseCIDR refuses, with its number; a list that loads is
// sorted, its networks do not overlap, and Contains (one binary search) answers like a scan
// of every network of the file, for addresses on and around each network's edges.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.hpp"
#include "zelvan-doh-main/dispatcher/domainlist/line_scanner.hpp"
#include "zelvan-doh-main/dispatcher/netlist/list.hpp"

using namespace zelvan;
using namespace zelvan::dispatcher::netlist;

namespace {

using zelvan::fuzz::check;

IPv6 add(IPv6 a, std::int64_t d) {
  const std::uint64_t lo = a[1] + static_cast<std::uint64_t>(d);
  if (d > 0 && lo < a[1]) ++a[0];
  if (d < 0 && lo > a[1]) --a[0];
  return {a[0], lo};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  auto list = NewListFromReader(in);

  std::vector<Net> nets;
  std::size_t line_no = 0;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view raw(text.data() + start, end - start);
    start = end + 1;
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = dispatcher::domainlist::trim_space(raw);
    if (line.empty() || line[0] == '#') continue;
    auto net = ParseCIDR(line);
    if (!net) {
      check(!list && list.error().message() == fmt::format("invaild CIDR format in line {}", line_no));
      return 0;
    }
    nets.push_back(*net);
  }
  check(list.has_value() && list->sorted());

  const auto elems = list->elems();
  check(elems.size() <= nets.size());
  for (std::size_t i = 1; i < elems.size(); ++i) {
    const IPv6 prev_last = {elems[i - 1].ip[0] | ~elems[i - 1].mask[0],
                            elems[i - 1].ip[1] | ~elems[i - 1].mask[1]};
    check(prev_last < elems[i].ip);  // sorted, no overlap
  }
  auto scan = [&](const IPv6& a) {
    for (const auto& n : nets) {
      if (n.Contains(a)) return true;
    }
    return false;
  };
  for (const auto& n : nets) {
    const IPv6 last = {n.ip[0] | ~n.mask[0], n.ip[1] | ~n.mask[1]};
    for (const IPv6& a : {n.ip, last, add(n.ip, -1), add(last, 1), add(n.ip, 1), add(last, -1)}) {
      check(list->Contains(a) == scan(a));
    }
    check(list->Contains(n.ip) && list->Contains(last));
  }
  return 0;
}
