#include "base/json.h"

#include "base/json_text.h"
#include "base/json_writer.h"

namespace ostrel::base::json {

// An Any holds the text the writer would write for its value.
Any::Any(double v) : text_() { WriteDouble(text_, v); }

Any::Any(std::string_view s) : text_() { WriteString(text_, s); }

Result<Any> Any::Parse(std::string_view text) {
  RETURN_IF_ERROR(Validate(text, Names::kUnique));
  Any a;
  a.text_ = Compact(text);
  return a;
}

}  // namespace ostrel::base::json
