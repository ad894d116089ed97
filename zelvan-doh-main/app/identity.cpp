#include "zelvan-doh-main/app/identity.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "zelvan-doh-main/app/letter_digit_table.hpp"

namespace zelvan::app {
namespace {

// Decodes the UTF-8 sequence at the front of s; 0 when it is not one (overlong, surrogate,
// beyond U+10FFFF, cut short).
std::size_t decode(std::string_view s, char32_t& rune) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    rune = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) &&
      cont(2)) {
    rune = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) &&
      cont(2) && cont(3)) {
    rune = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
           (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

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
    const std::size_t n = decode(text, r);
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
