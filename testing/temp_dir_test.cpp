/*
 * Checks that a TempDir deletes nested files and folders when it goes out of scope, and that two
 * live instances get different paths.
 */
#include "testing/temp_dir.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace ostrel::testing {
namespace {

TEST(TempDir, RemovesItselfWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir d;
    kept = d.path();
    std::filesystem::create_directories(d / "a" / "b");
    std::ofstream(d / "a" / "b" / "f.txt") << "x";
    EXPECT_TRUE(std::filesystem::is_directory(kept));
    TempDir other;
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace ostrel::testing
