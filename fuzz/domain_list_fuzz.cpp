// A domain-list file loaded by LoadFormReader. The lines are read again here: the load fails
// exactly at the first line that is no domain name, and a list that loads answers Has like a
// plain set of its names walked label by label from the left (the list walks from the right,
// in fixed-size hash tables).

#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "dns/name.hpp"
#include "fuzz/fuzz_support.hpp"
#include "zelvan-doh-main/dispatcher/domainlist/line_scanner.hpp"
#include "zelvan-doh-main/dispatcher/domainlist/load_helper.hpp"

using namespace zelvan;
using namespace zelvan::dispatcher::domainlist;

namespace {

using zelvan::fuzz::check;

// The list's key rules: names of up to 32 bytes by their whole text, longer names among
// themselves by their first 256 bytes.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() <= 32 || b.size() <= 32) return a == b;
  return a.substr(0, 256) == b.substr(0, 256);
}

bool naive_has(const std::set<std::string>& names, std::string_view probe) {
  if (probe == ".") return false;
  auto listed = [&](std::string_view s) {
    for (const auto& n : names) {
      if (same_key(n, s)) return true;
    }
    return false;
  };
  if (listed(probe)) return true;
  for (std::size_t i = 0; i < probe.size(); ++i) {
    if (probe[i] == '\\') {
      ++i;  // the escaped character is part of the label
    } else if (probe[i] == '.' && i + 1 < probe.size() && listed(probe.substr(i + 1))) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  auto list = LoadFormReader(in);

  // Inputs are far below the 64 KiB line limit: every line counts.
  std::set<std::string> names;
  std::string first_bad;
  bool bad = false;
  for (std::size_t start = 0; start < text.size() && !bad;) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view raw(text.data() + start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim_space(raw);
    if (line.empty() || line[0] == '#') continue;
    std::string name(line);
    if (!dns::is_fqdn(name)) name += '.';
    if (!dns::is_domain_name(name).second) {
      bad = true;
      first_bad = line;
      break;
    }
    names.insert(name);
  }
  if (bad) {
    check(!list && list.error().message() == fmt::format("invaild domain [{}]", first_bad));
    return 0;
  }
  check(list.has_value());

  std::vector<std::string> probes;
  for (const auto& n : names) {
    check(list->has(n));
    probes.push_back(n);
    probes.push_back("x." + n);
    probes.push_back("a\\." + n);
    if (auto dot = n.find('.'); dot != std::string::npos) probes.push_back(n.substr(dot + 1));
    probes.push_back(n.substr(1));
  }
  // Lookups take names as the codec presents them, with their final dot: keys are padded
  // with NULs, so a name without its dot could stand for one with NULs at the end.
  for (const auto& p : probes) {
    if (dns::is_fqdn(p)) check(list->Has(p) == naive_has(names, p));
  }
  return 0;
}
