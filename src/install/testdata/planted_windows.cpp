// A program or DLL someone without administrator rights plants where a bare name might find it:
// started or loaded, it leaves "<its own path>.ran" beside itself, and does nothing else.
#include "base/win.h"

namespace {

void mark(HMODULE self) {
  wchar_t path[MAX_PATH + 8];
  DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  ::lstrcatW(path, L".ran");
  HANDLE h = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

}  // namespace

#ifdef OSTREL_PLANTED_AS_DLL
extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD why, LPVOID) {
  if (why == DLL_PROCESS_ATTACH) mark(self);
  return TRUE;
}
#else
int main() {
  mark(nullptr);
  return 0;
}
#endif
