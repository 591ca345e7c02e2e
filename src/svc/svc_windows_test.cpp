// The service path through the real service manager: svc_testservice.exe (built beside this
// test) is registered, started, stopped and deleted, and the test reads back what it reported.
#include "base/win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "svc/svc.h"
#include "testing/temp_dir.h"

namespace ostrel::svc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Upper bound on every wait for the service manager or a child, so a fault fails instead of hanging.
constexpr auto kLimit = 60s;

fs::path helperPath() {
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf).parent_path() / L"svc_testservice.exe";
}

std::vector<std::string> readEvents(const fs::path& dir) {
  std::vector<std::string> lines;
  std::ifstream in(dir / "events.txt");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls until done() holds or the limit passes; returns done()'s last answer.
bool eventually(const std::function<bool()>& done) {
  auto giveUp = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool hasEvent(const fs::path& dir, std::string_view want) {
  for (const auto& e : readEvents(dir)) {
    if (e == want) return true;
  }
  return false;
}

std::wstring quoted(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }

class SCMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scm_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(scm_.valid()) << base::win::LastError("OpenSCManagerW").text();
  }
  void TearDown() override {
    removeService();
  }

  // Registers the helper as a demand-start service running in the given mode.
  void createService(const std::string& mode) {
    removeService();  // left over from a run that died half-way
    std::wstring cmd =
        quoted(helperPath()) + L" " + base::win::Widen(mode) + L" " + quoted(dir_) + L" " + std::wstring(kName);
    service_.reset(CreateServiceW(scm_.get(), kName, L"Ostrel svc test", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service_.valid()) << base::win::LastError("CreateServiceW").text();
  }

  void removeService() {
    service_.reset();
    base::win::ServiceHandle s(OpenServiceW(scm_.get(), kName, SERVICE_ALL_ACCESS));
    if (!s) return;
    SERVICE_STATUS st{};
    ControlService(s.get(), SERVICE_CONTROL_STOP, &st);
    release();  // a busy helper would otherwise keep its stop pending
    eventually([&] { return query(s.get()).dwCurrentState == SERVICE_STOPPED; });
    DeleteService(s.get());
  }

  void start() { ASSERT_TRUE(StartServiceW(service_.get(), 0, nullptr)) << base::win::LastError("StartServiceW").text(); }

  static SERVICE_STATUS_PROCESS query(SC_HANDLE s) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof(st), &needed)) {
      ADD_FAILURE() << base::win::LastError("QueryServiceStatusEx").text();
    }
    return st;
  }
  SERVICE_STATUS_PROCESS query() { return query(service_.get()); }

  // Waits for the state; fails the test when it does not come within the limit.
  SERVICE_STATUS_PROCESS waitFor(DWORD state) {
    SERVICE_STATUS_PROCESS st{};
    bool reached = eventually([&] {
      st = query();
      return st.dwCurrentState == state;
    });
    EXPECT_TRUE(reached) << "state " << state << " not reached; last " << st.dwCurrentState;
    return st;
  }

  void stop() {
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_STOP, &st))
        << base::win::LastError("ControlService(stop)").text();
  }

  void release() { std::ofstream(dir_ / "release").put('\n'); }

  // The helper's last line: the process has finished with the service.
  void waitForHelperEnd() {
    EXPECT_TRUE(eventually([&] {
      auto ev = readEvents(dir_);
      return !ev.empty() && ev.back().starts_with("run:");
    })) << "helper did not finish";
  }

  static constexpr const wchar_t* kName = L"OstrelSvcTest";
  ostrel::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  base::win::ServiceHandle scm_;
  base::win::ServiceHandle service_;
};

TEST_F(SCMTest, ReportsWhatTheRunFunctionDid) {
  struct ScmCase {
    const char* mode;
    bool stopByScm;
    DWORD wantExit;
    std::vector<std::string> wantEvents;
  };
  const ScmCase cases[] = {
      {"wait", true, 0, {"start", "stop:service_control", "cancelled", "return", "run:ok"}},
      {"restart", false, 1, {"start", "run:ok"}},
      {"fail", false, 0, {"start", "run:ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(dir_ / "events.txt");
    createService(c.mode);
    start();
    if (c.stopByScm) {
      auto st = waitFor(SERVICE_RUNNING);
      EXPECT_EQ(st.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
      SERVICE_STATUS interrogated{};
      EXPECT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_INTERROGATE, &interrogated))
          << base::win::LastError("ControlService(interrogate)").text();
      EXPECT_EQ(interrogated.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
      stop();
    } else {
      // The service stops by itself; "start" shows this is not the state from before the start.
      EXPECT_TRUE(eventually([&] { return hasEvent(dir_, "start"); })) << "run function never started";
    }
    auto st = waitFor(SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, c.wantExit);
    EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);
    waitForHelperEnd();
    EXPECT_EQ(readEvents(dir_), c.wantEvents);
    removeService();
  }
}

TEST_F(SCMTest, StopPendingUntilBusyFunctionReturns) {
  createService("busy");
  start();
  waitFor(SERVICE_RUNNING);
  stop();
  ASSERT_TRUE(eventually([&] { return hasEvent(dir_, "cancelled"); })) << "run context never cancelled";
  // The function has seen the stop and is still working: the manager must see it pending.
  EXPECT_EQ(query().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_FALSE(hasEvent(dir_, "return"));
  release();
  auto st = waitFor(SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  waitForHelperEnd();
  EXPECT_EQ(readEvents(dir_),
            (std::vector<std::string>{"start", "stop:service_control", "cancelled", "return", "run:ok"}));
}

// Started from a console, the helper must run in the foreground at once: asking the
// dispatcher first would hang here.
TEST_F(SCMTest, ConsoleStartRunsInForeground) {
  struct ConsoleCase {
    const char* mode;
    DWORD wantExit;
    std::string wantLast;
  };
  const ConsoleCase cases[] = {
      {"restart", 3, "run:agent: svc: restart requested"},
      {"fail", 1, "run:testservice: cannot start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(dir_ / "events.txt");
    std::wstring cmd =
        quoted(helperPath()) + L" " + base::win::Widen(c.mode) + L" " + quoted(dir_) + L" " + std::wstring(kName);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << base::win::LastError("CreateProcessW").text();
    base::win::Handle process(pi.hProcess), thread(pi.hThread);
    DWORD waited = WaitForSingleObject(process.get(), static_cast<DWORD>(kLimit / 1ms));
    if (waited != WAIT_OBJECT_0) {
      TerminateProcess(process.get(), 99);
      FAIL() << "console start did not end";
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, c.wantExit);
    EXPECT_EQ(readEvents(dir_), (std::vector<std::string>{"start", c.wantLast}));
  }
}

}  // namespace
}  // namespace ostrel::svc
