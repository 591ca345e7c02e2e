/*
 * Checks that errors keep the failing call's name and the Win32 code through wrapping. It also
 * checks that ErrorText falls back first to the given text and then to the numeric form, and that
 * file reads carry system codes.
 */
#include "base/win.h"

#include <gtest/gtest.h>

#include <winhttp.h>

#include "base/fs.h"

namespace ostrel::base::win {
namespace {

TEST(WinErrors, KeepTheCallAndTheCode) {
  Error e = ErrorFrom("WTSQueryUserToken(3)", ERROR_ACCESS_DENIED);
  EXPECT_EQ(e.text(), "WTSQueryUserToken(3): " + ErrorText(ERROR_ACCESS_DENIED));
  // Two layers of Wrap still leave the original code reachable.
  EXPECT_EQ(SysCode(Wrap("session: ", Wrap("launch: ", e))), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SysCode(ErrorFrom("OpenProcess", ERROR_INVALID_PARAMETER)), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SysCode(Win32Error(ERROR_FILE_NOT_FOUND)), ERROR_FILE_NOT_FOUND);

  // LastError reads the failing call's own code.
  HANDLE h = CreateFileW(L"C:\\ostrel-no-such-folder\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(h, INVALID_HANDLE_VALUE);
  Error missing = LastError("CreateFileW");
  // rfind from position 0 tests that the text starts with the call's name.
  EXPECT_EQ(missing.text().rfind("CreateFileW: ", 0), 0u) << missing.text();
  EXPECT_EQ(SysCode(missing), ERROR_PATH_NOT_FOUND) << missing.text();
}

TEST(WinErrors, OneFormatterForEveryTable) {
  // A code no table knows, with no fallback given, prints in decimal.
  EXPECT_EQ(ErrorText(0x2000FFFF), "Win32 error 536936447");
  EXPECT_EQ(ErrorText(0x2000FFFF, nullptr, "stand-in"), "stand-in");
  std::string text = ErrorText(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // A module's own table (WinHTTP keeps its messages in winhttp.dll), or the stand-in where that
  // module has none.
  HMODULE winhttp = LoadLibraryW(L"winhttp.dll");
  ASSERT_NE(winhttp, nullptr);
  std::string timeout = ErrorText(ERROR_WINHTTP_TIMEOUT, winhttp, "The operation timed out");
  // This holds whether the text came from winhttp.dll's table or from the fallback; only the
  // generic numeric form fails it.
  EXPECT_NE(timeout.rfind("Win32 error", 0), 0u) << timeout;
  FreeLibrary(winhttp);
}

TEST(WinErrors, FileErrorsKeepTheirCode) {
  auto dir = ReadFile("C:\\windows");  // a folder cannot be read as a file
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(SysCode(dir.error()).has_value()) << dir.error().text();
  auto missing = ReadFile("C:\\ostrel-no-such-file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

}  // namespace
}  // namespace ostrel::base::win
