#include "session/session_windows.h"

#include <userenv.h>
#include <wtsapi32.h>

namespace ostrel::session {
namespace {

namespace win = base::win;

struct WtsMemoryTraits {
  using Handle = void*;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle h) { ::WTSFreeMemory(h); }
};
struct EnvironmentBlockTraits {
  using Handle = void*;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle h) { ::DestroyEnvironmentBlock(h); }
};

base::Error callError(std::string_view call, std::uint32_t session, DWORD code) {
  return base::Wrap(fmt::format("{}({}): ", call, session), win::Win32Error(code));
}

// WTSDisconnectSession is looked up by name on first use; the binding lasts for the process.
struct DisconnectBinding {
  disconnectProc fn = nullptr;
  DWORD err = 0;
};

const DisconnectBinding& disconnectBinding() {
  static const DisconnectBinding b = [] {
    DisconnectBinding d;
    HMODULE m = ::LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    FARPROC p = m != nullptr ? ::GetProcAddress(m, "WTSDisconnectSession") : nullptr;
    if (p == nullptr) {
      d.err = ::GetLastError();
    } else {
      d.fn = reinterpret_cast<disconnectProc>(reinterpret_cast<void (*)()>(p));
    }
    return d;
  }();
  return b;
}

}  // namespace

base::Result<std::vector<Info>> Active() {
  WTS_SESSION_INFOW* infos = nullptr;
  DWORD count = 0;
  if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &infos, &count)) {
    return base::Fail(win::Win32Error(::GetLastError()));
  }
  win::Scoped<WtsMemoryTraits> owned(infos);
  std::vector<sessionRecord> records;
  records.reserve(count);
  for (DWORD i = 0; i < count; ++i)
    records.push_back(sessionRecord{infos[i].SessionId, static_cast<int>(infos[i].State)});
  return userSessions(records);
}

base::Result<void> Disconnect(std::uint32_t session) {
  const auto& b = disconnectBinding();
  return disconnectWith(b.fn, b.err, session);
}

base::Result<void> disconnectWith(disconnectProc fn, DWORD lookup_error, std::uint32_t session) {
  if (fn == nullptr)
    return base::Fail(fmt::format("WTSDisconnectSession({}): {}", session, win::ErrorText(lookup_error)));
  if (!fn(WTS_CURRENT_SERVER_HANDLE, session, FALSE)) {
    DWORD e = ::GetLastError();
    return base::Fail(fmt::format("WTSDisconnectSession({}): {}", session, win::ErrorText(e)));
  }
  return {};
}

base::Result<void> Launch(std::uint32_t session, std::string_view exe, const std::vector<std::string>& args) {
  win::Handle token;
  if (!::WTSQueryUserToken(session, token.put())) {
    DWORD e = ::GetLastError();
    return base::Fail(callError("WTSQueryUserToken", session, e));
  }
  return launchAsUser(session, token.get(), exe, args);
}

base::Result<void> launchAsUser(std::uint32_t session, HANDLE token, std::string_view exe,
                                const std::vector<std::string>& args, createProcessProc create) {
  win::Scoped<EnvironmentBlockTraits> env;
  if (!::CreateEnvironmentBlock(env.put(), token, FALSE)) {
    return base::Fail(base::Wrap("CreateEnvironmentBlock: ", win::Win32Error(::GetLastError())));
  }
  launchPlan plan = planLaunch(exe, args);
  std::wstring app = win::Widen(plan.application);
  std::wstring line = win::Widen(plan.command_line);
  std::wstring dir = win::Widen(plan.directory);
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!create(token, app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
              env.get(), dir.c_str(), &si, &pi)) {
    DWORD e = ::GetLastError();
    return base::Fail(callError("CreateProcessAsUser", session, e));
  }
  win::Handle thread(pi.hThread), process(pi.hProcess);
  return {};
}

}  // namespace ostrel::session
