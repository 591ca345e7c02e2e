#include "base/process.h"

namespace ostrel::base {

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool space = false, special = false;
  for (char c : arg) {
    if (c == ' ' || c == '\t') space = true;
    if (c == '"' || c == '\\') special = true;
  }
  if (!space && !special) return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 8);
  if (space) out += '"';
  size_t slashes = 0;  // backslashes copied since the last other character
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The splitter reads 2n backslashes before a quote as n, and \" as a literal quote.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (space) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string JoinCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += QuoteArg(a);
  }
  return line;
}

}  // namespace ostrel::base
