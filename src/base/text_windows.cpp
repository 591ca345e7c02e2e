/*
 * ToLower for Windows builds. It splits s into runs of valid UTF-8 and single invalid bytes,
 * lower-cases each run through UTF-16 with the invariant locale, and copies the invalid bytes
 * between runs unchanged.
 */
#include "base/text.h"
#include "base/win.h"

namespace ostrel::base {

std::string ToLower(std::string_view s) {
  // Invalid UTF-8 would be replaced in the round trip: lower-case valid runs only.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i, len;
    while (j < s.size() && DecodeRune(s, j, len) >= 0) j += len;
    if (j > i) {
      std::wstring w = win::Widen(s.substr(i, j - i));
      // The first call, with no output buffer, returns the length needed, and the second call
      // fills lw. If either call fails, CharLowerBuffW lower-cases the UTF-16 copy in place
      // instead.
      int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), nullptr, 0,
                            nullptr, nullptr, 0);
      std::wstring lw(static_cast<size_t>(n > 0 ? n : 0), L'\0');
      if (n > 0 && LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()),
                                 lw.data(), n, nullptr, nullptr, 0) > 0) {
        out += win::Narrow(lw);
      } else {
        CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
        out += win::Narrow(w);
      }
    }
    // j stops at an invalid byte, which is copied as it is and stepped over.
    if (j < s.size()) {
      out += s[j];
      ++j;
    }
    i = j;
  }
  return out;
}

}  // namespace ostrel::base
