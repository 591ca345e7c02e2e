// ostrel-setup.exe: the parent's installer. Its manifest has Windows ask for elevation before it
// starts; it shows the wizard.
#include "base/win.h"
#include "setup/wizard.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Before anything could load a DLL: the setup program usually runs from a downloads folder,
  // where anyone may have put a DLL beside it.
  if (!ostrel::base::win::LimitDllSearchToSystem32()) return 1;
  // One wizard at a time: two installers racing over one service help nobody.
  ostrel::base::win::Handle once(::CreateMutexW(nullptr, FALSE, L"Local\\OstrelSetup"));
  if (!once || ::GetLastError() == ERROR_ALREADY_EXISTS) return 0;
  return ostrel::setup::RunWizard();
}
