// Text helpers: Unicode lower-casing from the platform, UTF-8 checks and quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::base {

// Each code point's simple lower-case mapping, from the Unicode table kept in the tree, so that
// both builds agree (invalid bytes are kept as they are).
std::string ToLower(std::string_view s);
// ASCII-only lower-casing, for protocol words.
std::string AsciiLower(std::string_view s);

// Leading and trailing white space (space, \t, \n, \v, \f, \r) removed.
std::string_view TrimSpace(std::string_view s);

// Whether r is shown as itself in quoted text: a letter, mark, number, punctuation or symbol
// (Unicode general categories L, M, N, P, S) or the ASCII space. Other spaces (U+00A0), format
// characters (U+200B, U+00AD), controls, surrogates, private-use and unassigned code points are not.
bool IsPrint(char32_t r);

// A string in double quotes with Go-style escapes (%q of the system's messages): '"' and '\'
// escaped; \a \b \f \n \r \t \v; other code points that IsPrint refuses as \xHH below
// U+0080, \uHHHH or \UHHHHHHHH; each byte of invalid UTF-8 as \xHH.
std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len, or -1 (len 1) when invalid.
int DecodeRune(std::string_view s, size_t i, size_t& len);
void AppendRune(std::string& out, char32_t r);

// Appends the two hex digits of b (lower case unless upper).
void AppendHex(std::string& out, unsigned char b, bool upper = false);
// The value of one hex digit of either case, or -1.
int HexValue(char c);

// Items separated by blanks in square brackets ("%v" of a list).
std::string ListText(const std::vector<std::string>& items);

}  // namespace ostrel::base
