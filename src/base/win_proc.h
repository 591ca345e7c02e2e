// Procedures bound by name at run time, for entry points a Windows version (or Wine) may lack.
// Only *_windows.cpp files include this header.
#pragma once

#include "base/win.h"

namespace ostrel::base::win {

// Points out at the procedure name of lib. False, with out null, when lib is null (a failed
// LoadLibrary) or lacks the procedure; GetLastError then tells why.
template <class Fn>
bool BindProc(HMODULE lib, const char* name, Fn& out) {
  // Through void(*)() so that the cast from FARPROC is not flagged as a mismatched function type.
  out = lib == nullptr ? nullptr : reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(lib, name)));
  return out != nullptr;
}

}  // namespace ostrel::base::win
