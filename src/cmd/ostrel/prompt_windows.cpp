/*
 * Gives the Windows side of the console helpers. Arguments come from the process's wide command
 * line, each one converted to a narrow string. A password is read from the console as wide
 * characters with echo off, or read as a plain line when input is not a console. Standard output
 * and error are switched to binary mode, DLL search is limited to System32, and the process's own
 * user is compared with the well-known LocalSystem SID.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "base/win.h"

#include <shellapi.h>

#include <vector>
#include "cmd/ostrel/prompt_internal.h"

namespace ostrel::cmd {

// The argc and argv passed in are ignored. The result is an empty vector when the command line
// cannot be split.
std::vector<std::string> Arguments(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wargv == nullptr) return out;
  for (int i = 0; i < n; ++i) out.push_back(base::win::Narrow(wargv[i]));
  LocalFree(wargv);
  return out;
}

std::string ReadPassword(std::string_view prompt) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  bool console = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
  if (!console) return trimLineEnd(readLine(prompt));
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  // Read wide characters so that a password typed in any script survives the code page.
  std::wstring w;
  wchar_t buf[256];
  for (;;) {
    DWORD got = 0;
    // A failed read or a zero-length read ends the loop, so the end of input does not spin here.
    if (!ReadConsoleW(in, buf, 256, &got, nullptr) || got == 0) break;
    w.append(buf, got);
    if (w.find(L'\n') != std::wstring::npos) break;
  }
  SetConsoleMode(in, mode);
  SecureZeroMemory(buf, sizeof buf);
  std::fputc('\n', stderr);
  // Drops anything typed after the first line feed but keeps the feed itself, which trimLineEnd
  // then removes along with any CR.
  if (auto nl = w.find(L'\n'); nl != std::wstring::npos) w.resize(nl + 1);
  std::string line = base::win::Narrow(w);
  SecureZeroMemory(w.data(), w.size() * sizeof(wchar_t));
  return trimLineEnd(std::move(line));
}

}  // namespace ostrel::cmd

namespace ostrel::cmd {

base::Result<void> LimitDllSearch() { return base::win::LimitDllSearchToSystem32(); }

void InitConsole() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool IsLocalSystem() {
  return base::win::OwnUserIs([](PSID me) { return IsWellKnownSid(me, WinLocalSystemSid) != FALSE; });
}

}  // namespace ostrel::cmd
