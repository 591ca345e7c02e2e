#include "session/session_windows_internal.h"

#include <gtest/gtest.h>
#include <wtsapi32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/process.h"
#include "testing/temp_dir.h"

namespace ostrel::session {
namespace {

namespace fs = std::filesystem;
namespace win = base::win;
using namespace std::chrono_literals;

std::string selfPath() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return win::Narrow(std::wstring_view(buf, n));
}

std::string envVar(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n == 0 || n >= 32768 ? std::string() : win::Narrow(std::wstring_view(buf, n));
}

const wchar_t kParentVar[] = L"OSTREL_SESSION_TEST_PARENT";

// The child program: this binary started as "<self> --ostrel-child record <file> ...". It writes
// down what it was started with, so the test sees what the launch really asked for.
[[noreturn]] void recordStart(const std::string& file) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  wchar_t cwd[32768];
  DWORD n = GetCurrentDirectoryW(32768, cwd);
  std::string text = "cmdline=" + win::Narrow(GetCommandLineW()) + "\n" +
                     "cwd=" + win::Narrow(std::wstring_view(cwd, n)) + "\n" +
                     "useshowwindow=" + std::to_string((si.dwFlags & STARTF_USESHOWWINDOW) != 0) + "\n" +
                     "show=" + std::to_string(si.wShowWindow) + "\n" +
                     "desktop=" + (si.lpDesktop != nullptr ? win::Narrow(si.lpDesktop) : std::string()) + "\n" +
                     "parentvar=" + envVar(kParentVar) + "\n" + "systemroot=" + envVar(L"SystemRoot") + "\n";
  std::ofstream(file + ".tmp", std::ios::binary) << text;
  fs::rename(file + ".tmp", file);  // the test never reads a half-written file
  ExitProcess(0);
}

const bool kIsChild = [] {
  if (__argc >= 4 && std::string(__argv[1]) == "--ostrel-child" && std::string(__argv[2]) == "record")
    recordStart(__argv[3]);
  return false;
}();

