#include "dns/name.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "dns/errors.hpp"
#include "dns/types.hpp"

namespace zelvan::dns {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// True when s[i] starts a \DDD escape (i is the backslash) with a character after it.
bool is_ddd(std::string_view s, std::size_t i) noexcept {
  return i + 3 < s.size() && is_digit(s[i + 1]) && is_digit(s[i + 2]) && is_digit(s[i + 3]);
}

unsigned ddd_value(std::string_view s, std::size_t i) noexcept {
  return static_cast<unsigned>(s[i + 1] - '0') * 100 + static_cast<unsigned>(s[i + 2] - '0') * 10 +
         static_cast<unsigned>(s[i + 3] - '0');
}

// Octets written as a backslash and themselves in presentation form.
constexpr bool is_special(std::uint8_t b) noexcept {
  switch (b) {
    case '.': case '(': case ')': case ';': case ' ': case '@': case '"': case '\\':
      return true;
    default:
      return false;
  }
}

constexpr bool is_printable(std::uint8_t b) noexcept { return b >= 0x20 && b <= 0x7e; }

// Presentation width of each octet: 1 as itself, 2 as \c, 4 as \DDD.
constexpr auto kTextWidth = [] {
  std::array<std::uint8_t, 256> w{};
  for (unsigned b = 0; b < 256; ++b) {
    const auto o = static_cast<std::uint8_t>(b);
    w[b] = is_special(o) ? 2 : is_printable(o) ? 1 : 4;
  }
  return w;
}();

// The octet count of a presentation name without escapes, as name_to_wire gives it, or the
// error name_to_wire gives; the labels are copied into out.
Result<std::size_t> plain_name_to_wire(std::string_view name,
                                       std::span<std::uint8_t, 255> out) noexcept {
  std::size_t len_pos = 0;  // where the current label's length octet goes
  const char* p = name.data();
  const char* const end = p + name.size();  // the last character is the final dot
  while (p != end) {
    const char* dot = static_cast<const char*>(std::memchr(p, '.', static_cast<std::size_t>(end - p)));
    const auto label_len = static_cast<std::ptrdiff_t>(dot - p);
    if (label_len == 0) return fail(err_bad_name);
    // The checks of the octet-by-octet walk, at the octet where it would fail: the label
    // limit first, then room for the root octet after the label.
    const auto max_label = static_cast<std::ptrdiff_t>(MaxLabelLen);
    const auto room = static_cast<std::ptrdiff_t>(MaxNameWireLen - 2) - static_cast<std::ptrdiff_t>(len_pos);
    if (label_len > std::min(max_label, room)) {
      return fail(max_label <= room ? err_label_too_long : err_name_too_long);
    }
    out[len_pos] = static_cast<std::uint8_t>(label_len);
    std::memcpy(out.data() + len_pos + 1, p, static_cast<std::size_t>(label_len));
    len_pos += 1 + static_cast<std::size_t>(label_len);
    p = dot + 1;
  }
  out[len_pos] = 0;
  return len_pos + 1;
}

}  // namespace

bool is_fqdn(std::string_view s) noexcept {
  if (s.empty() || s.back() != '.') return false;
  std::size_t backslashes = 0;
  for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

std::string fqdn(std::string_view s) {
  std::string out(s);
  if (!is_fqdn(s)) out.push_back('.');
  return out;
}

std::pair<int, bool> is_domain_name(std::string_view s) noexcept {
  if (!is_fqdn(s)) return {0, false};
  if (s == ".") return {0, true};
  // Same walk as name_to_wire, with the limits of the syntax test: labels of up to 63 octets
  // and at most 256 octets of length-prefixed labels.
  int labels = 0;
  std::size_t total = 0;
  std::size_t label_len = 0;
  bool was_dot = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      i += is_ddd(s, i) ? 3 : 1;
      ++label_len;
      was_dot = false;
    } else if (c == '.') {
      if (was_dot) return {labels, false};
      was_dot = true;
      if (label_len > MaxLabelLen) return {labels, false};
      total += 1 + label_len;
      if (total > 256) return {labels, false};
      ++labels;
      label_len = 0;
    } else {
      ++label_len;
      was_dot = false;
    }
  }
  return {labels, true};
}

Result<std::size_t> name_to_wire(std::string_view name, std::span<std::uint8_t, 255> out) noexcept {
  if (!is_fqdn(name)) return fail(err_not_fqdn);
  if (name == ".") {
    out[0] = 0;
    return 1;
  }
  if (name.find('\\') == std::string_view::npos) return plain_name_to_wire(name, out);
  std::size_t len_pos = 0;  // where the current label's length octet goes
  std::size_t pos = 1;      // next octet of the current label
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      std::size_t label_len = pos - len_pos - 1;
      if (label_len == 0) return fail(err_bad_name);
      out[len_pos] = static_cast<std::uint8_t>(label_len);
      len_pos = pos;
      ++pos;
      continue;
    }
    std::uint8_t octet = static_cast<std::uint8_t>(c);
    if (c == '\\') {
      // An escape can't be last: the name ends with an unescaped dot.
      if (is_ddd(name, i)) {
        unsigned v = ddd_value(name, i);
        if (v > 255) return fail(err_bad_name);
        octet = static_cast<std::uint8_t>(v);
        i += 3;
      } else {
        octet = static_cast<std::uint8_t>(name[++i]);
      }
    }
    if (pos - len_pos - 1 >= MaxLabelLen) return fail(err_label_too_long);
    // The root octet still has to follow, so the label must end before the last slot.
    if (pos + 2 > MaxNameWireLen) return fail(err_name_too_long);
    out[pos++] = octet;
  }
  // The final dot left len_pos at the root octet.
  out[len_pos] = 0;
  return len_pos + 1;
}

void wire_to_name(std::span<const std::uint8_t> wire, std::string& out) {
  out.clear();
  if (wire.empty() || wire[0] == 0) {
    out.push_back('.');
    return;
  }
  // Size it first so that the string allocates at most once.
  std::size_t n = 0;
  std::size_t p = 0;
  for (; p < wire.size() && wire[p] != 0; p += 1 + wire[p]) {
    for (std::size_t j = p + 1; j <= p + wire[p]; ++j) n += kTextWidth[wire[j]];
    n += 1;
  }
  out.resize(n);
  char* o = out.data();
  if (n == p) {
    // No octet needs escaping: the octets after the first length octet as they are, up to
    // and with the root octet, then a dot in place of each length octet and of the root one.
    std::memcpy(o, wire.data() + 1, p);
    for (std::size_t q = std::size_t{wire[0]} + 1; q <= p; q += 1 + std::size_t{wire[q]}) {
      o[q - 1] = '.';
    }
    return;
  }
  for (p = 0; p < wire.size() && wire[p] != 0; p += 1 + wire[p]) {
    for (std::size_t j = p + 1; j <= p + wire[p]; ++j) {
      const std::uint8_t b = wire[j];
      const std::uint8_t width = kTextWidth[b];
      if (width == 1) {
        *o++ = static_cast<char>(b);
      } else if (width == 2) {
        *o++ = '\\';
        *o++ = static_cast<char>(b);
      } else {
        *o++ = '\\';
        *o++ = static_cast<char>('0' + b / 100);
        *o++ = static_cast<char>('0' + b / 10 % 10);
        *o++ = static_cast<char>('0' + b % 10);
      }
    }
    *o++ = '.';
  }
}

}  // namespace zelvan::dns
