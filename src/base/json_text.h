// JSON text as bytes: validation, Compact, Indent, string tokens and the split of an object or an
// array into the exact text of its members. Nothing here interprets numbers or rewrites escapes, so
// a signed document keeps its numbers, escapes and nested member order byte for byte.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::base::json {

// Objects and arrays nested deeper than this are refused wherever JSON text is read; no record of
// the system comes near it, and it bounds the cost of Indent and of recursive readers.
inline constexpr int kMaxDepth = 64;

// Whether Validate accepts an object that holds two members of the same name.
enum class Names { kMayRepeat, kUnique };

// Checks that text is exactly one JSON value (RFC 8259, any number the grammar allows) nested at
// most kMaxDepth deep. Strings may hold bytes that are not UTF-8 and lone surrogate escapes: the
// readers replace each by U+FFFD. With Names::kUnique no object, at any depth, may hold two members
// whose names are equal once decoded. compact, when given, is set on success: true only when the
// value (white space around it aside) is its own Compact form, every value inside it too.
Result<void> Validate(std::string_view text, Names names = Names::kMayRepeat, bool* compact = nullptr);

// Length of the first JSON value in text, including the white space before it; what follows the
// value is not looked at.
Result<size_t> FirstValueEnd(std::string_view text);

// Removes white space outside strings and writes '<', '>', '&', U+2028 and U+2029 as escapes;
// every other byte of valid JSON text is kept, so numbers and escapes survive exactly.
std::string Compact(std::string_view text);
// Compact in pieces: write gets the compact text a piece at a time, in order.
void CompactTo(std::string_view text, const std::function<void(std::string_view)>& write);

// Re-indents JSON text: one member or element per line, indent per level, "key": value; empty
// objects and arrays stay {} and []. Bytes inside strings are copied unchanged. Levels beyond
// kMaxDepth are not indented further, so the cost stays linear for any input.
std::string Indent(std::string_view text, std::string_view indent = "  ");

// Compact and Indent in one pass, in pieces: text (valid JSON) laid out as Indent lays it out
// when it sits depth levels deep in a larger text, with Compact's escapes; write gets it a piece
// at a time. Returns the deepest level reached, counting depth.
int IndentTo(std::string_view text, std::string_view indent, int depth,
             const std::function<void(std::string_view)>& write);

// The value of a JSON string token (with its quotes): escapes resolved, each byte that is not
// UTF-8 and each lone surrogate escape replaced by U+FFFD.
Result<std::string> Unquote(std::string_view token);

struct Member {
  std::string name;      // decoded
  std::string_view raw;  // exact text of the value
};
// The members of a JSON object, in document order (repeated names repeated).
Result<std::vector<Member>> SplitObject(std::string_view text);
// The elements of a JSON array.
Result<std::vector<std::string_view>> SplitArray(std::string_view text);

}  // namespace ostrel::base::json
