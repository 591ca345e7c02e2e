/*
 * Windows side of the process test helpers, plus a check of the command-line splitter. The
 * proctest helpers find this executable, return the C runtime's split of the arguments, start a
 * copy of this program with the given arguments and this process's standard handles, and probe or
 * end a process by its id. The test passes hand-written lines, and lines built by quoting sample
 * arguments with QuoteArg, to both CommandLineToArgvW and processinternal::SplitCommandLine. It
 * expects the two to produce the same argument lists.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/process_internal.h"
#include "base/process_testing.h"
#include "base/win.h"

namespace ostrel::base::proctest {

std::string SelfPath() {
  // The buffer has room for the longest path Windows allows, and n is the count actually written,
  // so the view stops before the terminator.
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return win::Narrow(std::wstring_view(buf, n));
}

std::vector<std::string> OwnArgs() {
  // The C runtime's own split of the command line: what every program started by the runner sees.
  std::vector<std::string> out;
  for (int i = 0; i < __argc; ++i) out.emplace_back(__argv[i]);
  return out;
}

long OwnPid() { return static_cast<long>(GetCurrentProcessId()); }

void RawStdio() {
  // Binary mode stops the C runtime from turning each \n into \r\n, so the bytes written arrive
  // unchanged.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

long SpawnInheriting(const std::vector<std::string>& args) {
  std::wstring line = win::Widen(JoinCommandLine(SelfPath(), args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // STARTF_USESTDHANDLES makes the child use the three handles set below. Because CreateProcessW
  // is called with bInheritHandles TRUE, they are passed on, and the child writes where this
  // process does.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command-line buffer, so it gets line.data() of a mutable
  // copy. The function returns -1 when no process was started.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return -1;
  // The process and thread handles are held only for this scope; callers refer to the child by the
  // returned id.
  win::Handle p(pi.hProcess), t(pi.hThread);
  return static_cast<long>(pi.dwProcessId);
}

bool Alive(long pid) {
  win::Handle h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // A process that cannot be opened counts as not alive. A zero-timeout wait returns WAIT_TIMEOUT
  // only while the process has not yet exited.
  return h && WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

void EndStray(long pid) {
  win::Handle h(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  // The process ends with exit code 1; one that cannot be opened is left alone.
  if (h) TerminateProcess(h.get(), 1);
}

}  // namespace ostrel::base::proctest

namespace ostrel::base {
namespace {

TEST(SplitCommandLine, AgreesWithCommandLineToArgvW) {
  // CommandLineToArgvW is looked up at run time in shell32 and serves as the reference split.
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  ASSERT_NE(shell, nullptr);
  using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  auto split = reinterpret_cast<Split>(reinterpret_cast<void*>(GetProcAddress(shell, "CommandLineToArgvW")));
  ASSERT_NE(split, nullptr);
  std::vector<std::string> lines = {
      "prog",
      "prog  a\tb ",
      R"("C:\Program Files\x.exe" -a)",
      R"("C:\dir\"x y)",
      R"(C:\a\"b c)",
      R"("unclosed name)",
      R"(p "" "a b" c"d e"f)",
      R"(p a\\b \\" x)",
      R"(p a\"b a\\\"b)",
      R"(p "a\\" b)",
      R"(p "a"""b" c)",
      R"(p """")",
      "p \"unclosed  tail",
  };
  // Each sample is quoted twice on one line, so the test also checks that a quoted argument ends
  // exactly where the next one begins.
  for (const std::string arg : {"", " ", "a\\", "a b\\", "\\\"", "x\"\"y", "\t", R"(C:\Program Files\)", "\xc3\xbc ber"}) {
    lines.push_back("p " + QuoteArg(arg) + " " + QuoteArg(arg));
  }
  for (const auto& line : lines) {
    int n = 0;
    LPWSTR* argv = split(win::Widen(line).c_str(), &n);
    ASSERT_NE(argv, nullptr) << line;
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) want.push_back(win::Narrow(argv[i]));
    // CommandLineToArgvW returns a single block holding the array and its strings; it is freed as
    // soon as the strings are copied.
    LocalFree(argv);
    EXPECT_EQ(processinternal::SplitCommandLine(line), want) << line;
  }
  FreeLibrary(shell);
}

}  // namespace
}  // namespace ostrel::base
