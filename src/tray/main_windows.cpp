// ostrel-tray.exe: started by the service in every interactive session (and at sign-in). It says
// who it is over the service's pipe and shows what the service tells it.
#include <string>

#include "base/version.h"
#include "base/win.h"
#include "foreground/foreground.h"
#include "tray/tray.h"
#include "tray/ui.h"

#include <sddl.h>
#include <wtsapi32.h>

using namespace ostrel;

namespace {

// The session's signed-in user: the tray itself runs as the service's account when the service
// started it, so its own token's name would be "SYSTEM".
std::string userName() {
  wchar_t* name = nullptr;
  DWORD bytes = 0;
  std::string out;
  if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSUserName, &name, &bytes)) {
    out = base::win::Narrow(name);
    ::WTSFreeMemory(name);
  }
  if (!out.empty()) return out;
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

// One tray per session, held by a mutex in the global namespace that only LocalSystem may open:
// a standard user can neither create such a name first nor take the one the service's tray holds,
// so no program of the child's stops the tray from starting. A tray started by the user (at
// sign-in) cannot create it and leaves the session to the service's.
base::win::Handle singleInstance(std::uint32_t session) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)", SDDL_REVISION_1, &sd, nullptr)) {
    return {};
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring name = L"Global\\OstrelTray." + std::to_wstring(session);
  base::win::Handle h(::CreateMutexW(&sa, FALSE, name.c_str()));
  DWORD err = ::GetLastError();
  ::LocalFree(sd);
  if (!h || err == ERROR_ALREADY_EXISTS) return {};
  return h;
}

// Wine runs services in the user's own session; Windows keeps them in session 0.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Before anything could load a DLL: one planted beside the tray must never run in a session.
  if (!base::win::LimitDllSearchToSystem32()) return 1;
  // One tray per session: the sign-in start and the service's guardian may both start one.
  const std::uint32_t session = sessionId();
  base::win::Handle once = singleInstance(session);
  if (!once) return 0;

  auto sampler = foreground::NewSampler();
  tray::LinkOptions opts;
  opts.Hello = tray::Hello(userName(), session, base::AgentVersion);
  opts.Sampler = sampler.get();
  opts.OwnPid = ::GetCurrentProcessId();
  // Only the service is told the session's foreground and obeyed: a program of the child's that
  // serves the pipe's name runs in the child's session, never in the services' session 0.
  if (!underWine()) opts.ServerSession = 0;
  return tray::RunUI(std::move(opts));
}
