// ostrel-tray.exe: started by the service in every interactive session (and at sign-in). It says
// who it is over the service's pipe and shows what the service tells it.
#include <string>

#include "base/version.h"
#include "base/win.h"
#include "foreground/foreground.h"
#include "tray/tray.h"
#include "tray/ui.h"

using namespace ostrel;

namespace {

std::string userName() {
  wchar_t buf[257];  // the longest user name and its NUL
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetUserNameW(buf, &n) || n == 0) return {};
  return base::win::Narrow(std::wstring_view(buf, n - 1));  // n counts the NUL
}

std::uint32_t sessionId() {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return session;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Before anything could load a DLL: one planted beside the tray must never run in a session.
  if (!base::win::LimitDllSearchToSystem32()) return 1;
  // One tray per session: the sign-in start and the service's guardian may both start one.
  base::win::Handle once(::CreateMutexW(nullptr, FALSE, L"Local\\OstrelTray"));
  if (!once || ::GetLastError() == ERROR_ALREADY_EXISTS) return 0;

  auto sampler = foreground::NewSampler();
  tray::LinkOptions opts;
  opts.Hello = tray::Hello(userName(), sessionId(), base::AgentVersion);
  opts.Sampler = sampler.get();
  opts.OwnPid = ::GetCurrentProcessId();
  return tray::RunUI(std::move(opts));
}
