// The JSON layer on arbitrary bytes: validation, Compact, Indent, the member split and
// the typed reader never crash, agree with one another, and what the writer writes the reader
// reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "check.h"

namespace json = ostrel::base::json;

namespace {

struct Inner {
  std::string Label;
  std::vector<std::string> Tags;
};
constexpr auto JsonFields(const Inner*) {
  return std::tuple{json::F("label", &Inner::Label), json::Omit("tags", &Inner::Tags)};
}

// One field of every kind the records use.
struct Rec {
  std::string Name;
  std::int64_t Big = 0;
  std::int32_t Small = 0;
  std::uint64_t Count = 0;
  bool Flag = false;
  double Ratio = 0;
  json::Raw Doc;
  json::Any Value;
  std::map<std::string, std::int64_t> Limits;
  std::map<std::string, Inner> ByName;
  std::vector<Inner> Items;
  std::optional<Inner> Maybe;
  ostrel::base::Time At;
};
constexpr auto JsonFields(const Rec*) {
  using json::F;
  using json::Omit;
  return std::tuple{F("name", &Rec::Name),     Omit("big", &Rec::Big),      Omit("small", &Rec::Small),
                    Omit("count", &Rec::Count), Omit("flag", &Rec::Flag),    Omit("ratio", &Rec::Ratio),
                    Omit("doc", &Rec::Doc),     Omit("value", &Rec::Value),  Omit("limits", &Rec::Limits),
                    Omit("by_name", &Rec::ByName), Omit("items", &Rec::Items), F("maybe", &Rec::Maybe),
                    F("at", &Rec::At)};
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (ostrel::base::DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void textOperations(std::string_view text) {
  auto valid = json::Validate(text);
  auto unique = json::Validate(text, json::Names::kUnique);
  FUZZ_CHECK(!unique || valid);
  std::string compact = json::Compact(text);
  std::string indented = json::Indent(text);
  auto first = json::FirstValueEnd(text);
  auto members = json::SplitObject(text);
  auto items = json::SplitArray(text);
  FUZZ_CHECK(!members || valid);
  FUZZ_CHECK(!items || valid);
  if (!valid) return;

  FUZZ_CHECK(first && blank(text.substr(*first)));
  FUZZ_CHECK(json::Compact(indented) == compact);
  FUZZ_CHECK(json::Validate(compact));
  FUZZ_CHECK(json::Validate(indented));
  FUZZ_CHECK(json::Compact(compact) == compact);
  // A text validation calls compact is its own Compact form (and so is every compact text
  // without a 0xE2 byte, which validation leaves to Compact).
  bool isCompact = false;
  FUZZ_CHECK(json::Validate(text, json::Names::kMayRepeat, &isCompact));
  std::string_view trimmed = ostrel::base::TrimSpace(text);
  if (isCompact) FUZZ_CHECK(compact == trimmed);
  if (compact == trimmed && trimmed.find('\xe2') == std::string_view::npos) FUZZ_CHECK(isCompact);
  size_t start = text.find_first_not_of(" \t\r\n");
  FUZZ_CHECK(members.has_value() == (text[start] == '{'));
  FUZZ_CHECK(items.has_value() == (text[start] == '['));
  if (members) {
    // Names that repeat once decoded are refused where unique names are asked for.
    std::set<std::string> names;
    bool repeated = false;
    for (const auto& m : *members) repeated |= !names.insert(m.name).second;
    if (repeated) FUZZ_CHECK(!unique);
    // The object rebuilt from its members' raw text is the same document.
    std::string rebuilt = "{";
    for (const auto& m : *members) {
      if (rebuilt.size() > 1) rebuilt += ',';
      json::WriteString(rebuilt, m.name);
      rebuilt += ':';
      rebuilt += m.raw;
      FUZZ_CHECK(json::Validate(m.raw));
      FUZZ_CHECK(validUTF8(m.name));
    }
    rebuilt += '}';
    FUZZ_CHECK(json::Validate(rebuilt));
  }
  if (items) {
    for (auto raw : *items) FUZZ_CHECK(json::Validate(raw));
  }
}

void strings(std::string_view bytes) {
  // Any bytes written as a string read back as themselves, invalid UTF-8 replaced by U+FFFD.
  std::string w;
  json::WriteString(w, bytes);
  FUZZ_CHECK(json::Validate(w));
  auto back = json::Unquote(w);
  FUZZ_CHECK(back);
  FUZZ_CHECK(validUTF8(*back));
  if (validUTF8(bytes)) FUZZ_CHECK(*back == bytes);
  std::string w2;
  json::WriteString(w2, *back);
  auto again = json::Unquote(w2);
  FUZZ_CHECK(again && *again == *back);
}

void typedReading(std::string_view text) {
  Rec r;
  if (!json::Unmarshal(text, r)) return;
  FUZZ_CHECK(json::Validate(text));
  auto out = json::Marshal(r);
  if (!out) return;  // a value the writer refuses is reported, never written
  Rec again;
  auto reread = json::Unmarshal(*out, again);
  if (!reread) {
    std::fprintf(stderr, "written: %s\nnot read back: %s\n", out->c_str(), reread.error().text().c_str());
    std::abort();
  }
  auto out2 = json::Marshal(again);
  FUZZ_CHECK(out2 && *out2 == *out);
  auto indented = json::MarshalIndent(r);
  FUZZ_CHECK(indented && json::Compact(*indented) == json::Compact(*out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  textOperations(text);
  strings(text);
  typedReading(text);
  return 0;
}
