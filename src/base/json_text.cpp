#include "base/json_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

#include "base/text.h"

namespace ostrel::base::json {

namespace {

const Error& errEOF() {
  static const Error e("unexpected end of JSON input");
  return e;
}

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return HexValue(c) >= 0; }

// The four hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = HexValue(s[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

size_t skipWS(std::string_view s, size_t i) {
  while (i < s.size() && isWS(s[i])) ++i;
  return i;
}

Error syntaxError(char c, std::string_view context) {
  auto b = static_cast<unsigned char>(c);
  if (c == '\'') return Errorf("json: invalid character '\\'' {}", context);
  if (b >= 0x20 && b < 0x7f) return Errorf("json: invalid character '{}' {}", c, context);
  return Errorf("json: invalid character '\\x{:02x}' {}", b, context);
}

// A strict RFC 8259 scanner. Recursion is bounded by kMaxDepth, so no input can exhaust the stack.
class Scanner {
 public:
  Scanner(std::string_view s, Names names) : s_(s), names_(names) {}

  // Whether the text scanned so far is its own Compact form: no white space between tokens, no
  // byte Compact escapes (a 0xE2 of any kind counts, to keep the test simple).
  bool compact() const { return compact_; }

  // Scans the value at s[i] (no white space before it) inside depth open containers; returns the
  // index just after it.
  Result<size_t> value(size_t i, int depth) {
    if (i >= s_.size()) return Fail(errEOF());
    switch (s_[i]) {
      case '{':
        if (names_ == Names::kUnique) return uniqueObject(i, depth + 1);
        return object(i, depth + 1, [](std::string_view, std::string_view) { return Result<void>(); });
      case '[':
        return array(i, depth + 1, [](std::string_view) {});
      case '"':
        return string(i);
      case 't':
        return literal(i, "true");
      case 'f':
        return literal(i, "false");
      case 'n':
        return literal(i, "null");
      default:
        if (s_[i] == '-' || isDigit(s_[i])) return number(i);
        return Fail(syntaxError(s_[i], "looking for beginning of value"));
    }
  }

  // The object at s[i] == '{' at the given depth; onMember(name token, value text) for each member.
  template <class OnMember>
  Result<size_t> object(size_t i, int depth, OnMember&& onMember) {
    if (depth > kMaxDepth) return Fail(depthError());
    size_t j = ws(i + 1);
    if (j < s_.size() && s_[j] == '}') return j + 1;
    while (true) {
      if (j >= s_.size()) return Fail(errEOF());
      if (s_[j] != '"') return Fail(syntaxError(s_[j], "looking for beginning of object key string"));
      ASSIGN_OR_RETURN(size_t nameEnd, string(j));
      std::string_view name = s_.substr(j, nameEnd - j);
      j = ws(nameEnd);
      if (j >= s_.size()) return Fail(errEOF());
      if (s_[j] != ':') return Fail(syntaxError(s_[j], "after object key"));
      size_t v = ws(j + 1);
      ASSIGN_OR_RETURN(size_t valueEnd, value(v, depth));
      RETURN_IF_ERROR(onMember(name, s_.substr(v, valueEnd - v)));
      j = ws(valueEnd);
      if (j >= s_.size()) return Fail(errEOF());
      if (s_[j] == '}') return j + 1;
      if (s_[j] != ',') return Fail(syntaxError(s_[j], "after object key:value pair"));
      j = ws(j + 1);
    }
  }

  // The array at s[i] == '[' at the given depth; onElement(value text) for each element.
  template <class OnElement>
  Result<size_t> array(size_t i, int depth, OnElement&& onElement) {
    if (depth > kMaxDepth) return Fail(depthError());
    size_t j = ws(i + 1);
    if (j < s_.size() && s_[j] == ']') return j + 1;
    while (true) {
      ASSIGN_OR_RETURN(size_t end, value(j, depth));
      onElement(s_.substr(j, end - j));
      j = ws(end);
      if (j >= s_.size()) return Fail(errEOF());
      if (s_[j] == ']') return j + 1;
      if (s_[j] != ',') return Fail(syntaxError(s_[j], "after array element"));
      j = ws(j + 1);
    }
  }

