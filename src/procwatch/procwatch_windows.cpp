#include <cwchar>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/win_proc.h"
#include "procwatch/procwatch_internal.h"

#include <tlhelp32.h>  // after <windows.h>, which it needs

namespace ostrel::procwatch {

namespace {

static_assert(sizeof(PROCESSENTRY32W) == 568, "the snapshot record the walk expects");

class winLister final : public Lister {
 public:
  base::Result<std::vector<Proc>> List() override {
    base::win::FileHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return base::Fail(base::win::CallError("CreateToolhelp32Snapshot"));
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    if (!::Process32FirstW(snap.get(), &e)) return base::Fail(base::win::CallError("Process32FirstW"));
    std::vector<Proc> out;
    do {
      std::wstring_view exe(e.szExeFile, ::wcsnlen(e.szExeFile, std::size(e.szExeFile)));
      // A process still being created can be listed before its image is named (Wine does this):
      // listed now it would count as seen, and never be asked about under its real name.
      if (exe.empty()) continue;
      Proc p;
      p.PID = e.th32ProcessID;
      p.Name = base::ToLower(base::win::Narrow(exe));
      p.Path = p.Name;
      out.push_back(std::move(p));
    } while (::Process32NextW(snap.get(), &e));  // fails at the end of the list
    return out;
  }
};

// IsProcessCritical exists from Windows 8.1 on (Wine lacks it): bound by name, once.
using IsProcessCriticalFn = BOOL(WINAPI*)(HANDLE, PBOOL);

IsProcessCriticalFn isProcessCritical() {
  static const IsProcessCriticalFn fn = [] {
    IsProcessCriticalFn f = nullptr;
    base::win::BindProc(::GetModuleHandleW(L"kernel32.dll"), "IsProcessCritical", f);
    return f;
  }();
  return fn;
}

class winKiller final : public Killer, public CriticalProbe {
 public:
  base::Result<void> CutNetwork(std::uint32_t) override {
    return base::Fail("procwatch: operation not supported on this platform");
  }

  base::Result<void> Kill(std::uint32_t pid) override {
    base::win::Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (!h) return base::Fail(base::win::CallError(fmt::format("OpenProcess({})", pid)));
    if (!::TerminateProcess(h.get(), 1)) return base::Fail(base::win::CallError(fmt::format("TerminateProcess({})", pid)));
    return {};
  }

  bool Critical(std::uint32_t pid) override {
    IsProcessCriticalFn fn = isProcessCritical();
    if (fn == nullptr) return false;
    base::win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return false;
    BOOL critical = FALSE;
    return fn(h.get(), &critical) && critical;
  }
};

}  // namespace

std::uint32_t ownPID() { return ::GetCurrentProcessId(); }

// The System Idle Process and System.
bool systemPID(std::uint32_t pid) { return pid == 0 || pid == 4; }

std::shared_ptr<Lister> NewLister() { return std::make_shared<winLister>(); }

std::shared_ptr<Killer> NewKiller() { return std::make_shared<winKiller>(); }

}  // namespace ostrel::procwatch
