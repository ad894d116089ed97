/*
 * Decodes UTF-8 and writes Go-style quoted literals. append_quoted walks the text one unit at a
 * time. ASCII bytes are kept or escaped directly, and longer sequences go through decode_utf8.
 * printable then decides whether a decoded code point is copied as its bytes or escaped by number.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace zelvan {
namespace {

// Go's unicode.IsPrint for the code points that show up in practice: controls, separators
// other than the ASCII space, format characters and private use are not printable.
// Unassigned code points are treated as printable.
bool printable(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  // Inclusive ranges of code points that are written escaped, searched one by one; any code point
  // outside all of them counts as printable.
  static constexpr Range hidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  return std::none_of(std::begin(hidden), std::end(hidden),
                      [r](const Range& x) { return r >= x.lo && r <= x.hi; });
}

}  // namespace

std::size_t decode_utf8(std::string_view s, char32_t& rune) noexcept {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // cont checks the bound first, so a sequence cut short by the end of s fails instead of reading
  // past it. lo and hi narrow the allowed range for the second byte.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 could only give overlong forms, so two-byte sequences start at 0xC2.
  // For C3 A9: (0x03 << 6) | 0x29 = 0xE9, length 2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    rune = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 the second byte must be at least 0xA0, which rejects overlong forms. After 0xED
    // it must be at most 0x9F, which rejects the surrogates 0xD800 to 0xDFFF.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    rune = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 the second byte starts at 0x90, which rejects overlong forms. After 0xF4 it stops
    // at 0x8F, so nothing above 0x10FFFF decodes. Lead bytes 0xF5 and up fall through to 0.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    rune = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
           (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

void append_quoted(std::string& out, std::string_view v) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  while (!v.empty()) {
    auto c = static_cast<unsigned char>(v[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Controls without a named escape, and DEL, become two lower-case hex digits: 0x01 is
          // written \x01.
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      v.remove_prefix(1);
      continue;
    }
    char32_t r = 0;
    std::size_t n = decode_utf8(v, r);
    // A byte that starts no valid sequence is escaped alone and the scan resumes at the next byte,
    // so valid text after it is kept: FF 41 gives \xffA.
    if (n == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      v.remove_prefix(1);
      continue;
    }
    if (printable(r)) {
      out.append(v.substr(0, n));
    } else if (r < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<std::uint32_t>(r));
    }
    v.remove_prefix(n);
  }
  out += '"';
}

}  // namespace zelvan