  // The string token at s[i] == '"'.
  Result<size_t> string(size_t i) {
    size_t j = i + 1;
    while (true) {
      while (j < s_.size()) {
        std::uint8_t stop = kStringStops[static_cast<unsigned char>(s_[j])];
        if (stop == kEnds) break;
        if (stop == kEscaped) compact_ = false;
        ++j;
      }
      if (j >= s_.size()) return Fail(errEOF());
      char c = s_[j];
      if (c == '"') return j + 1;
      if (c != '\\') return Fail(syntaxError(c, "in string literal"));  // a control byte, NUL included
      if (++j >= s_.size()) return Fail(errEOF());
      switch (s_[j]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++j;
          break;
        case 'u':
          for (size_t k = j + 1; k < j + 5; ++k) {
            if (k >= s_.size()) return Fail(errEOF());
            if (!isHex(s_[k])) return Fail(syntaxError(s_[k], "in \\u hexadecimal character escape"));
          }
          j += 5;
          break;
        default:
          return Fail(syntaxError(s_[j], "in string escape code"));
      }
    }
  }

 private:
  // Bytes the string loop looks at: those that end a run of plain bytes, and those Compact escapes.
  static constexpr std::uint8_t kEnds = 1, kEscaped = 2;
  static constexpr std::array<std::uint8_t, 256> kStringStops = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = kEnds;
    t['"'] = t['\\'] = kEnds;
    t['<'] = t['>'] = t['&'] = t[0xE2] = kEscaped;
    return t;
  }();

  size_t ws(size_t i) {
    size_t j = skipWS(s_, i);
    if (j != i) compact_ = false;
    return j;
  }

  static Error depthError() { return Errorf("json: nested deeper than {} levels", kMaxDepth); }

  // Any number of the grammar: its value is not computed, so no size limits it.
  Result<size_t> number(size_t i) {
    size_t j = i;
    auto digits = [&] {
      while (j < s_.size() && isDigit(s_[j])) ++j;
    };
    auto need = [&](std::string_view context) -> Result<void> {
      if (j >= s_.size()) return Fail(errEOF());
      if (!isDigit(s_[j])) return Fail(syntaxError(s_[j], context));
      return {};
    };
    if (s_[j] == '-') ++j;
    RETURN_IF_ERROR(need("in numeric literal"));
    if (s_[j] == '0') {
      ++j;
    } else {
      digits();
    }
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      RETURN_IF_ERROR(need("after decimal point in numeric literal"));
      digits();
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      ++j;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      RETURN_IF_ERROR(need("in exponent of numeric literal"));
      digits();
    }
    return j;
  }

  Result<size_t> literal(size_t i, std::string_view word) {
    for (size_t k = 1; k < word.size(); ++k) {
      if (i + k >= s_.size()) return Fail(errEOF());
      if (s_[i + k] != word[k]) {
        return Fail(syntaxError(s_[i + k], fmt::format("in literal {} (expecting '{}')", word, word[k])));
      }
    }
    return i + word.size();
  }

  // Names are compared as written while none holds an escape or a byte beyond ASCII: their
  // decoded form is then the same bytes, and nothing is decoded or allocated for the common
  // object. Any other object, or one with a repeated name, is checked on its decoded names.
  Result<size_t> uniqueObject(size_t i, int depth) {
    constexpr std::size_t kFew = 16;
    std::string_view few[kFew];
    std::vector<std::string_view> many;
    std::size_t count = 0;
    bool plain = true;
    auto collect = [&](std::string_view token, std::string_view) -> Result<void> {
      if (plain) plain = std::none_of(token.begin(), token.end(), [](char c) { return c == '\\' || (c & 0x80) != 0; });
      if (count < kFew) {
        few[count] = token;
      } else {
        if (count == kFew) many.assign(few, few + kFew);
        many.push_back(token);
      }
      ++count;
      return {};
    };
    ASSIGN_OR_RETURN(size_t end, object(i, depth, collect));
    std::string_view* first = count <= kFew ? few : many.data();
    std::string_view* last = first + count;
    if (plain) {
      bool repeated = false;
      if (count <= kFew) {
        for (auto* a = first; a != last && !repeated; ++a)
          repeated = std::find(a + 1, last, *a) != last;
      } else {
        std::sort(first, last);
        repeated = std::adjacent_find(first, last) != last;
      }
      if (!repeated) return end;
    }
    std::vector<std::string> names;
    names.reserve(count);
    for (auto* t = first; t != last; ++t) {
      ASSIGN_OR_RETURN(names.emplace_back(), Unquote(*t));
    }
    std::sort(names.begin(), names.end());
    if (auto d = std::adjacent_find(names.begin(), names.end()); d != names.end()) {
      return Fail(Errorf("json: duplicate member name {}", Quote(*d)));
    }
    return end;
  }

  std::string_view s_;
  Names names_;
  bool compact_ = true;
};

