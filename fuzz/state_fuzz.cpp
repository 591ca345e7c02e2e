// The state file on arbitrary bytes: Open never crashes; a file that opens saves,
// reopens to the same state and saves again to the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "check.h"
#include "config/config.h"

namespace fs = std::filesystem;
namespace config = ostrel::config;

namespace {

// One folder per fuzzing process, removed at exit (the path outlives every static destructor).
const std::string& statePath() {
  static const std::string* path = [] {
    fs::path dir = fs::temp_directory_path() / ("ostrel-state-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto* p = new std::string((dir / "agent-state.json").string());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::path(statePath()).parent_path(), ec);
    });
    return p;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = statePath();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  auto store = config::Store::Open(path);
  if (!store) return 0;
  config::State opened = (*store)->Get();
  auto saved = (*store)->Update([](config::State&) {});
  if (!saved) {
    // Only a state that cannot be written as a readable file is refused, and the file is kept.
    FUZZ_CHECK(saved.error().text().rfind("config: marshal: ", 0) == 0);
    return 0;
  }
  std::string first = ostrel::base::ReadFile(path).value();
  auto reopened = config::Store::Open(path);
  if (!reopened) {
    std::fprintf(stderr, "saved:\n%s\nnot reopened: %s\n", first.c_str(), reopened.error().text().c_str());
    std::abort();
  }
  FUZZ_CHECK(config::Serialize((*reopened)->Get()).value() == config::Serialize(opened).value());
  FUZZ_CHECK((*reopened)->Update([](config::State&) {}));
  FUZZ_CHECK(ostrel::base::ReadFile(path).value() == first);
  return 0;
}
