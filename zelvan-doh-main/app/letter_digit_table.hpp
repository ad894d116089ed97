#pragma once
// The code points that count as letters or decimal digits in an account ID: Unicode general
// categories L (Lu, Ll, Lt, Lm, Lo) and Nd. The table is generated from the Unicode Character
// Database by gen_letter_digit_table.py; regenerate it rather than edit it.

#include <span>

namespace zelvan::app {

struct CodeRange {
  char32_t lo;
  char32_t hi;  // inclusive
};

// Sorted, disjoint, not adjacent.
std::span<const CodeRange> letter_digit_ranges() noexcept;

}  // namespace zelvan::app
