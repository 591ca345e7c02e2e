// Text helpers: Unicode lower-casing from the platform, UTF-8 checks and quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::base {

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string ToLower(std::string_view s);
// ASCII-only lower-casing, for protocol words.
std::string AsciiLower(std::string_view s);

// Leading and trailing white space (space, \t, \n, \v, \f, \r) removed.
std::string_view TrimSpace(std::string_view s);

// A string in double quotes with Go-style escapes (%q of the system's messages).
std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len, or -1 (len 1) when invalid.
int DecodeRune(std::string_view s, size_t i, size_t& len);
void AppendRune(std::string& out, char32_t r);

// Items separated by blanks in square brackets ("%v" of a list).
std::string ListText(const std::vector<std::string>& items);

}  // namespace ostrel::base
