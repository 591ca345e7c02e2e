/*
 * Creates a uniquely named directory under the system temp folder and removes it, with everything
 * inside, when destroyed.
 */
#include "testing/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>

namespace ostrel::testing {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    // A random number plus a process-wide counter; when the name already exists, the loop simply
    // tries another.
    auto candidate = base / ("ostrel-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
    if (ec && ec != std::errc::file_exists) std::abort();  // no usable temp folder: nothing can run
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ostrel::testing
