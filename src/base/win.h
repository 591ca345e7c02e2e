// The one place that includes <windows.h>, plus the helpers every Windows file shares.
// Only *_windows.cpp files include this header.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel::base::win {

// One scoped owner for every kind of handle; Traits gives the invalid value and the closer.
template <class Traits>
class Scoped {
 public:
  using H = typename Traits::Handle;
  Scoped() = default;
  explicit Scoped(H h) : h_(h) {}
  ~Scoped() { reset(); }
  Scoped(Scoped&& o) noexcept : h_(std::exchange(o.h_, Traits::Invalid())) {}
  Scoped& operator=(Scoped&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, Traits::Invalid());
    }
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

  H get() const { return h_; }
  bool valid() const { return h_ != Traits::Invalid(); }
  explicit operator bool() const { return valid(); }
  H release() { return std::exchange(h_, Traits::Invalid()); }
  void reset(H h = Traits::Invalid()) {
    if (valid()) Traits::Close(h_);
    h_ = h;
  }
  // For out-parameters: closes what is held and hands out the slot.
  H* put() {
    reset();
    return &h_;
  }

 private:
  H h_ = Traits::Invalid();
};

struct HandleTraits {  // process, thread, token, event, pipe
  using Handle = HANDLE;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle h) { ::CloseHandle(h); }
};
struct FileHandleTraits {  // CreateFile, CreateToolhelp32Snapshot, CreateNamedPipe: INVALID_HANDLE_VALUE
  using Handle = HANDLE;
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::CloseHandle(h); }
};
struct ServiceHandleTraits {
  using Handle = SC_HANDLE;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle h) { ::CloseServiceHandle(h); }
};
struct RegKeyTraits {
  using Handle = HKEY;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle h) { ::RegCloseKey(h); }
};

using Handle = Scoped<HandleTraits>;
using FileHandle = Scoped<FileHandleTraits>;
using ServiceHandle = Scoped<ServiceHandleTraits>;
using RegKey = Scoped<RegKeyTraits>;

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's own text for a Win32 error code, without the trailing line break: from module's
// message table when one is given (winhttp.dll keeps its own), else from the system's. When
// neither knows the code: fallback, or "Win32 error <code>" when that is empty.
std::string ErrorText(DWORD code, HMODULE module = nullptr, std::string_view fallback = {});
// An Error holding the system text of code ("Access is denied."); the code stays inspectable
// through any wrapping (SysCode).
Error Win32Error(DWORD code);
// A failed system call: "call: text" wrapping Win32Error(code). ErrorFrom("WTSQueryUserToken(3)", 5)
// reads "WTSQueryUserToken(3): Access is denied." and SysCode of it, or of any error wrapping
// it, is 5.
Error ErrorFrom(std::string_view call, DWORD code);
// ErrorFrom(call, GetLastError()): call it right after the failing call, with nothing in between
// that could change the thread's last error.
Error LastError(std::string_view call);
// From now on DLLs that are loaded by name come from System32 only, never from the executable's
// folder, the current folder or PATH, which someone without administrator rights may be able to
// write (SetDefaultDllDirectories). Called first thing by each executable: the DLLs it imports
// are KnownDLLs, and the others it needs are delay-loaded, so none is searched for before.
Result<void> LimitDllSearchToSystem32();

}  // namespace ostrel::base::win
