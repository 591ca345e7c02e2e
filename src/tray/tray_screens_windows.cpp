// tray_screens: the service's side of the tray screenshot test (tray_screens_test.sh). It serves
// the real pipe, starts the real ostrel-tray.exe beside it, locks (saying until when), takes the
// child's request for more time from the lock screen and answers it, unlocks and sends a toast, and
// after each scene says so on standard output and waits for "next" on standard input, while the
// script takes a screenshot of the display. Every failed check prints "FAIL: ..." and ends with 1.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/version.h"
#include "base/win.h"
#include "ipc/pipe.h"
#include "ipc/server.h"
#include "product/product.h"
#include "tray/ui.h"

using namespace ostrel;
using namespace std::chrono_literals;

namespace {

constexpr const char* kReason = "Daily time limit reached";
constexpr const char* kWhen = "Available again tomorrow";

// The requests for more time the tray made: "user minutes" each.
struct AskLog {
  std::mutex mu;
  std::vector<std::string> asks;
};

struct LogLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why, HANDLE tray = nullptr) {
  say("FAIL: " + why);
  if (tray != nullptr) ::TerminateProcess(tray, 1);
  std::exit(1);
}

// Waits (bounded) until cond holds.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The script has taken its screenshot.
void waitNext(HANDLE tray) {
  std::string line;
  if (!std::getline(std::cin, line) || line.find("next") == std::string::npos) fail("no go-ahead from the script", tray);
}

HWND visible(const wchar_t* cls) {
  HWND w = ::FindWindowW(cls, nullptr);
  return w != nullptr && ::IsWindowVisible(w) ? w : nullptr;
}

HWND lockWindow() { return visible(tray::kLockClass); }

// A control of the lock screen, when it shows.
HWND lockControl(int id) {
  HWND lock = lockWindow();
  HWND c = lock != nullptr ? ::GetDlgItem(lock, id) : nullptr;
  return c != nullptr && ::IsWindowVisible(c) ? c : nullptr;
}

std::string controlText(int id) {
  HWND c = lockControl(id);
  if (c == nullptr) return {};
  wchar_t buf[512];
  int n = ::GetWindowTextW(c, buf, static_cast<int>(std::size(buf)));
  return base::win::Narrow(std::wstring_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// The shell's balloon: a visible tooltip window in balloon style.
bool balloonShown() {
  bool found = false;
  ::EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        wchar_t cls[64];
        constexpr LONG kBalloonStyle = 0x40;  // TTS_BALLOON
        if (::IsWindowVisible(w) && ::GetClassNameW(w, cls, 64) > 0 && std::wstring_view(cls) == L"tooltips_class32" &&
            (::GetWindowLongW(w, GWL_STYLE) & kBalloonStyle) != 0) {
          *reinterpret_cast<bool*>(lp) = true;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::wstring besideMe(const wchar_t* name) {
  wchar_t path[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1) + name;
}

// A plain window of this program, brought to the front as a child's program would be.
HWND otherWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OstrelTrayScreensOther";
  ::RegisterClassW(&wc);
  HWND w = ::CreateWindowExW(0, wc.lpszClassName, L"Game", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300,
                             nullptr, nullptr, wc.hInstance, nullptr);
  ::SetForegroundWindow(w);
  return w;
}

base::win::Handle startTray() {
  std::wstring path = besideMe(L"ostrel-tray.exe");
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + path + L"\"";
  if (!::CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    fail("start ostrel-tray.exe: " + base::win::LastError("CreateProcessW").text());
  }
  ::CloseHandle(pi.hThread);
  return base::win::Handle(pi.hProcess);
}

// The n-th hello the server has logged, waiting up to 60 s; empty when it did not come.
std::string waitHello(LogLines& log, std::size_t n) {
  std::string hello;
  std::unique_lock lk(log.mu);
  log.cv.wait_for(lk, 60s, [&] {
    std::size_t seen = 0;
    for (const auto& l : log.lines) {
      if (l.starts_with("ipc: helper connected") && ++seen == n) hello = l;
    }
    return !hello.empty();
  });
  return hello;
}

std::size_t helloCount(LogLines& log) {
  std::lock_guard lk(log.mu);
  return static_cast<std::size_t>(std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
    return l.starts_with("ipc: helper connected");
  }));
}

void pump() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
}

}  // namespace

