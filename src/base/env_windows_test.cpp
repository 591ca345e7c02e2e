#include <gtest/gtest.h>

#include "base/env.h"
#include "base/win.h"

namespace ostrel::base {
namespace {

TEST(EnvWindows, GetenvReadsTheWideEnvironment) {
  // Not representable in any single ANSI code page, so only the wide environment keeps it.
  const std::wstring value = L"C:\\Donn\u00e9es\\\u03a9\u4e2d\\" + std::wstring(300, L'x');
  ASSERT_TRUE(SetEnvironmentVariableW(L"OSTREL_TEST_ENV", value.c_str()));
  EXPECT_EQ(Getenv("OSTREL_TEST_ENV"), "C:\\Donn\u00e9es\\\u03a9\u4e2d\\" + std::string(300, 'x'));
  EXPECT_EQ(Getenv("ostrel_test_env"), Getenv("OSTREL_TEST_ENV"));  // names ignore case on Windows
  ASSERT_TRUE(SetEnvironmentVariableW(L"OSTREL_TEST_ENV", nullptr));
  EXPECT_EQ(Getenv("OSTREL_TEST_ENV"), "");
}

}  // namespace
}  // namespace ostrel::base
