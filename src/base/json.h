// JSON as the wire and the state file need it.
//
// Parsing is validated by nlohmann/json; typed reading works on the raw text of each value, so a
// member held as Raw keeps its numbers, escapes and nested member order byte for byte. Writing
// follows the wire conventions: '<', '>', '&', U+2028 and U+2029 escaped, invalid UTF-8 replaced
// by U+FFFD, records in declaration order, maps sorted by key bytes, omit-when-empty members.
//
// A record is described once by a field table found by argument-dependent lookup:
//
//   struct Thing { std::string Name; std::int64_t Count = 0; };
//   constexpr auto JsonFields(const Thing*) {
//     return std::tuple{json::F("name", &Thing::Name), json::Omit("count", &Thing::Count)};
//   }
//
// and the generic Marshal / Unmarshal below serve every such record.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace ostrel::base::json {

// A JSON value held as its exact text; empty means absent.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

// Any JSON value (members of mixed type, such as heartbeat metrics).
using Any = nlohmann::ordered_json;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omit_empty;
};
// A member that is always written.
template <class C, class M>
constexpr Field<C, M> F(std::string_view key, M C::*m) {
  return {key, m, false};
}
// A member left out when its value is empty (empty text, list or map, zero, false, absent).
template <class C, class M>
constexpr Field<C, M> Omit(std::string_view key, M C::*m) {
  return {key, m, true};
}

template <class T>
concept Record = requires(const T* p) { JsonFields(p); };

// ---- Text-level operations (no record types involved).

// Checks that text is one JSON value; the error text is the parser's.
Result<void> Validate(std::string_view text);
// Appends s as a JSON string with the writer's escaping.
void WriteString(std::string& out, std::string_view s);
// Removes whitespace outside strings and escapes '<', '>', '&', U+2028, U+2029; every other byte of
// valid JSON text is kept, so numbers and escapes survive exactly.
std::string Compact(std::string_view text);
// Re-indents JSON text: one member or element per line, indent per level, "key": value; empty
// objects and arrays stay {} and []. Bytes inside strings are copied unchanged.
std::string Indent(std::string_view text, std::string_view indent = "  ");

struct Member {
  std::string name;      // decoded
  std::string_view raw;  // exact text of the value
};
// The members of a JSON object, in document order (repeated names repeated).
Result<std::vector<Member>> SplitObject(std::string_view text);
// The elements of a JSON array.
Result<std::vector<std::string_view>> SplitArray(std::string_view text);
// Length of the first JSON value in text after leading whitespace (including that whitespace),
// or an error when there is none.
Result<size_t> FirstValueEnd(std::string_view text);

// ---- Generic writer.

namespace detail {

Error TypeError(std::string_view got, std::string_view path, std::string_view want);
std::string_view KindOf(std::string_view raw);
Result<void> ReadString(std::string_view raw, std::string& out, std::string_view path);
Result<void> ReadBool(std::string_view raw, bool& out, std::string_view path);
Result<void> ReadInt(std::string_view raw, std::int64_t min, std::uint64_t max, std::int64_t& out,
                     std::string_view path, std::string_view type);
Result<void> ReadUint(std::string_view raw, std::uint64_t max, std::uint64_t& out, std::string_view path,
                      std::string_view type);
Result<void> ReadDouble(std::string_view raw, double& out, std::string_view path);
Result<void> ReadTime(std::string_view raw, Time& out, std::string_view path);
Result<void> ReadAny(std::string_view raw, Any& out, std::string_view path);
bool FoldEqual(std::string_view a, std::string_view b);
void WriteAny(std::string& out, const Any& v);
void WriteDouble(std::string& out, double v);
std::string Join(std::string_view path, std::string_view key);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// An immutable value shared between copies (a large text that snapshots must not copy).
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<const T>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsShared<T>::value) {
    return !v || IsEmpty(*v);
  } else if constexpr (std::is_same_v<T, Any>) {
    return v.is_null();
  } else {
    return false;  // records and times are never empty
  }
}

template <class T>
Result<void> Write(std::string& out, const T& v);

template <Record T>
Result<void> WriteRecord(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  Result<void> r;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!r) return;
              const auto& val = v.*(f.member);
              if (f.omit_empty && IsEmpty(val)) return;
              if (!first) out += ',';
              first = false;
              WriteString(out, f.key);
              out += ':';
              r = Write(out, val);
            }(),
            ...);
      },
      JsonFields(static_cast<const T*>(nullptr)));
  out += '}';
  return r;
}

