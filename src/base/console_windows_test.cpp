#include <gtest/gtest.h>

#include "base/console.h"
#include "base/win.h"

namespace ostrel::base {
namespace {

// A console screen buffer stands in for the console window: text written to standard error while
// it is the standard error handle must read back as the characters written, not as UTF-8 bytes
// shown in the console's code page.
TEST(ConsoleWindows, ConsoleGetsWideCharacters) {
  // A new console takes over the standard handles; the test's own output must stay where it was.
  const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = GetStdHandle(streams[i]);
  bool allocated = AllocConsole() != FALSE;  // fails when the process already has a console
  win::FileHandle buffer(CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                   nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr));
  DWORD err = GetLastError();
  if (buffer) {
    SetStdHandle(STD_ERROR_HANDLE, buffer.get());
    WriteStderr("r\u00e9sum\u00e9 \u2014 \u03a9");
  }
  for (int i = 0; i < 3; ++i) SetStdHandle(streams[i], saved[i]);
  if (!buffer) {
    if (allocated) FreeConsole();
    GTEST_SKIP() << "no console can be made here: " << win::ErrorText(err);
  }

  wchar_t got[16] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(buffer.get(), got, 10, COORD{0, 0}, &n));
  EXPECT_EQ(std::wstring(got, n), L"r\u00e9sum\u00e9 \u2014 \u03a9");
  buffer.reset();
  if (allocated) FreeConsole();
}

}  // namespace
}  // namespace ostrel::base
