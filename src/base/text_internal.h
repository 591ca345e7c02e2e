// Internals of base/text shared with its generated table and its tests.
#pragma once

#include <span>

namespace ostrel::base {

// A run of code points, both ends included.
struct RuneRange {
  char32_t lo, hi;
};

// A code point and its simple lower-case mapping.
struct RunePair {
  char32_t from, to;
};

// Every code point that has a lower-case mapping, ascending by from, from text_lower_table.cpp.
std::span<const RunePair> LowerPairs();

// The printable code points (see IsPrint) in ascending order, from text_print_table.cpp.
std::span<const RuneRange> PrintableRanges();

}  // namespace ostrel::base
