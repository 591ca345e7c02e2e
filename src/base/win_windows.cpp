/*
 * Windows helpers: UTF-8/UTF-16 conversion, system message text through FormatMessageW, and Error
 * values that carry that text together with the numeric Win32 code. ErrorFrom and LastError prefix
 * those errors with the failing call's name.
 */
#include "base/win.h"

namespace ostrel::base::win {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures and the second fills a string of exactly that size. Sizes pass
  // through int, so the input must fit in one.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string ErrorText(DWORD code, HMODULE module, std::string_view fallback) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  std::string text;
  // English first, so that texts match across machines; the system's own language otherwise.
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the message and writes its address through the
    // pointer argument; the text is copied and then released with LocalFree.
    DWORD n = FormatMessageW(flags, module, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0 || buf == nullptr) continue;
    text = Narrow(std::wstring_view(buf, n));
    LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Stripping the trailing CR, LF and spaces that system messages end with makes an all-blank
    // message count as none, so the next language is tried.
    if (!text.empty()) return text;
  }
  if (!fallback.empty()) return std::string(fallback);
  return "Win32 error " + std::to_string(code);
}

std::vector<unsigned char> OwnTokenUser() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
  DWORD n = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &n);
  if (n == 0) return {};
  std::vector<unsigned char> buf(n);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), n, &n)) return {};
  return buf;
}

Result<void> LimitDllSearchToSystem32() {
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return Fail(LastError("SetDefaultDllDirectories"));
  return {};
}

// The code is kept beside the text, so SysCode can return it.
Error Win32Error(DWORD code) { return Error(ErrorText(code), static_cast<long>(code)); }

Error ErrorFrom(std::string_view call, DWORD code) { return Wrap(std::string(call) + ": ", Win32Error(code)); }

Error LastError(std::string_view call) { return ErrorFrom(call, ::GetLastError()); }

}  // namespace ostrel::base::win
