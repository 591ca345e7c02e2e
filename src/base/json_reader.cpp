/*
 * Turns the text of JSON values into plain C++ values for the typed reader in json_reader.h, and
 * builds its error messages. Each Read function receives the exact text of one value that has
 * already passed the grammar check. It converts that value only when its JSON kind and range fit
 * the target. Otherwise it returns a TypeError naming the JSON kind, the dotted field path and the
 * wanted type. ObjectMembers, WholeValue and FirstValue cut the input into the value texts those
 * functions receive.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/text.h"

namespace ostrel::base::json::detail {

namespace {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimWS(std::string_view s) {
  while (!s.empty() && isWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWS(s.back())) s.remove_suffix(1);
  return s;
}

// Integer targets refuse any fraction or exponent by spelling alone, so 1.0 and 1e3 fail even
// though their values are whole.
bool isIntegerText(std::string_view raw) {
  return raw.find_first_of(".eE") == std::string_view::npos && KindOf(raw) == "number";
}

// A number is named by its own text, as in "number 1.0", so the message shows the value that did
// not fit; any other kind gives just its kind name, such as "string".
Error numberError(std::string_view raw, std::string_view path, std::string_view type) {
  return TypeError(KindOf(raw) == "number" ? "number " + std::string(raw) : std::string(KindOf(raw)), path, type);
}

// Whether a number that a double cannot hold is too small rather than too large: the decimal
// exponent of its first significant digit is below zero.
bool tooSmall(std::string_view raw) {
  size_t e = raw.find_first_of("eE");
  std::string_view mant = raw.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view x = raw.substr(e + 1);
    bool neg = !x.empty() && x.front() == '-';
    if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
    auto [p, ec] = std::from_chars(x.data(), x.data() + x.size(), exp);
    // An exponent too long for long long is clamped to half the maximum, so adding the digit count
    // below cannot overflow; the sign is applied afterwards.
    if (ec == std::errc::result_out_of_range) exp = std::numeric_limits<long long>::max() / 2;
    if (neg) exp = -exp;
  }
  if (!mant.empty() && mant.front() == '-') mant.remove_prefix(1);
  std::string_view whole = mant.substr(0, mant.find('.'));
  // With a nonzero whole part, the test is digits + exp <= 0: 12e-2 gives 2 - 2 = 0, which is too
  // small, while 1.8e308 gives 1 + 308, which is too large.
  if (whole != "0") return static_cast<long long>(whole.size()) + exp <= 0;
  // With a whole part of 0, the zeros after "0." are counted: in 0.001e-400 the two zeros give
  // -400 - 2 = -402, which is too small.
  std::string_view frac = mant.size() > 2 ? mant.substr(2) : std::string_view();
  long long zeros = static_cast<long long>(std::min(frac.find_first_not_of('0'), frac.size()));
  return exp - zeros <= 0;
}

}  // namespace

// Builds the dotted paths used in errors: Join("in", "tags") gives "in.tags", and at the top level
// the key stands alone.
std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string p(path);
  p += '.';
  p += key;
  return p;
}

std::string_view KindOf(std::string_view raw) {
  // Only the first byte is looked at, which is enough for validated text; anything unmatched,
  // including empty text, counts as a number.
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
  ASSIGN_OR_RETURN(out, Unquote(raw));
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

Result<void> ReadInt(std::string_view raw, std::int64_t min, std::uint64_t max, std::int64_t& out,
                     std::string_view path, std::string_view type) {
  if (!isIntegerText(raw)) return Fail(numberError(raw, path, type));
  std::int64_t v;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // from_chars must use every byte, and the value must fall within the target's range; for int32,
  // 2147483648 fits in int64 but exceeds the max, so it fails as a number error.
  if (ec != std::errc() || p != raw.data() + raw.size() || v < min || (v > 0 && static_cast<std::uint64_t>(v) > max)) {
    return Fail(numberError(raw, path, type));
  }
  out = v;
  return {};
}

Result<void> ReadUint(std::string_view raw, std::uint64_t max, std::uint64_t& out, std::string_view path,
                      std::string_view type) {
  // A leading minus fails before parsing, even in -0.
  if (!isIntegerText(raw) || raw.front() == '-') return Fail(numberError(raw, path, type));
  std::uint64_t v;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size() || v > max) return Fail(numberError(raw, path, type));
  out = v;
  return {};
}

Result<void> ReadDouble(std::string_view raw, double& out, std::string_view path) {
  if (KindOf(raw) != "number") return Fail(TypeError(KindOf(raw), path, "float64"));
  double v;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Only an out-of-range number that tooSmall judges below one becomes a signed zero, so 1e-400
  // reads as 0.0 while 1.8e308 fails.
  if (ec == std::errc::result_out_of_range && tooSmall(raw)) {
    v = raw.front() == '-' ? -0.0 : 0.0;  // as close as a double gets
  } else if (ec != std::errc() || p != raw.data() + raw.size()) {
    return Fail(numberError(raw, path, "float64"));
  }
  out = v;
  return {};
}

Result<void> ReadTime(std::string_view raw, Time& out, std::string_view path) {
  // Checked before ReadString so that a non-string is reported against type time, not string.
  if (raw.front() != '"') return Fail(TypeError(KindOf(raw), path, "time"));
  std::string s;
  RETURN_IF_ERROR(ReadString(raw, s, path));
  ASSIGN_OR_RETURN(out, ParseRFC3339(s));
  return {};
}

Result<void> ReadAny(std::string_view raw, Any& out, std::string_view) {
  ASSIGN_OR_RETURN(out, Any::Parse(raw));
  return {};
}

bool FoldEqual(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

Result<std::vector<Member>> ObjectMembers(std::string_view raw, std::string_view path) {
  // The names are sorted in a separate vector so the returned members keep document order;
  // adjacent_find then reports the first duplicate in sorted order, not in text order.
  ASSIGN_OR_RETURN(auto members, SplitObject(raw));
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const Member& m : members) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  if (auto d = std::adjacent_find(names.begin(), names.end()); d != names.end()) {
    if (path.empty()) return Fail(Errorf("json: duplicate member name {}", Quote(*d)));
    return Fail(Errorf("json: duplicate member name {} in field {}", Quote(*d), path));
  }
  return members;
}

Result<std::string_view> WholeValue(std::string_view text) {
  // The whole text is validated, so anything after the value fails here rather than being ignored.
  RETURN_IF_ERROR(Validate(text));
  return trimWS(text);
}

Result<std::string_view> FirstValue(std::string_view text) {
  // Any blanks before the value lie inside the slice and are trimmed together with those after it.
  ASSIGN_OR_RETURN(size_t end, FirstValueEnd(text));
  return trimWS(text.substr(0, end));
}

}  // namespace ostrel::base::json::detail
