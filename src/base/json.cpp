#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace ostrel::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
const Error& errEOF() {
  static const Error e("unexpected end of JSON input");
  return e;
}

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWS(std::string_view s, size_t i) {
  while (i < s.size() && isWS(s[i])) ++i;
  return i;
}

// End of the string token starting at s[i] == '"' (index after the closing quote), or npos.
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// End of the value starting at s[i], or npos when it is malformed or cut short.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        i = stringEnd(s, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < s.size() && !isWS(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != ':') ++j;
  return j == i ? std::string_view::npos : j;
}

Result<std::string> decodeString(std::string_view token) {
  if (token.find('\\') == std::string_view::npos && token.size() >= 2) {
    return std::string(token.substr(1, token.size() - 2));
  }
  try {
    return nlohmann::json::parse(token).get<std::string>();
  } catch (const std::exception& e) {
    return Fail(std::string("json: bad string: ") + e.what());
  }
}

std::string parserMessage(const nlohmann::json::parse_error& e, std::string_view text) {
  if (detail::TrimWS(text).empty() || std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
    return errEOF().text();
  }
  std::string_view w = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error ..."
  if (auto p = w.find("] "); p != std::string_view::npos) w.remove_prefix(p + 2);
  return "json: " + std::string(w);
}

}  // namespace

std::string_view detail::TrimWS(std::string_view s) {
  size_t a = skipWS(s, 0);
  size_t b = s.size();
  while (b > a && isWS(s[b - 1])) --b;
  return s.substr(a, b - a);
}

