#include "zelvan-doh-main/app/identity.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "zelvan-doh-main/app/letter_digit_table.hpp"

namespace zelvan::app {
namespace {


bool letter_or_digit(char32_t r) {
  const auto table = letter_digit_ranges();
  auto it = std::upper_bound(table.begin(), table.end(), r,
                             [](char32_t v, const CodeRange& range) { return v < range.lo; });
  return it != table.begin() && r <= std::prev(it)->hi;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

bool IsValidId(std::string_view text) {
  while (!text.empty()) {
    char32_t r = 0;
    const std::size_t n = decode_utf8(text, r);
    if (n == 0 || !letter_or_digit(r)) return false;
    text.remove_prefix(n);
  }
  return true;
}

bool valid_account_id(std::string_view id) {
  return id.size() >= 4 && id.size() <= 12 && IsValidId(id);
}

std::string getMacAddrs(const AdapterSource& adapters) {
  auto list = adapters();
  if (!list) {
    fmt::print(stdout, "fail to get net interfaces: {}\n", list.error());
    std::fflush(stdout);
    return std::string(unknown_mac);
  }
  for (const auto& adapter : *list) {
    if (adapter.hardware_address.empty()) continue;
    std::string text;
    for (std::uint8_t byte : adapter.hardware_address) {
      if (!text.empty()) text += ':';
      fmt::format_to(std::back_inserter(text), "{:02x}", byte);
    }
    return text;
  }
  return std::string(unknown_mac);
}

Identity read_identity(const std::filesystem::path& file, const AdapterSource& adapters) {
  Identity id;
  if (auto content = read_whole(file); content && !content->empty()) {
    if (valid_account_id(*content)) id.account_id = std::move(*content);
    return id;
  }
  id.mac = getMacAddrs(adapters);
  std::erase(id.mac, ':');
  return id;
}

std::string fill_doh_url(std::string_view url_template, const Identity& identity) {
  const bool with_id = valid_account_id(identity.account_id);
  const std::array<std::string_view, 4> values =
      with_id ? std::array<std::string_view, 4>{"-", identity.account_id, "", ""}
              : std::array<std::string_view, 4>{"", "", "-", identity.mac};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < url_template.size(); ++i) {
    const char c = url_template[i];
    if (c == '%' && i + 1 < url_template.size()) {
      const char verb = url_template[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (verb == 's' && next < values.size()) {
        out += values[next++];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace zelvan::app
