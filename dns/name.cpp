#include "dns/name.hpp"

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
bool is_special(std::uint8_t b) noexcept {
  switch (b) {
    case '.': case '(': case ')': case ';': case ' ': case '@': case '"': case '\\':
      return true;
    default:
      return false;
  }
}

bool is_printable(std::uint8_t b) noexcept { return b >= 0x20 && b <= 0x7e; }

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
  for (std::size_t p = 0; p < wire.size() && wire[p] != 0; p += 1 + wire[p]) {
    for (std::size_t j = p + 1; j <= p + wire[p]; ++j) {
      std::uint8_t b = wire[j];
      n += is_special(b) ? 2 : is_printable(b) ? 1 : 4;
    }
    n += 1;
  }
  out.resize(n);
  char* o = out.data();
  for (std::size_t p = 0; p < wire.size() && wire[p] != 0; p += 1 + wire[p]) {
    for (std::size_t j = p + 1; j <= p + wire[p]; ++j) {
      std::uint8_t b = wire[j];
      if (is_special(b)) {
        *o++ = '\\';
        *o++ = static_cast<char>(b);
      } else if (is_printable(b)) {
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
