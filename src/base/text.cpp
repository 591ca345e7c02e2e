/*
 * Portable text helpers: a strict UTF-8 decoder and an encoder that lower-casing and quoting build
 * on, table-driven lower-casing and printability checks, and small hex and list helpers. ToLower
 * and IsPrint binary-search the tables from text_internal.h, so those tables must stay in
 * ascending order. Quote decodes one rune at a time and picks, in order, a backslash escape, the
 * rune itself when printable, a short control escape, or a hex escape sized to the code point.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/text_internal.h"

namespace ostrel::base {

int DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  len = 1;
  if (c < 0x80) return static_cast<int>(c);
  size_t n;
  unsigned r, min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would
  // exceed U+10FFFF. Stray continuation bytes 0x80 to 0xBF also fall through to -1.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // A sequence cut off by the end of s is invalid; len stays 1, so the caller steps over a single
  // byte.
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // min rejects overlong forms (E0 80 80 decodes to 0, below 0x800), and surrogates and values
  // past U+10FFFF are refused. Example: E2 82 AC gives ((0x2 << 6 | 0x02) << 6) | 0x2C = 0x20AC.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = n;
  return static_cast<int>(r);
}

// r is encoded with no range check. U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToLower(std::string_view s) {
  auto pairs = LowerPairs();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeRune(s, i, len);
    if (r < 0) {
      out += s[i];  // an invalid byte stays as it is
    } else if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r);
    } else {
      auto c = static_cast<char32_t>(r);
      // LowerPairs is sorted by from, so a binary search finds the mapping. A code point without a
      // mapping is copied byte for byte.
      auto it = std::lower_bound(pairs.begin(), pairs.end(), c, [](const RunePair& p, char32_t v) { return p.from < v; });
      if (it != pairs.end() && it->from == c) {
        AppendRune(out, it->to);
      } else {
        out.append(s.substr(i, len));
      }
    }
    // After an invalid byte len is 1, so decoding resumes at the very next byte.
    i += len;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(ws);
  // If a was found, b exists too. Input that is empty or all white space returns an empty view.
  return s.substr(a, b - a + 1);
}

bool IsPrint(char32_t r) {
  auto ranges = PrintableRanges();
  // upper_bound finds the first range that starts after r, and r is printable only if the range
  // just before it reaches r. With ranges 0x20–0x7E and 0xA1–0xAC, 0x7F lands after the first
  // range and fails the test 0x7F <= 0x7E.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), r, [](char32_t v, const RuneRange& g) { return v < g.lo; });
  return it != ranges.begin() && r <= std::prev(it)->hi;
}

std::string Quote(std::string_view s) {
  constexpr std::string_view kShortControls = "\a\b\f\n\r\t\v", kShortLetters = "abfnrtv";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeRune(s, i, len);
    if (r < 0) {
      // Each invalid byte is escaped on its own, so the bytes after a broken sequence are still
      // decoded.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(static_cast<char32_t>(r))) {
      out.append(s.substr(i, len));
    } else if (size_t k = r < 0x80 ? kShortControls.find(static_cast<char>(r)) : std::string_view::npos;
               k != std::string_view::npos) {
      out += '\\';
      out += kShortLetters[k];
    } else if (r < 0x80) {
      // For example, DEL (0x7F) becomes \x7f.
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
    i += len;
  }
  out += '"';
  return out;
}

// fmt::join puts one blank between items, so an empty list gives "[]".
std::string ListText(const std::vector<std::string>& items) { return "[" + fmt::format("{}", fmt::join(items, " ")) + "]"; }

void AppendHex(std::string& out, unsigned char b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 0xF];
}

// Returning -1 for a non-digit lets callers test a character and get its value in one call.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ostrel::base