Result<void> Validate(std::string_view text) {
  if (nlohmann::json::accept(text)) return {};
  if (detail::TrimWS(text).empty()) return Fail(errEOF());
  try {
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(parserMessage(e, text));
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return Fail("json: invalid input");
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t len;
    int r = DecodeRune(s, i, len);
    if (r < 0 || r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r < 0 ? "\\ufffd" : (r == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\' && i + 1 < s.size()) {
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
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xF];
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & ~1) == 0xA8) {
      out += "\\u202";
      out += kHex[s[i + 2] & 0xF];
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Indent(std::string_view s, std::string_view indent) {
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  bool needIndent = false;
  auto newline = [&] {
    out += '\n';
    for (int d = 0; d < depth; ++d) out += indent;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isWS(c)) continue;
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        size_t e = stringEnd(s, i);
        if (e == std::string_view::npos) e = s.size();
        out.append(s.substr(i, e - i));
        i = e - 1;
        break;
      }
      case '{':
      case '[':
        needIndent = true;  // delayed, so that empty objects and arrays stay {} and []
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
  return out;
}

Result<std::vector<Member>> SplitObject(std::string_view s) {
  std::vector<Member> out;
  size_t i = skipWS(s, 0);
  if (i >= s.size() || s[i] != '{') return Fail("json: not an object");
  i = skipWS(s, i + 1);
  if (i < s.size() && s[i] == '}') return out;
  while (true) {
    if (i >= s.size() || s[i] != '"') return Fail("json: malformed object");
    size_t e = stringEnd(s, i);
    if (e == std::string_view::npos) return Fail(errEOF());
    auto name = decodeString(s.substr(i, e - i));
    if (!name) return Fail(name.error());
    i = skipWS(s, e);
    if (i >= s.size() || s[i] != ':') return Fail("json: malformed object");
    i = skipWS(s, i + 1);
    size_t ve = valueEnd(s, i);
    if (ve == std::string_view::npos) return Fail("json: malformed object");
    out.push_back({std::move(*name), s.substr(i, ve - i)});
    i = skipWS(s, ve);
    if (i < s.size() && s[i] == ',') {
      i = skipWS(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') return out;
    return Fail("json: malformed object");
  }
}

Result<std::vector<std::string_view>> SplitArray(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = skipWS(s, 0);
  if (i >= s.size() || s[i] != '[') return Fail("json: not an array");
  i = skipWS(s, i + 1);
  if (i < s.size() && s[i] == ']') return out;
  while (true) {
    size_t ve = valueEnd(s, i);
    if (ve == std::string_view::npos) return Fail("json: malformed array");
    out.push_back(s.substr(i, ve - i));
    i = skipWS(s, ve);
    if (i < s.size() && s[i] == ',') {
      i = skipWS(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == ']') return out;
    return Fail("json: malformed array");
  }
}

Result<size_t> FirstValueEnd(std::string_view s) {
  size_t i = skipWS(s, 0);
  if (i >= s.size()) return Fail(errEOF());
  size_t e = valueEnd(s, i);
  if (e == std::string_view::npos) {
    if (auto v = Validate(s.substr(i)); !v) return Fail(v.error());
    return Fail(errEOF());
  }
  return e;
}

namespace detail {

std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string p(path);
  p += '.';
  p += key;
  return p;
}

std::string_view KindOf(std::string_view raw) {
  switch (raw.empty() ? ' ' : raw.front()) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Error TypeError(std::string_view got, std::string_view path, std::string_view want) {
  if (path.empty()) return Errorf("json: cannot unmarshal {} into value of type {}", got, want);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", got, path, want);
}

Result<void> ReadString(std::string_view raw, std::string& out, std::string_view path) {
  if (raw.front() != '"') return Fail(TypeError(KindOf(raw), path, "string"));
  auto s = decodeString(raw);
  if (!s) return Fail(s.error());
  out = std::move(*s);
  return {};
}

Result<void> ReadBool(std::string_view raw, bool& out, std::string_view path) {
  if (raw == "true") {
    out = true;
  } else if (raw == "false") {
    out = false;
  } else {
    return Fail(TypeError(KindOf(raw), path, "bool"));
  }
  return {};
}

namespace {
bool isIntegerText(std::string_view raw) {
  return raw.find_first_of(".eE") == std::string_view::npos && KindOf(raw) == "number";
}
}  // namespace

Result<void> ReadInt(std::string_view raw, std::int64_t min, std::uint64_t max, std::int64_t& out,
                     std::string_view path, std::string_view type) {
  if (!isIntegerText(raw)) return Fail(TypeError(KindOf(raw) == "number" ? "number " + std::string(raw) : std::string(KindOf(raw)), path, type));
  std::int64_t v;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size() || v < min || (v > 0 && static_cast<std::uint64_t>(v) > max)) {
    return Fail(TypeError("number " + std::string(raw), path, type));
  }
  out = v;
  return {};
}

Result<void> ReadUint(std::string_view raw, std::uint64_t max, std::uint64_t& out, std::string_view path,
                      std::string_view type) {
  if (!isIntegerText(raw) || raw.front() == '-') return Fail(TypeError(KindOf(raw) == "number" ? "number " + std::string(raw) : std::string(KindOf(raw)), path, type));
  std::uint64_t v;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size() || v > max) {
    return Fail(TypeError("number " + std::string(raw), path, type));
  }
  out = v;
  return {};
}

Result<void> ReadDouble(std::string_view raw, double& out, std::string_view path) {
  if (KindOf(raw) != "number") return Fail(TypeError(KindOf(raw), path, "float64"));
  try {
    out = nlohmann::json::parse(raw).get<double>();
  } catch (const std::exception&) {
    return Fail(TypeError("number " + std::string(raw), path, "float64"));
  }
  return {};
}

Result<void> ReadTime(std::string_view raw, Time& out, std::string_view path) {
  if (raw.front() != '"') return Fail(TypeError(KindOf(raw), path, "time"));
  std::string s;
  if (auto r = ReadString(raw, s, path); !r) return r;
  auto t = ParseRFC3339(s);
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

Result<void> ReadAny(std::string_view raw, Any& out, std::string_view) {
  try {
    out = Any::parse(raw);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return {};
}

bool FoldEqual(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

void WriteDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += nlohmann::json(v).dump();
}

void WriteAny(std::string& out, const Any& v) {
  switch (v.type()) {
    case Any::value_t::object: {
      std::vector<std::pair<std::string, const Any*>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
      std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      out += '{';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        WriteString(out, items[i].first);
        out += ':';
        WriteAny(out, *items[i].second);
      }
      out += '}';
      break;
    }
    case Any::value_t::array:
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        WriteAny(out, v[i]);
      }
      out += ']';
      break;
    case Any::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      break;
    case Any::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Any::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Any::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Any::value_t::number_float:
      WriteDouble(out, v.get<double>());
      break;
    default:
      out += "null";
  }
}

}  // namespace detail

}  // namespace ostrel::base::json
