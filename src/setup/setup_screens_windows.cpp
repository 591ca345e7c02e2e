// setup_screens.exe: drives the real ostrel-setup.exe for the screenshot test, one command per
// line on standard input, one answer per line on standard output ("FAIL: ..." when it cannot):
//   run                      starts ostrel-setup.exe (the path given as the first argument)
//   wait TEXT                until "heading | body" of the wizard starts with TEXT; answers
//                            "at X Y W H | heading | body | details" (the window's place on
//                            the screen and its texts)
//   set code|url TEXT        puts TEXT in the field, as typing it would
//   get code|url             answers "value TEXT", the field's text
//   click primary|secondary|advanced
//   gone                     until the setup program has ended; answers "gone CODE"
//   quit
// The wizard is told what a click tells it (the control's notification to its window).
#include <cstdio>
#include <iostream>
#include <string>

#include "base/win.h"
#include "setup/wizard.h"

using namespace ostrel;
using base::win::Narrow;
using base::win::Widen;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

HWND wizardWindow() { return ::FindWindowW(setup::kWizardClass, nullptr); }

// A control's text, asked of the wizard's own thread (another process's control).
std::string text(HWND w, int id) {
  HWND c = ::GetDlgItem(w, id);
  if (c == nullptr) return {};
  wchar_t buf[1024];
  DWORD_PTR n = 0;
  if (!::SendMessageTimeoutW(c, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 5000, &n)) {
    return {};
  }
  std::string s = Narrow(std::wstring_view(buf, n));
  for (char& ch : s) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return s;
}

bool waitFor(const std::string& want, std::string& seen) {
  for (int i = 0; i < 1200; ++i) {  // 120 s
    if (HWND w = wizardWindow(); w != nullptr && ::IsWindowVisible(w)) {
      seen = text(w, setup::kHeading) + " | " + text(w, setup::kBody);
      if (seen.starts_with(want)) {
        RECT r{};
        ::GetWindowRect(w, &r);
        say("at " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right - r.left) +
            " " + std::to_string(r.bottom - r.top) + " | " + seen + " | " + text(w, setup::kDetails));
        return true;
      }
    }
    ::Sleep(100);
  }
  return false;
}

int controlNamed(const std::string& name) {
  if (name == "code") return setup::kCode;
  if (name == "url") return setup::kURL;
  if (name == "primary") return setup::kPrimary;
  if (name == "secondary") return setup::kSecondary;
  if (name == "advanced") return setup::kAdvanced;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    say("FAIL: usage: setup_screens SETUP.EXE");
    return 2;
  }
  const std::wstring setupExe = Widen(argv[1]);
  base::win::Handle process;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "run") {
      std::wstring cl = L"\"" + setupExe + L"\"";
      STARTUPINFOW si{sizeof si};
      PROCESS_INFORMATION pi{};
      if (!::CreateProcessW(setupExe.c_str(), cl.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        say("FAIL: CreateProcessW: " + std::to_string(::GetLastError()));
        return 1;
      }
      ::CloseHandle(pi.hThread);
      process.reset(pi.hProcess);
      say("ok run");
    } else if (cmd == "wait") {
      std::string seen;
      if (!waitFor(arg, seen)) {
        say("FAIL: no screen \"" + arg + "\" within 120 s; the wizard reads \"" + seen + "\"");
        return 1;
      }
    } else if (cmd == "get") {
      HWND w = wizardWindow();
      const int id = controlNamed(arg);
      if (w == nullptr || id == 0) {
        say("FAIL: no control \"" + arg + "\"");
        return 1;
      }
      say("value " + text(w, id));
    } else if (cmd == "set" || cmd == "click") {
      const auto sp = arg.find(' ');
      const std::string name = arg.substr(0, sp);
      HWND w = wizardWindow();
      const int id = controlNamed(name);
      HWND c = w != nullptr && id != 0 ? ::GetDlgItem(w, id) : nullptr;
      if (c == nullptr) {
        say("FAIL: no control \"" + name + "\"");
        return 1;
      }
      if (cmd == "set") {
        const std::wstring value = Widen(sp == std::string::npos ? "" : arg.substr(sp + 1));
        ::SendMessageTimeoutW(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value.c_str()), SMTO_ABORTIFHUNG, 5000, nullptr);
      } else {
        // BN_CLICKED and STN_CLICKED are both 0.
        ::PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(c));
      }
      say("ok " + cmd + " " + name);
    } else if (cmd == "gone") {
      DWORD code = 0;
      if (!process || ::WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0 ||
          !::GetExitCodeProcess(process.get(), &code)) {
        say("FAIL: the setup program did not end");
        return 1;
      }
      say("gone " + std::to_string(code));
    } else if (cmd == "quit") {
      say("ok quit");
      return 0;
    } else {
      say("FAIL: unknown command \"" + cmd + "\"");
      return 1;
    }
  }
  return 0;
}