// The whole of s is the value that starts at its first non-blank byte.
Result<void> onlyBlanksAfter(std::string_view s, size_t end) {
  end = skipWS(s, end);
  if (end < s.size()) return Fail(syntaxError(s[end], "after top-level value"));
  return {};
}

}  // namespace

Result<void> Validate(std::string_view text, Names names, bool* compact) {
  Scanner scan(text, names);
  ASSIGN_OR_RETURN(size_t end, scan.value(skipWS(text, 0), 0));
  RETURN_IF_ERROR(onlyBlanksAfter(text, end));
  if (compact) *compact = scan.compact();
  return {};
}

Result<size_t> FirstValueEnd(std::string_view text) {
  return Scanner(text, Names::kMayRepeat).value(skipWS(text, 0), 0);
}

namespace {

// Bytes compaction looks at: 1 outside strings (white space, the quote, the escaped three and the
// first byte of U+2028 and U+2029), 2 inside strings (the quote, the backslash, the escaped three
// and 0xE2). Every other byte is copied with the run it belongs to.
constexpr std::array<std::uint8_t, 256> kCompactStops = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] |= 1;
  for (unsigned char c : {'"', '<', '>', '&', static_cast<char>(0xE2)}) t[c] |= 3;
  t[static_cast<unsigned char>('\\')] |= 2;
  return t;
}();

// The compaction: out collects the text; whenever it reaches limit it goes to flush and is
// emptied.
template <class Flush>
void compactInto(std::string_view s, std::string& out, std::size_t limit, Flush&& flush) {
  bool inString = false;
  const std::size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    if (out.size() >= limit) {
      flush(out);
      out.clear();
    }
    const std::uint8_t stop = inString ? 2 : 1;
    size_t run = i;
    size_t runEnd = limit == std::string::npos ? n : std::min(n, i + (limit - out.size()));
    while (run < runEnd && (kCompactStops[static_cast<unsigned char>(s[run])] & stop) == 0) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run - 1;
      continue;
    }
    char c = s[i];
    if (inString) {
      if (c == '\\' && i + 1 < n) {
        out += c;
        out += s[++i];
        continue;
      }
      if (c == '"') inString = false;
    } else {
      if (isWS(c)) continue;
      if (c == '"') inString = true;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      AppendHex(out, static_cast<unsigned char>(c));
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & ~1) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  compactInto(s, out, std::string::npos, [](std::string&) {});
  return out;
}

void CompactTo(std::string_view s, const std::function<void(std::string_view)>& write) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string out;
  out.reserve(kPiece + 16);
  compactInto(s, out, kPiece, [&](std::string& piece) { write(piece); });
  if (!out.empty()) write(out);
}

