#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/win.h"
#include "enforce/enforcer.h"
#include "enforce/enforcer_internal.h"
#include "enforce/enforcer_testing.h"
#include "testing/temp_dir.h"

namespace ostrel::enforce {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
const base::Context bg = base::Context::Background();

TEST(WindowsEnforcer, EveryCapabilityAndTheFixedAddresses) {
  auto e = NewEnforcer().value();
  EXPECT_EQ(e->Platform(), "windows");
  EXPECT_EQ(e->Capabilities().Map(),
            (std::map<std::string, bool>{{"app_control", true}, {"broker", true}, {"network", true},
                                         {"screen_time", true}, {"screenshots", true}, {"tamper", true},
                                         {"web_filter", true}}));
  EXPECT_TRUE(e->Close());
  auto pc = platformPieces();
  EXPECT_EQ(pc.DNSListen, "127.0.0.1:53535");
  EXPECT_EQ(pc.DNSUpstream, "1.1.1.1:53");
  EXPECT_EQ(pc.PipeName, R"(\\.\pipe\ostrel-agent)");
  EXPECT_TRUE(pc.TrayPath.ends_with(R"(\Ostrel\ostrel-tray.exe)")) << pc.TrayPath;
  // msg.exe only ever from the system folder.
  wchar_t sys[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(sys, MAX_PATH), 0u);
  EXPECT_EQ(pc.MsgExe, base::win::Narrow(sys) + "\\msg.exe");
}

// The toolhelp lister and the TerminateProcess killer against a real program named like a blocked one.
TEST(WindowsEnforcer, KillsARealProcessNamedLikeABlockedProgram) {
  ostrel::testing::TempDir dir;
  fs::path exe = dir / "blockedgame.exe";
  fs::copy_file(fs::path(OSTREL_SLEEPER), exe);
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
  base::win::Handle thread(pi.hThread), process(pi.hProcess);

  Pieces pc = platformPieces();
  pc.DNSListen = "127.0.0.1:0";
  pc.Applier = std::make_shared<testing::RecordingApplier>();
  pc.ScanEvery = 100ms;
  platformEnforcer e(std::move(pc), {});
  policy::Policy p;
  p.AppControl.Rules.push_back({"name", "BlockedGame.exe", "block"});
  ASSERT_TRUE(e.Apply(bg, p));
  bool ended = ::WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(process.get(), 2);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(e.Close());
  auto obs = e.Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Type, "app_blocked");
  EXPECT_EQ(obs[0].Meta, (std::map<std::string, std::string>{{"action", "killed"}, {"matched", "name"}, {"name", "blockedgame.exe"}}));
}

}  // namespace
}  // namespace ostrel::enforce
