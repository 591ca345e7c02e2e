// The wire writer: strings with the conventions' escaping ('<', '>', '&', U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD), records in declaration order, maps sorted by key bytes,
// omit-when-empty members, and Marshal / MarshalIndent over every record of base/json.h.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_text.h"

namespace ostrel::base::json {

// Appends s as a JSON string with the writer's escaping.
void WriteString(std::string& out, std::string_view s);
// Appends v as the shortest text that reads back to it (null when not finite).
void WriteDouble(std::string& out, double v);
// Appends an Any's value, objects with their members sorted by name.
Result<void> WriteAny(std::string& out, const Any& v);
// Appends Raw text made compact; absent is null, text that is not JSON is an error.
Result<void> WriteRaw(std::string& out, const Raw& v);
Result<void> WriteRaw(std::string& out, std::string_view text);

namespace detail {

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
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const SharedText>>) {
    return !v || v->empty();
  } else if constexpr (std::is_same_v<T, Any>) {
    return v.isNull();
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
              if (f.omitEmpty && IsEmpty(val)) return;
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
    return WriteRaw(out, v);
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const SharedText>>) {
    return v ? WriteRaw(out, v->View()) : WriteRaw(out, std::string_view());
  } else if constexpr (std::is_same_v<T, Time>) {
    out += '"';
    out += v.RFC3339();
    out += '"';
  } else if constexpr (std::is_same_v<T, Any>) {
    return WriteAny(out, v);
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
      RETURN_IF_ERROR(Write(out, v[i]));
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
      RETURN_IF_ERROR(Write(out, val));
    }
    out += '}';
  } else if constexpr (Record<T>) {
    return WriteRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
  return {};
}

}  // namespace detail

// Compact JSON text of v.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  RETURN_IF_ERROR(detail::Write(out, v));
  return out;
}

// Two-space indented JSON text of v, with no line feed after the last line.
template <class T>
Result<std::string> MarshalIndent(const T& v) {
  ASSIGN_OR_RETURN(std::string compact, Marshal(v));
  return Indent(compact);
}

}  // namespace ostrel::base::json