namespace {

// Indent's loop: out collects the text and goes to flush whenever it reaches limit. It starts at
// depth (a value nested that deep in a larger text). With escape, strings get Compact's escapes.
// Returns the deepest level reached.
template <bool escape, class Flush>
int indentInto(std::string_view s, std::string_view indent, int depth, std::string& out, std::size_t limit,
               Flush&& flush) {
  bool needIndent = false;
  int deepest = depth;
  auto newline = [&] {
    out += '\n';
    for (int d = 0; d < std::min(depth, kMaxDepth); ++d) out += indent;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (out.size() >= limit) {
      flush(out);
      out.clear();
    }
    char c = s[i];
    if (isWS(c)) continue;
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      deepest = std::max(deepest, ++depth);
      newline();
    }
    switch (c) {
      case '"': {
        // The string's bytes, escapes included, up to its closing quote (or the end of a cut text).
        size_t e = i + 1;
        while (e < s.size() && s[e] != '"') e += s[e] == '\\' ? 2 : 1;
        e = std::min(e + 1, s.size());
        if constexpr (escape) {
          compactInto(s.substr(i, e - i), out, std::string::npos, [](std::string&) {});
        } else {
          out.append(s.substr(i, e - i));
        }
        i = e - 1;
        break;
      }
      case '{':
      case '[':
        needIndent = true;  // delayed, so that empty objects and arrays stay {} and []
        deepest = std::max(deepest, depth + 1);
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return deepest;
}

}  // namespace

std::string Indent(std::string_view s, std::string_view indent) {
  std::string out;
  out.reserve(s.size() * 2);
  indentInto<false>(s, indent, 0, out, std::string::npos, [](std::string&) {});
  return out;
}

int IndentTo(std::string_view text, std::string_view indent, int depth,
             const std::function<void(std::string_view)>& write) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string out;
  out.reserve(kPiece + 1024);
  int deepest = indentInto<true>(text, indent, depth, out, kPiece, [&](std::string& piece) { write(piece); });
  if (!out.empty()) write(out);
  return deepest;
}

Result<std::string> Unquote(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return Fail("json: not a string");
  std::string_view body = token.substr(1, token.size() - 2);
  auto plain = std::find_if(body.begin(), body.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '"' || b == '\\' || b < 0x20 || b >= 0x80;
  });
  if (plain == body.end()) return std::string(body);

  const auto malformed = [] { return Fail("json: malformed string"); };
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c == '"' || c < 0x20) return malformed();
    if (c >= 0x80) {
      size_t len;
      if (DecodeRune(body, i, len) < 0) {
        AppendRune(out, 0xFFFD);
      } else {
        out.append(body.substr(i, len));
      }
      i += len;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return malformed();
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        return malformed();
    }
    int r = hex4(body, i);
    if (r < 0) return malformed();
    i += 4;
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate counts only with a low one right after it.
      int low = i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u' ? hex4(body, i + 2) : -1;
      if (low >= 0xDC00 && low < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      } else {
        r = 0xFFFD;
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = 0xFFFD;
    }
    AppendRune(out, static_cast<char32_t>(r));
  }
  return out;
}

Result<std::vector<Member>> SplitObject(std::string_view text) {
  size_t i = skipWS(text, 0);
  if (i >= text.size() || text[i] != '{') return Fail("json: not an object");
  std::vector<Member> out;
  auto collect = [&](std::string_view name, std::string_view raw) -> Result<void> {
    ASSIGN_OR_RETURN(auto decoded, Unquote(name));
    out.push_back({std::move(decoded), raw});
    return {};
  };
  ASSIGN_OR_RETURN(size_t end, Scanner(text, Names::kMayRepeat).object(i, 1, collect));
  RETURN_IF_ERROR(onlyBlanksAfter(text, end));
  return out;
}

Result<std::vector<std::string_view>> SplitArray(std::string_view text) {
  size_t i = skipWS(text, 0);
  if (i >= text.size() || text[i] != '[') return Fail("json: not an array");
  std::vector<std::string_view> out;
  auto collect = [&](std::string_view raw) { out.push_back(raw); };
  ASSIGN_OR_RETURN(size_t end, Scanner(text, Names::kMayRepeat).array(i, 1, collect));
  RETURN_IF_ERROR(onlyBlanksAfter(text, end));
  return out;
}

}  // namespace ostrel::base::json
