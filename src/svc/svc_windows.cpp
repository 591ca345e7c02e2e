#include "base/win.h"

#include <tlhelp32.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "svc/svc_internal.h"

namespace ostrel::svc {

static_assert(static_cast<DWORD>(State::Stopped) == SERVICE_STOPPED);
static_assert(static_cast<DWORD>(State::StartPending) == SERVICE_START_PENDING);
static_assert(static_cast<DWORD>(State::StopPending) == SERVICE_STOP_PENDING);
static_assert(static_cast<DWORD>(State::Running) == SERVICE_RUNNING);
static_assert(kControlStop == SERVICE_CONTROL_STOP);
static_assert(kControlInterrogate == SERVICE_CONTROL_INTERROGATE);
static_assert(kControlShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(kAcceptStop == SERVICE_ACCEPT_STOP);
static_assert(kAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN);

base::Result<bool> isService() {
  base::win::FileHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return base::Fail(base::Wrap("svc: ", base::win::LastError("CreateToolhelp32Snapshot")));
  std::vector<ProcessEntry> entries;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  if (!Process32FirstW(snap.get(), &e)) {
    return base::Fail(base::Wrap("svc: ", base::win::LastError("Process32FirstW")));
  }
  do {
    entries.push_back(ProcessEntry{.PID = e.th32ProcessID,
                                   .ParentPID = e.th32ParentProcessID,
                                   .Image = base::win::Narrow(e.szExeFile)});
    e.dwSize = sizeof(e);
  } while (Process32NextW(snap.get(), &e));
  return startedByServiceManager(entries, GetCurrentProcessId());
}

namespace {

// The service manager's side of the handler: control requests arrive on the dispatcher's
// thread and queue up for Execute; status reports go to SetServiceStatus.
class WinService final : public ControlQueue, public StatusSink {
 public:
  // Set once, before Execute reports anything.
  void attach(SERVICE_STATUS_HANDLE h) { h_ = h; }

  void push(DWORD code) {
    Status current;
    {
      std::lock_guard lk(mu_);
      current = last_;
    }
    Push(ChangeRequest{.Code = code, .Current = current});
  }

  void Report(const Status& s) override {
    {
      std::lock_guard lk(mu_);
      last_ = s;
    }
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = static_cast<DWORD>(s.State);
    st.dwControlsAccepted = s.Accepts;
    st.dwWin32ExitCode = s.Win32ExitCode;
    st.dwServiceSpecificExitCode = 0;
    st.dwCheckPoint = s.CheckPoint;
    st.dwWaitHint = s.WaitHint;
    // A refused report leaves nothing to do: the service manager keeps the previous state.
    SetServiceStatus(h_, &st);
  }

 private:
  SERVICE_STATUS_HANDLE h_ = nullptr;
  std::mutex mu_;
  Status last_;  // guarded by mu_
};

struct DispatchState {
  std::wstring Name;
  handler H;
  WinService Service;
  std::mutex Mu;
  std::optional<base::Error> Err;  // guarded by Mu
};

// ServiceMain takes no user pointer; one dispatcher runs per process.
std::atomic<DispatchState*> current{nullptr};

DWORD WINAPI controlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID context) {
  static_cast<WinService*>(context)->push(control);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  DispatchState* st = current.load();
  if (st == nullptr) return;
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(st->Name.c_str(), controlHandler, &st->Service);
  if (h == nullptr) {
    std::lock_guard lk(st->Mu);
    st->Err = base::Wrap("svc: ", base::win::LastError("RegisterServiceCtrlHandlerExW"));
    return;
  }
  st->Service.attach(h);
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(base::win::Narrow(argv[i]));
  st->H.Execute(args, st->Service, st->Service);
}

}  // namespace

base::Result<void> dispatch(std::string_view name, handler h) {
  DispatchState st{.Name = base::win::Widen(name), .H = std::move(h)};
  DispatchState* expected = nullptr;
  if (!current.compare_exchange_strong(expected, &st)) {
    return base::Fail("svc: service dispatcher already running");
  }
  SERVICE_TABLE_ENTRYW table[] = {{st.Name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD code = GetLastError();
  current.store(nullptr);
  if (!ok) return base::Fail(base::Wrap("svc: ", base::win::ErrorFrom("StartServiceCtrlDispatcherW", code)));
  std::lock_guard lk(st.Mu);
  if (st.Err) return base::Fail(*st.Err);
  return {};
}

}  // namespace ostrel::svc
