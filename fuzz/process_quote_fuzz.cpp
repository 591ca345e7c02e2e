// Windows command-line quoting: whatever the arguments, QuoteArg and JoinCommandLine give a line
// that the system's splitting (CommandLineToArgvW's rules, SplitCommandLine) takes back apart into
// exactly those arguments. The input is the arguments separated by NUL bytes (a command line
// cannot hold a NUL); the first one is also tried as the program name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/process_internal.h"

namespace {

using ostrel::base::JoinCommandLine;
using ostrel::base::QuoteArg;
using ostrel::base::processinternal::SplitCommandLine;

[[noreturn]] void finding(std::string_view what, std::string_view line) {
  std::fprintf(stderr, "%.*s\nline: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(line.size()),
               line.data());
  std::abort();
}

// A program name survives when the system can find where it ends: no double quote in it, and no
// backslash at its end when it must be quoted.
bool plainProgram(std::string_view p) {
  if (p.find('"') != std::string_view::npos) return false;
  bool quoted = p.empty() || p.find_first_of(" \t") != std::string_view::npos;
  return !(quoted && p.ends_with('\\'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)SplitCommandLine(input);  // any line splits without harm

  std::vector<std::string> args;
  for (size_t start = 0; args.size() < 16;) {
    size_t nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  for (const auto& a : args) {
    std::string line = "p " + QuoteArg(a);
    if (SplitCommandLine(line) != std::vector<std::string>{"p", a}) finding("one argument does not survive", line);
  }
  std::string line = JoinCommandLine("prog", args);
  std::vector<std::string> want = args;
  want.insert(want.begin(), "prog");
  if (SplitCommandLine(line) != want) finding("the arguments do not survive", line);

  if (plainProgram(args[0])) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    line = JoinCommandLine(args[0], rest);
    if (SplitCommandLine(line) != args) finding("the program name does not survive", line);
  }
  return 0;
}
