// The command-line flag set over arbitrary words (the input split at line feeds): every parse ends
// in one of its three outcomes with the matching output, the words left are the tail of the input,
// and a parsed value is one of the words.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "check.h"

using namespace ostrel::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!in.empty()) {
    for (size_t start = 0;;) {
      size_t end = in.find('\n', start);
      args.emplace_back(in.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  std::string out;
  FlagSet fs("run", [&](std::string_view s) { out += s; });
  std::string* state = fs.String("state", "C:\\ProgramData\\Ostrel\\agent-state.json", "path of the `file`");
  std::string* backend = fs.String("backend", "", "backend URL");
  bool* verbose = fs.Bool("v", false, "verbose");
  bool* keep = fs.Bool("keep-state", true, "keep the state file");
  const std::string usage = fs.Usage();

  auto isArg = [&](const std::string& v) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.ends_with(v); });
  };
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::kOk: {
      FUZZ_CHECK(out.empty());
      const auto& rest = fs.Args();
      FUZZ_CHECK(rest.size() <= args.size());
      FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())));
      FUZZ_CHECK(*state == "C:\\ProgramData\\Ostrel\\agent-state.json" || isArg(*state));
      FUZZ_CHECK(backend->empty() || isArg(*backend));
      (void)verbose;
      (void)keep;
      break;
    }
    case FlagSet::Outcome::kHelp:
      FUZZ_CHECK(out == usage);
      break;
    case FlagSet::Outcome::kError:
      FUZZ_CHECK(out.size() > usage.size() && out.ends_with(usage) && out[out.size() - usage.size() - 1] == '\n');
      break;
  }
  FUZZ_CHECK(fs.Usage() == usage);
  return 0;
}
