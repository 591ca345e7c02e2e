/*
 * ToLower for POSIX builds. ASCII is mapped directly; other valid code points go through
 * towlower_l in a C.UTF-8 locale created once. Invalid bytes are copied as they are, and so are
 * all non-ASCII code points when no such locale exists.
 */
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include "base/text.h"

namespace ostrel::base {

namespace {

locale_t utf8Locale() {
  static locale_t loc = [] {
    // Some systems name this locale C.utf8. When neither name exists, loc is null and ToLower
    // copies non-ASCII text unchanged.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string ToLower(std::string_view s) {
  locale_t loc = utf8Locale();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeRune(s, i, len);
    if (r < 0) {
      out += s[i];
    } else if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r);
    } else if (loc != static_cast<locale_t>(0)) {
      AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace ostrel::base
