// find_in_tasklist against a plain re-reading of the listing. The input's first line is the
// program name looked for, the rest is the listing.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "zelvan-doh-server/guard/process_check.hpp"

using namespace zelvan::guard;

namespace {

using zelvan::fuzz::check;

// A whole-word decimal number with an optional minus sign that fits in 64 bits, else 0.
std::int64_t pid_of(const std::string& word) {
  std::size_t i = word.size() > 0 && word[0] == '-' ? 1 : 0;
  if (i == word.size()) return 0;
  __int128 v = 0;
  for (; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return 0;
    v = v * 10 + (word[i] - '0');
    if (v > (__int128{1} << 63)) return 0;
  }
  if (word[0] == '-') v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return 0;
  return static_cast<std::int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view app = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  const std::string_view listing = nl == std::string_view::npos ? input : input.substr(nl + 1);

  const auto info = find_in_tasklist(listing, app);
  const auto system = listing.find("System");
  check(info.has_value() == (system != std::string_view::npos));
  if (!info) return 0;
  check(info->name == app);

  std::istringstream words{std::string(listing.substr(system))};
  std::vector<std::string> all;
  for (std::string w; words >> w;) all.push_back(w);
  std::optional<std::int64_t> want;
  for (std::size_t i = 0; i < all.size() && !want; ++i) {
    if (all[i] == app) want = i + 1 < all.size() ? pid_of(all[i + 1]) : 0;
  }
  check(info->found == want.has_value());
  check(info->pid == (want ? *want : -1));
  return 0;
}