std::map<std::string, std::string> waitForRecord(const std::string& file) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(20ms);
  std::ifstream f(file, std::ios::binary);
  for (std::string line; std::getline(f, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::uint32_t ownSession() {
  DWORD s = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &s);
  return s;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(SessionWindows, ActiveAnswers) {
  // Wine lists no sessions; Windows lists the user sessions, never session 0.
  auto got = Active();
  ASSERT_TRUE(got) << got.error().text();
  for (auto i : *got) EXPECT_NE(i.ID, 0u);
}

struct DisconnectCall {
  HANDLE server;
  DWORD session;
  BOOL wait;
};
std::vector<DisconnectCall> disconnectCalls;
DWORD disconnectError = 0;

BOOL WINAPI fakeDisconnect(HANDLE server, DWORD session, BOOL wait) {
  disconnectCalls.push_back({server, session, wait});
  if (disconnectError == 0) return TRUE;
  SetLastError(disconnectError);
  return FALSE;
}

TEST(SessionWindows, DisconnectAsksTheLocalServerWithoutWaiting) {
  struct {
    DisconnectProc fn;
    DWORD lookupError, callError;
    std::uint32_t session;
    std::string want;  // empty: success
  } cases[] = {
      {fakeDisconnect, 0, 0, 3, ""},
      {fakeDisconnect, 0, ERROR_CTX_WINSTATION_NOT_FOUND, 4242,
       "WTSDisconnectSession(4242): " + win::ErrorText(ERROR_CTX_WINSTATION_NOT_FOUND)},
      {nullptr, ERROR_PROC_NOT_FOUND, 0, 5, "WTSDisconnectSession(5): " + win::ErrorText(ERROR_PROC_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    disconnectCalls.clear();
    disconnectError = c.callError;
    auto r = disconnectWith(c.fn, c.lookupError, c.session);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.want);
    if (c.fn != nullptr) {
      ASSERT_EQ(disconnectCalls.size(), 1u);
      EXPECT_EQ(disconnectCalls[0].server, WTS_CURRENT_SERVER_HANDLE);
      EXPECT_EQ(disconnectCalls[0].session, c.session);
      EXPECT_EQ(disconnectCalls[0].wait, FALSE);
    }
  }
  // The real binding: Wine's WTSDisconnectSession reports success for any session, Windows refuses
  // one that does not exist.
  auto r = Disconnect(4242);
  if (!r) {
    EXPECT_TRUE(startsWith(r.error().text(), "WTSDisconnectSession(4242): ")) << r.error().text();
  }
}

// Starts this binary in the session and checks what the started program saw.
TEST(SessionWindows, LaunchStartsTheProgram) {
  testing::TempDir dir;
  std::string record = (dir / "record").string();
  std::vector<std::string> args = {"--ostrel-child", "record", record, "", "a b", R"(q"x\)"};
  std::string self = selfPath();
  // A working folder other than the program's own, and a variable the program must not inherit.
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  SetEnvironmentVariableW(kParentVar, L"1");
  auto r = Launch(ownSession(), self, args);
  if (!r) {
    // Outside LocalSystem Windows refuses the session's user token. Wine hands out the process's
    // own token instead, so there the whole path runs.
    EXPECT_TRUE(startsWith(r.error().text(), "WTSQueryUserToken(" + std::to_string(ownSession()) + "): "))
        << r.error().text();
    win::Handle token;
    ASSERT_TRUE(OpenProcessToken(
        GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_IMPERSONATE, token.put()));
    r = launchAsUser(ownSession(), token.get(), self, args);
  }
  SetEnvironmentVariableW(kParentVar, nullptr);
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().text();

  auto got = waitForRecord(record);
  ASSERT_FALSE(got.empty()) << "the program did not start";
  EXPECT_EQ(got["cmdline"], base::JoinCommandLine(self, args));
  EXPECT_EQ(got["cwd"], dirOf(self));
  EXPECT_EQ(got["useshowwindow"], "1");
  EXPECT_EQ(got["show"], std::to_string(SW_HIDE));
  EXPECT_EQ(got["desktop"], "winsta0\\default");
  // The environment is the user's own block, not the service's.
  EXPECT_EQ(got["parentvar"], "");
  EXPECT_FALSE(got["systemroot"].empty());
}

// What CreateProcessAsUserW was asked, recorded on the way to the real call.
struct CreateCall {
  HANDLE token;
  std::wstring app, line, dir, desktop;
  bool processAttrs, threadAttrs;
  BOOL inherit;
  DWORD flags;
  bool env;
  DWORD cb, siFlags;
  WORD show;
};
std::vector<CreateCall> createCalls;

BOOL WINAPI recordCreate(HANDLE token, LPCWSTR app, LPWSTR line, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta,
                         BOOL inherit, DWORD flags, LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si,
                         LPPROCESS_INFORMATION pi) {
  createCalls.push_back(CreateCall{token, app ? app : L"", line ? line : L"", dir ? dir : L"",
                                 si->lpDesktop ? si->lpDesktop : L"", pa != nullptr, ta != nullptr, inherit, flags,
                                 env != nullptr, si->cb, si->dwFlags, si->wShowWindow});
  return CreateProcessAsUserW(token, app, line, pa, ta, inherit, flags, env, dir, si, pi);
}

// The steps after the user token, with this process's own token, asserting on exactly what
// Windows is asked as well as on the started program.
TEST(SessionWindows, LaunchAsksWindowsForExactlyThis) {
  testing::TempDir dir;
  std::string record = (dir / "record").string();
  std::string self = selfPath();
  std::vector<std::string> args = {"--ostrel-child", "record", record, ""};
  win::Handle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(),
                               TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_IMPERSONATE, token.put()));
  createCalls.clear();
  auto r = launchAsUser(ownSession(), token.get(), self, args, recordCreate);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(createCalls.size(), 1u);
  const auto& c = createCalls[0];
  EXPECT_EQ(c.token, token.get());
  EXPECT_EQ(win::Narrow(c.app), self);
  EXPECT_EQ(win::Narrow(c.line), base::JoinCommandLine(self, args));
  EXPECT_EQ(win::Narrow(c.dir), dirOf(self));
  EXPECT_FALSE(c.processAttrs);
  EXPECT_FALSE(c.threadAttrs);
  EXPECT_EQ(c.inherit, FALSE);
  EXPECT_EQ(c.flags, 0x08000400u);  // CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW
  EXPECT_TRUE(c.env);
  EXPECT_EQ(c.cb, sizeof(STARTUPINFOW));
  EXPECT_EQ(win::Narrow(c.desktop), "winsta0\\default");
  EXPECT_EQ(c.siFlags, static_cast<DWORD>(STARTF_USESHOWWINDOW));
  EXPECT_EQ(c.show, SW_HIDE);

  auto got = waitForRecord(record);
  ASSERT_FALSE(got.empty()) << "the program did not start";
  EXPECT_EQ(got["cmdline"], base::JoinCommandLine(self, args));
  EXPECT_EQ(got["cwd"], dirOf(self));
}

// What SetTokenInformation was asked, recorded on the way to the real call.
struct SetTokenCall {
  TOKEN_INFORMATION_CLASS cls;
  DWORD session, size;
};
std::vector<SetTokenCall> setTokenCalls;

BOOL WINAPI recordSetToken(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size) {
  setTokenCalls.push_back(SetTokenCall{cls, size == sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0xFFFFFFFF, size});
  return SetTokenInformation(token, cls, info, size);
}

// The service's own account moved into the child's session: a primary token of this process's user
// whose session is the one asked, then the launch itself with the real calls.
TEST(SessionWindows, LaunchAsServiceMovesTheServicesTokenIntoTheSession) {
  setTokenCalls.clear();
  win::Handle token;
  auto r = serviceTokenFor(ownSession(), token, recordSetToken);
  ASSERT_EQ(setTokenCalls.size(), 1u);
  EXPECT_EQ(setTokenCalls[0].cls, TokenSessionId);
  EXPECT_EQ(setTokenCalls[0].session, ownSession());
  EXPECT_EQ(setTokenCalls[0].size, sizeof(DWORD));
  if (!r) {
    // Outside LocalSystem Windows refuses the move (no SeTcbPrivilege); the error names it.
    EXPECT_TRUE(startsWith(r.error().text(), "SetTokenInformation(TokenSessionId=" + std::to_string(ownSession()) + "): "))
        << r.error().text();
    return;
  }
  TOKEN_TYPE type{};
  DWORD n = 0;
  ASSERT_TRUE(GetTokenInformation(token.get(), TokenType, &type, sizeof type, &n));
  EXPECT_EQ(type, TokenPrimary);

  testing::TempDir dir;
  std::string record = (dir / "record").string();
  std::string self = selfPath();
  ASSERT_TRUE(LaunchAsService(ownSession(), self, {"--ostrel-child", "record", record, ""}));
  auto got = waitForRecord(record);
  ASSERT_FALSE(got.empty()) << "the program did not start";
  EXPECT_EQ(got["desktop"], "winsta0\\default");
}

TEST(SessionWindows, LaunchErrorsNameTheCallAndSession) {
  const std::uint32_t s = ownSession();
  auto r = Launch(s, R"(C:\ostrel-no-such-folder\tray.exe)", {});
  ASSERT_FALSE(r);
  const std::string& text = r.error().text();
  if (!startsWith(text, "WTSQueryUserToken(" + std::to_string(s) + "): ")) {
    EXPECT_EQ(text, "CreateProcessAsUser(" + std::to_string(s) + "): " + r.error().cause()->text());
    EXPECT_FALSE(r.error().cause()->text().empty());
  }

  // Something that is not a token: the environment block cannot be made.
  win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  r = launchAsUser(s, event.get(), selfPath(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().text(), "CreateEnvironmentBlock: ")) << r.error().text();
}

}  // namespace
}  // namespace ostrel::session
