#include <algorithm>
#include <cstdio>

#include "base/console.h"
#include "base/win.h"

namespace ostrel::base {

namespace {

// In pieces every console host accepts, never splitting a surrogate pair.
void writeConsole(HANDLE h, std::wstring_view w) {
  while (!w.empty()) {
    size_t n = std::min<size_t>(w.size(), 8192);
    if (n < w.size() && IS_HIGH_SURROGATE(w[n - 1])) --n;
    DWORD done = 0;
    if (!WriteConsoleW(h, w.data(), static_cast<DWORD>(n), &done, nullptr) || done == 0) return;
    w.remove_prefix(done);
  }
}

void writeFile(HANDLE h, std::string_view s) {
  while (!s.empty()) {
    DWORD done = 0;
    DWORD n = static_cast<DWORD>(std::min<size_t>(s.size(), 1u << 30));
    if (!WriteFile(h, s.data(), n, &done, nullptr) || done == 0) return;
    s.remove_prefix(done);
  }
}

void writeTo(DWORD which, std::FILE* crt, std::string_view s) {
  std::fflush(crt);  // whatever went through the C runtime comes first
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // a service has no standard streams
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    writeConsole(h, win::Widen(s));
  } else {
    writeFile(h, s);
  }
}

}  // namespace

void WriteStdout(std::string_view utf8) { writeTo(STD_OUTPUT_HANDLE, stdout, utf8); }
void WriteStderr(std::string_view utf8) { writeTo(STD_ERROR_HANDLE, stderr, utf8); }

}  // namespace ostrel::base
