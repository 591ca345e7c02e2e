// Wire records: each is described once by a field table found by argument-dependent lookup,
//
//   struct Thing { std::string Name; std::int64_t Count = 0; };
//   constexpr auto JsonFields(const Thing*) {
//     return std::tuple{json::F("name", &Thing::Name), json::Omit("count", &Thing::Count)};
//   }
//
// and one generic writer (Marshal, base/json_writer.h) and one generic reader (Unmarshal,
// base/json_reader.h) serve every such record. This header is all a record's header needs.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace ostrel::base::json {

// A JSON value held as its exact text; empty means absent.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

// Any JSON value (members of mixed type, such as heartbeat metrics), held as its compact text.
// Written with its objects' members sorted by name, like a map.
class Any {
 public:
  Any() = default;  // null
  Any(std::nullptr_t) {}
  Any(bool v) : text_(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Any(T v) : text_(std::to_string(v)) {}
  Any(double v);
  Any(std::string_view s);
  Any(const char* s) : Any(std::string_view(s)) {}
  Any(const std::string& s) : Any(std::string_view(s)) {}

  // A value from JSON text; no object in it may repeat a member name.
  static Result<Any> Parse(std::string_view text);

  const std::string& text() const { return text_; }
  bool isNull() const { return text_ == "null"; }
  bool operator==(const Any&) const = default;

 private:
  std::string text_ = "null";
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omitEmpty;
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

namespace detail {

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
// Shared text read and written as raw JSON, like Raw (a cached document of megabytes).
template <>
struct IsShared<std::shared_ptr<const SharedText>> : std::false_type {};

}  // namespace detail

}  // namespace ostrel::base::json
