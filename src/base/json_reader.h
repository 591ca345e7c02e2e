// The typed reader: JSON text into the records of base/json.h and plain values, by the conventions:
// unknown members ignored, null leaves a field as it is, exact member name first and then one that
// differs only in letter case, a wrong JSON type fails the whole parse, 64-bit integers exact, an
// object read into a record or a map may not name a member twice. Strings are decoded with each
// byte that is not UTF-8 and each lone surrogate replaced by U+FFFD; Raw members keep their bytes.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_text.h"

namespace ostrel::base::json {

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
std::string Join(std::string_view path, std::string_view key);
// The members of the object raw, none named twice: reading both would merge them.
Result<std::vector<Member>> ObjectMembers(std::string_view raw, std::string_view path);
// The value text must be exactly one JSON value; returned without the blanks around it.
Result<std::string_view> WholeValue(std::string_view text);
// The first JSON value of text; what follows it is not looked at.
Result<std::string_view> FirstValue(std::string_view text);

template <class T>
Result<void> Read(std::string_view raw, T& out, std::string_view path);

template <Record T>
Result<void> ReadRecord(std::string_view raw, T& out, std::string_view path) {
  ASSIGN_OR_RETURN(auto members, ObjectMembers(raw, path));
  constexpr auto fields = JsonFields(static_cast<const T*>(nullptr));
  for (const Member& m : members) {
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
    RETURN_IF_ERROR(std::move(r));
  }
  return {};
}

template <class T>
Result<void> Read(std::string_view raw, T& out, std::string_view path) {
  if constexpr (std::is_same_v<T, Raw>) {
    out.text.assign(raw);  // null is kept as the text null
    return {};
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const SharedText>>) {
    out = raw == "null" ? nullptr : SharedText::Of(std::string(raw));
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
    RETURN_IF_ERROR(Read(raw, *v, path));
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
      RETURN_IF_ERROR(ReadInt(raw, std::numeric_limits<T>::min(), static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                              v, path, sizeof(T) == 8 ? "int64" : "int32"));
      out = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      std::uint64_t v;
      RETURN_IF_ERROR(ReadUint(raw, std::numeric_limits<T>::max(), v, path, sizeof(T) == 8 ? "uint64" : "uint32"));
      out = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      double v;
      RETURN_IF_ERROR(ReadDouble(raw, v, path));
      out = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_same_v<T, Time>) {
      return ReadTime(raw, out, path);
    } else if constexpr (IsVector<T>::value) {
      if (raw.front() != '[') return Fail(TypeError(KindOf(raw), path, "array"));
      ASSIGN_OR_RETURN(auto items, SplitArray(raw));
      out.clear();
      out.reserve(items.size());
      for (std::string_view item : items) {
        out.emplace_back();
        RETURN_IF_ERROR(Read(item, out.back(), path));
      }
      return {};
    } else if constexpr (IsMap<T>::value) {
      if (raw.front() != '{') return Fail(TypeError(KindOf(raw), path, "object"));
      ASSIGN_OR_RETURN(auto members, ObjectMembers(raw, path));
      for (const Member& m : members) {
        typename T::mapped_type v{};
        RETURN_IF_ERROR(Read(m.raw, v, Join(path, m.name)));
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

}  // namespace detail

// Reads text, which must be exactly one JSON value, into out.
template <class T>
Result<void> Unmarshal(std::string_view text, T& out) {
  ASSIGN_OR_RETURN(std::string_view value, detail::WholeValue(text));
  return detail::Read(value, out, "");
}

// Reads the first JSON value of text into out; anything after it is ignored.
template <class T>
Result<void> DecodeFirst(std::string_view text, T& out) {
  ASSIGN_OR_RETURN(std::string_view value, detail::FirstValue(text));
  return detail::Read(value, out, "");
}

}  // namespace ostrel::base::json