template <class T>
Result<void> Write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    WriteString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    WriteDouble(out, v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.empty()) {
      out += "null";
    } else {
      auto ok = Validate(v.text);
      if (!ok) return Fail(Wrap("json: invalid raw value: ", ok.error()));
      out += Compact(v.text);
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    out += '"';
    out += v.RFC3339();
    out += '"';
  } else if constexpr (std::is_same_v<T, Any>) {
    WriteAny(out, v);
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (!v) {
      out += "null";
    } else {
      return Write(out, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      if (auto r = Write(out, v[i]); !r) return r;
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';  // std::map<std::string> iterates in byte order
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ',';
      first = false;
      WriteString(out, k);
      out += ':';
      if (auto r = Write(out, val); !r) return r;
    }
    out += '}';
  } else if constexpr (Record<T>) {
    return WriteRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
  return {};
}

// ---- Generic reader over raw value text.

template <class T>
Result<void> Read(std::string_view raw, T& out, std::string_view path);

template <Record T>
Result<void> ReadRecord(std::string_view raw, T& out, std::string_view path) {
  auto members = SplitObject(raw);
  if (!members) return Fail(members.error());
  constexpr auto fields = JsonFields(static_cast<const T*>(nullptr));
  for (const Member& m : *members) {
    Result<void> r;
    // Exact name first; otherwise the first field whose key matches without regard to case.
    bool found = std::apply(
        [&](const auto&... f) {
          return ([&] {
            if (f.key != m.name) return false;
            r = Read(m.raw, out.*(f.member), Join(path, f.key));
            return true;
          }() || ...);
        },
        fields);
    if (!found) {
      std::apply(
          [&](const auto&... f) {
            return ([&] {
              if (!FoldEqual(f.key, m.name)) return false;
              r = Read(m.raw, out.*(f.member), Join(path, f.key));
              return true;
            }() || ...);
          },
          fields);
    }
    if (!r) return r;
  }
  return {};
}

template <class T>
Result<void> Read(std::string_view raw, T& out, std::string_view path) {
  if constexpr (std::is_same_v<T, Raw>) {
    out.text.assign(raw);  // null is kept as the text null
    return {};
  } else if constexpr (std::is_same_v<T, Any>) {
    return ReadAny(raw, out, path);
  } else if constexpr (IsOptional<T>::value) {
    if (raw == "null") {
      out.reset();
      return {};
    }
    out.emplace();
    return Read(raw, *out, path);
  } else if constexpr (IsShared<T>::value) {
    if (raw == "null") {
      out.reset();
      return {};
    }
    auto v = std::make_shared<std::remove_const_t<typename T::element_type>>();
    if (auto r = Read(raw, *v, path); !r) return r;
    out = std::move(v);
    return {};
  } else {
    if (raw == "null") return {};  // null leaves the field as it is
    if constexpr (std::is_same_v<T, std::string>) {
      return ReadString(raw, out, path);
    } else if constexpr (std::is_same_v<T, bool>) {
      return ReadBool(raw, out, path);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      std::int64_t v;
      auto r = ReadInt(raw, std::numeric_limits<T>::min(), static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                       v, path, sizeof(T) == 8 ? "int64" : "int32");
      if (r) out = static_cast<T>(v);
      return r;
    } else if constexpr (std::is_integral_v<T>) {
      std::uint64_t v;
      auto r = ReadUint(raw, std::numeric_limits<T>::max(), v, path, sizeof(T) == 8 ? "uint64" : "uint32");
      if (r) out = static_cast<T>(v);
      return r;
    } else if constexpr (std::is_floating_point_v<T>) {
      double v;
      auto r = ReadDouble(raw, v, path);
      if (r) out = static_cast<T>(v);
      return r;
    } else if constexpr (std::is_same_v<T, Time>) {
      return ReadTime(raw, out, path);
    } else if constexpr (IsVector<T>::value) {
      if (raw.front() != '[') return Fail(TypeError(KindOf(raw), path, "array"));
      auto items = SplitArray(raw);
      if (!items) return Fail(items.error());
      out.clear();
      out.reserve(items->size());
      for (std::string_view item : *items) {
        out.emplace_back();
        if (auto r = Read(item, out.back(), path); !r) return r;
      }
      return {};
    } else if constexpr (IsMap<T>::value) {
      if (raw.front() != '{') return Fail(TypeError(KindOf(raw), path, "object"));
      auto members = SplitObject(raw);
      if (!members) return Fail(members.error());
      for (const Member& m : *members) {
        typename T::mapped_type v{};
        if (auto r = Read(m.raw, v, Join(path, m.name)); !r) return r;
        out[m.name] = std::move(v);
      }
      return {};
    } else if constexpr (Record<T>) {
      if (raw.front() != '{') return Fail(TypeError(KindOf(raw), path, "object"));
      return ReadRecord(raw, out, path);
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
  }
}

std::string_view TrimWS(std::string_view s);

}  // namespace detail

// Compact JSON text of v.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  if (auto r = detail::Write(out, v); !r) return Fail(r.error());
  return out;
}

// Two-space indented JSON text of v, with no line feed after the last line.
template <class T>
Result<std::string> MarshalIndent(const T& v) {
  auto c = Marshal(v);
  if (!c) return c;
  return Indent(*c);
}

// Reads text, which must be exactly one JSON value, into out.
template <class T>
Result<void> Unmarshal(std::string_view text, T& out) {
  if (auto ok = Validate(text); !ok) return ok;
  return detail::Read(detail::TrimWS(text), out, "");
}

// Reads the first JSON value of text into out; anything after it is ignored.
template <class T>
Result<void> DecodeFirst(std::string_view text, T& out) {
  auto end = FirstValueEnd(text);
  if (!end) return Fail(end.error());
  return Unmarshal(text.substr(0, *end), out);
}

}  // namespace ostrel::base::json
