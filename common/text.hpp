#pragma once
// Small text helpers shared by the logger, the flag parser and the account-ID check.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvan {

// Decodes the UTF-8 sequence at the front of s into rune and gives its length (1 for ASCII);
// 0 for an empty text or an invalid sequence (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view s, char32_t& rune) noexcept;

// Appends s as a double-quoted literal with Go-style backslash escapes (\" \\ \n \t ..., \xNN
// for invalid bytes, \uXXXX / \UXXXXXXXX for code points that are not printable); printable
// UTF-8 is kept as it is.
void append_quoted(std::string& out, std::string_view s);

inline std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace zelvan