int main() {
  auto listener = ipc::Listen(product::kPipeName);
  if (!listener) fail("listen: " + listener.error().text());
  auto log = std::make_shared<LogLines>();
  auto asks = std::make_shared<AskLog>();
  // The tray started beside this program is the one trusted here, as the installed one is by the service.
  auto server = ipc::Serve(
      base::Context::Background(), std::move(*listener), base::win::Narrow(besideMe(L"ostrel-tray.exe")), nullptr,
      [log](base::Severity, std::string_view line) {
        std::lock_guard lk(log->mu);
        log->lines.emplace_back(line);
        log->cv.notify_all();
      },
      ipc::kSendTimeout,
      [asks](const ipc::ClientInfo& who, std::int64_t minutes) {
        std::lock_guard lk(asks->mu);
        asks->asks.push_back(fmt::format("{} {}", who.User, minutes));
        return ipc::AskAnswer{minutes, 0};
      });
  server->SetStatus("KIDS-PC", 47, 12);
  server->SetLocked(true, kReason, kWhen);

  // A child's program that holds the session's old single-instance name does not stop the tray.
  base::win::Handle squat(::CreateMutexW(nullptr, TRUE, L"Local\\OstrelTray"));
  if (!squat) fail("create Local\\OstrelTray: " + base::win::LastError("CreateMutexW").text());
  base::win::Handle trayProcess = startTray();
  HANDLE tray = trayProcess.get();

  // The tray introduces itself with its session and this build's version.
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  std::string hello = waitHello(*log, 1);
  if (hello.empty()) fail("the tray said no hello within 60 s", tray);
  say("hello: " + hello);
  if (!server->HasSession(session)) fail(fmt::format("no tray in session {}", session), tray);
  if (hello.find(fmt::format(" session={} ", session)) == std::string::npos ||
      !hello.ends_with(fmt::format(" v={}", base::AgentVersion)) || hello.find("user= ") != std::string::npos) {
    fail("unexpected hello: " + hello, tray);
  }

  // The lock screen covers the screen and takes the front back from another window.
  if (!eventually([] { return lockWindow() != nullptr; }, 10s)) fail("no lock screen", tray);
  HWND lock = lockWindow();
  RECT rc{};
  ::GetWindowRect(lock, &rc);
  RECT want{::GetSystemMetrics(SM_XVIRTUALSCREEN), ::GetSystemMetrics(SM_YVIRTUALSCREEN), 0, 0};
  want.right = want.left + ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
  want.bottom = want.top + ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (!::EqualRect(&rc, &want)) {
    fail(fmt::format("lock screen at {},{}-{},{}, screen {},{}-{},{}", rc.left, rc.top, rc.right, rc.bottom, want.left,
                     want.top, want.right, want.bottom),
         tray);
  }
  if ((::GetWindowLongW(lock, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0) fail("lock screen not topmost", tray);
  // A second tray in the same session leaves at once, without a word to the service.
  {
    base::win::Handle second = startTray();
    if (::WaitForSingleObject(second.get(), 15000) != WAIT_OBJECT_0) fail("a second tray stayed", tray);
    DWORD code = 1;
    ::GetExitCodeProcess(second.get(), &code);
    if (code != 0) fail(fmt::format("the second tray ended with {}", code), tray);
  }
  HWND other = otherWindow();
  bool back = eventually(
      [&] {
        pump();
        return ::GetForegroundWindow() == lock;
      },
      10s);
  ::DestroyWindow(other);
  pump();
  if (!back) fail("the lock screen did not take the front back", tray);
  // It says until when, and offers to ask for more time.
  if (!eventually([] { return controlText(tray::kWhenId) == kWhen; }, 10s)) {
    fail("the lock screen says \"" + controlText(tray::kWhenId) + "\" for until when", tray);
  }
  if (lockControl(tray::kAskButtonId) == nullptr) fail("no \"Ask for more time\" button", tray);
  std::this_thread::sleep_for(1s);  // a repaint after the other window went
  say("locked");
  waitNext(tray);

  // The child asks for 30 more minutes: the button, then the choice; the request reaches the
  // service with the tray's user, and its answer shows on the lock screen.
  ::PostMessageW(lockControl(tray::kAskButtonId), BM_CLICK, 0, 0);
  const int thirty = tray::kAskChoiceId + 1;
  if (!eventually([&] { return lockControl(thirty) != nullptr; }, 10s)) fail("no choice of minutes", tray);
  std::this_thread::sleep_for(500ms);
  say("choosing");
  waitNext(tray);
  ::PostMessageW(lockControl(thirty), BM_CLICK, 0, 0);
  if (!eventually([&] { return controlText(tray::kAskTextId) == "Request sent to your parent"; }, 10s)) {
    fail("the lock screen says \"" + controlText(tray::kAskTextId) + "\" after the request", tray);
  }
  {
    std::lock_guard lk(asks->mu);
    std::string user = hello.substr(hello.find("user=") + 5);
    user = user.substr(0, user.find(' '));
    if (asks->asks != std::vector<std::string>{user + " 30"}) {
      fail(fmt::format("the service heard [{}], not one request of {} for 30 minutes", fmt::join(asks->asks, ", "), user),
           tray);
    }
  }
  if (lockWindow() == nullptr) fail("the lock screen went with the request", tray);
  std::this_thread::sleep_for(500ms);
  say("asked");
  waitNext(tray);

  // Unlocked: the lock screen goes at once; a toast shows as a balloon.
  server->SetLocked(false, "");
  if (!eventually([] { return lockWindow() == nullptr; }, 10s)) fail("the lock screen stayed after the unlock", tray);
  if (auto r = server->Toast("Screen time", "Time is almost up: 5 min left", "warning"); !r) {
    fail("toast: " + r.error().text(), tray);
  }
  // The shell shows a balloon two seconds after it is asked to.
  if (!eventually([] { return balloonShown(); }, 15s)) fail("no balloon", tray);
  std::this_thread::sleep_for(500ms);
  say("toast");
  waitNext(tray);

  // A click on the icon opens the status window.
  HWND main = ::FindWindowW(tray::kMainClass, nullptr);
  if (main == nullptr) fail("no main window", tray);
  ::PostMessageW(main, tray::kIconCallback, 1, WM_LBUTTONUP);
  if (!eventually([] { return visible(tray::kStatusClass) != nullptr; }, 10s)) fail("no status window", tray);
  std::this_thread::sleep_for(500ms);
  say("status");
  waitNext(tray);

  // Any program may post to the tray's windows: a made-up pointer in a message is not followed.
  for (UINT m = WM_APP; m <= WM_APP + 8; ++m) ::PostMessageW(main, m, 0xDEAD0000, 0x0BADF00D);
  if (::WaitForSingleObject(tray, 1000) != WAIT_TIMEOUT) fail("the tray fell to made-up messages");
  if (!server->HasSession(session)) fail("the tray left after made-up messages", tray);

  // WM_CLOSE ends the tray cleanly: exit code 0, its connection gone.
  ::PostMessageW(main, WM_CLOSE, 0, 0);
  if (::WaitForSingleObject(tray, 15000) != WAIT_OBJECT_0) fail("the tray did not end on WM_CLOSE", tray);
  DWORD code = 1;
  ::GetExitCodeProcess(tray, &code);
  if (code != 0) fail(fmt::format("the tray ended with {}", code));
  if (!eventually([&] { return !server->HasSession(session); }, 10s)) fail("the tray's connection stayed");
  if (helloCount(*log) != 1) fail("a second hello came: the second tray spoke");
  say("closed");

  // A tray started later says hello again and ends as cleanly when the session ends.
  base::win::Handle again = startTray();
  if (waitHello(*log, 2).empty()) fail("the new tray said no hello", again.get());
  HWND main2 = nullptr;
  if (!eventually([&] { return (main2 = ::FindWindowW(tray::kMainClass, nullptr)) != nullptr; }, 10s)) {
    fail("no main window of the new tray", again.get());
  }
  DWORD_PTR answer = 0;
  ::SendMessageTimeoutW(main2, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
  if (answer != TRUE) fail("the tray held up the end of the session", again.get());
  ::SendMessageTimeoutW(main2, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &answer);
  if (::WaitForSingleObject(again.get(), 15000) != WAIT_OBJECT_0) fail("the tray did not end with the session", again.get());
  ::GetExitCodeProcess(again.get(), &code);
  if (code != 0) fail(fmt::format("the tray ended the session with {}", code));
  if (!eventually([&] { return !server->HasSession(session); }, 10s)) fail("the new tray's connection stayed");
  say("session ended");
  return 0;
}
