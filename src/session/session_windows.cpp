/*
 * The Windows half of the session functions, built on the Terminal Services and token calls.
 * Active copies the system's session list into records and filters them through userSessions, and
 * Disconnect calls a WTSDisconnectSession pointer that is bound once per process. Launch takes the
 * session user's token and LaunchAsService moves the service's own token into the session; both
 * then pass the token to launchAsUser, which builds its environment block and starts the program
 * hidden on the session's default desktop.
 */
#include <userenv.h>
#include <wtsapi32.h>

#include "base/win_proc.h"
#include "session/session_windows_internal.h"

namespace ostrel::session {
namespace {

namespace win = base::win;

// Traits for win::Scoped: nullptr is the empty value, and the session list memory goes back
// through WTSFreeMemory.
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

// "Call(session): system text", keeping the system error and its code as the cause.
base::Error sessionCallError(std::string_view call, std::uint32_t session, DWORD code) {
  return win::ErrorFrom(fmt::format("{}({})", call, session), code);
}

// WTSDisconnectSession is looked up by name on first use; the binding lasts for the process.
struct DisconnectBinding {
  DisconnectProc Fn = nullptr;
  DWORD Err = 0;
};

const DisconnectBinding& disconnectBinding() {
  // A function-local static, so the library load and lookup run once under the language's
  // thread-safe initialisation, and a failed lookup's code is kept so every later Disconnect
  // reports that same error; the library is taken from the system folder only.
  static const DisconnectBinding b = [] {
    DisconnectBinding d;
    HMODULE m = ::LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // The code is read right after the failed bind, before another call can overwrite the last
    // error.
    if (!win::BindProc(m, "WTSDisconnectSession", d.Fn)) d.Err = ::GetLastError();
    return d;
  }();
  return b;
}

}  // namespace

base::Result<std::vector<Info>> Active() {
  WTS_SESSION_INFOW* infos = nullptr;
  DWORD count = 0;
  // The system's error as it stands: the callers only skip their pass on it.
  if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &infos, &count)) {
    return base::Fail(win::Win32Error(::GetLastError()));
  }
  // The list is owned from here on, so it is freed on every return, including after the copy
  // below.
  win::Scoped<WtsMemoryTraits> owned(infos);
  std::vector<SessionRecord> records;
  records.reserve(count);
  for (DWORD i = 0; i < count; ++i)
    records.push_back(SessionRecord{infos[i].SessionId, static_cast<int>(infos[i].State)});
  return userSessions(records);
}

base::Result<void> Disconnect(std::uint32_t session) {
  const auto& b = disconnectBinding();
  return disconnectWith(b.Fn, b.Err, session);
}

base::Result<void> disconnectWith(DisconnectProc fn, DWORD lookupError, std::uint32_t session) {
  // A failed lookup gets the same "WTSDisconnectSession(n): ..." form as a failed call, carrying
  // the lookup's code.
  if (fn == nullptr) return base::Fail(sessionCallError("WTSDisconnectSession", session, lookupError));
  if (!fn(WTS_CURRENT_SERVER_HANDLE, session, FALSE)) {
    return base::Fail(sessionCallError("WTSDisconnectSession", session, ::GetLastError()));
  }
  return {};
}

base::Result<void> Launch(std::uint32_t session, std::string_view exe, const std::vector<std::string>& args) {
  win::Handle token;
  if (!::WTSQueryUserToken(session, token.put())) {
    return base::Fail(sessionCallError("WTSQueryUserToken", session, ::GetLastError()));
  }
  return launchAsUser(session, token.get(), exe, args);
}

base::Result<void> LaunchAsService(std::uint32_t session, std::string_view exe, const std::vector<std::string>& args) {
  win::Handle token;
  RETURN_IF_ERROR(serviceTokenFor(session, token));
  return launchAsUser(session, token.get(), exe, args);
}

base::Result<void> serviceTokenFor(std::uint32_t session, win::Handle& token, SetTokenInformationProc set) {
  win::Handle own;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, own.put())) {
    return base::Fail(win::LastError("OpenProcessToken"));
  }
  constexpr DWORD kAccess = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                            TOKEN_ADJUST_SESSIONID;
  // CreateProcessAsUserW needs a primary token; TOKEN_ADJUST_SESSIONID allows the session change
  // below and TOKEN_ASSIGN_PRIMARY allows starting a process with it.
  if (!::DuplicateTokenEx(own.get(), kAccess, nullptr, SecurityImpersonation, TokenPrimary, token.put())) {
    return base::Fail(win::LastError("DuplicateTokenEx"));
  }
  DWORD id = session;
  if (!set(token.get(), TokenSessionId, &id, sizeof id)) {
    return base::Fail(win::ErrorFrom(fmt::format("SetTokenInformation(TokenSessionId={})", session), ::GetLastError()));
  }
  return {};
}

base::Result<void> launchAsUser(std::uint32_t session, HANDLE token, std::string_view exe,
                                const std::vector<std::string>& args, CreateProcessProc create) {
  win::Scoped<EnvironmentBlockTraits> env;
  // FALSE builds the block from the token's user only, without inheriting this process's
  // variables, so the service's own environment does not reach the program.
  if (!::CreateEnvironmentBlock(env.put(), token, FALSE)) return base::Fail(win::LastError("CreateEnvironmentBlock"));
  LaunchPlan plan = planLaunch(exe, args);
  std::wstring app = win::Widen(plan.Application);
  // The command line stays in a mutable buffer and line.data() is passed, because
  // CreateProcessAsUserW may write into it.
  std::wstring line = win::Widen(plan.CommandLine);
  std::wstring dir = win::Widen(plan.Directory);
  // A writable array because lpDesktop is a non-const pointer; it names the interactive window
  // station's default desktop.
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // CREATE_UNICODE_ENVIRONMENT matches the wide block that CreateEnvironmentBlock makes.
  if (!create(token, app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
              env.get(), dir.c_str(), &si, &pi)) {
    return base::Fail(sessionCallError("CreateProcessAsUser", session, ::GetLastError()));
  }
  // Both handles are closed on return; the process keeps running and is never waited for.
  win::Handle thread(pi.hThread), process(pi.hProcess);
  return {};
}

}  // namespace ostrel::session
