/*
 * Appends JSON text to a caller's string. WriteString escapes text and WriteDouble formats
 * numbers. WriteRaw checks and compacts text that is already encoded. WriteAny re-emits an Any's
 * text through writeSorted, which recurses into objects and arrays so member sorting and string
 * re-escaping reach every depth. On an error, whatever was already appended stays in out.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/text.h"

namespace ostrel::base::json {

namespace {

// Re-emits valid JSON text: strings through the writer's escaping, objects sorted by member name,
// numbers and literals as they are.
Result<void> writeSorted(std::string& out, std::string_view raw) {
  // The first byte picks the kind of value, so raw must not be empty.
  switch (raw.front()) {
    case '{': {
      ASSIGN_OR_RETURN(auto members, SplitObject(raw));
      // The sort is stable, so members that share a name keep their original relative order.
      std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        WriteString(out, members[i].name);
        out += ':';
        RETURN_IF_ERROR(writeSorted(out, members[i].raw));
      }
      out += '}';
      return {};
    }
    case '[': {
      ASSIGN_OR_RETURN(auto items, SplitArray(raw));
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        RETURN_IF_ERROR(writeSorted(out, items[i]));
      }
      out += ']';
      return {};
    }
    case '"': {
      // Strings are unquoted and written again, so their escaping follows WriteString rather than
      // the input text.
      ASSIGN_OR_RETURN(auto s, Unquote(raw));
      WriteString(out, s);
      return {};
    }
    default:
      // Numbers, true, false and null are copied unchanged.
      out += raw;
      return {};
  }
}

}  // namespace

// Bytes that need no escaping are collected as a run from start to i and appended in one piece;
// only the bytes between runs are rewritten.
void WriteString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Besides quote, backslash and bytes below 0x20, '<', '>' and '&' are escaped too.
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
          AppendHex(out, static_cast<unsigned char>(s[i]));
      }
      start = ++i;
      continue;
    }
    // A byte of 0x80 or more starts a multi-byte sequence. DecodeRune gives its length in len and
    // a negative rune when the sequence is invalid.
    size_t len;
    int r = DecodeRune(s, i, len);
    if (r < 0 || r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r < 0 ? "\\ufffd" : (r == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    // Valid runes other than U+2028 and U+2029 stay inside the pending run.
    i += len;
  }
  out.append(s.substr(start));
  out += '"';
}

void WriteDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // As the backend's encoder writes floats: plain digits unless very small or very large, where
  // the exponent form is used with no leading zero in the exponent.
  double a = std::fabs(v);
  // Zero stays in fixed form ("0"). The exponent form is used only for magnitudes below 1e-6 or
  // from 1e21 up.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back to v; in fixed form 1e20
  // gives "100000000000000000000".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) {
    out += "null";  // cannot happen: 64 bytes hold any shortest form of a double
    return;
  }
  std::string_view text(buf, static_cast<size_t>(end - buf));
  // to_chars writes at least two exponent digits, so a single-digit negative exponent loses its
  // zero. For example, 1e-7 gives "1e-07": the last two characters are dropped and '7' is added
  // back, giving "1e-7".
  if (exp && text.size() >= 4 && text.substr(text.size() - 4, 3) == "e-0") {
    out.append(text.substr(0, text.size() - 2));
    out += text.back();
    return;
  }
  out += text;
}

// The Any's text is re-emitted with objects sorted at every depth.
Result<void> WriteAny(std::string& out, const Any& v) { return writeSorted(out, v.text()); }

Result<void> WriteRaw(std::string& out, const Raw& v) { return WriteRaw(out, std::string_view(v.text)); }

Result<void> WriteRaw(std::string& out, std::string_view text) {
  // Empty text stands for an absent value and is written as null.
  if (text.empty()) {
    out += "null";
    return {};
  }
  RETURN_IF_ERROR(Validate(text), "json: invalid raw value");
  out += Compact(text);
  return {};
}

}  // namespace ostrel::base::json
