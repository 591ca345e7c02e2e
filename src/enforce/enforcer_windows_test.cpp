/*
 * Tests the Windows platform enforcer against real processes. The first test checks the
 * capabilities and the fixed values from platformPieces. The others copy a test program under a
 * chosen name and start it. They then apply an app-control policy to a PlatformEnforcer that uses
 * a recording firewall applier and a short scan interval. Each expects the program to end and
 * exactly one observation after Close. Started owns each child's process handle, and watching
 * rebuilds the enforcer in the caller's pointer.
 */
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
// One background context serves every Apply in this file.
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
  // The expected path is built from the system folder, so a msg.exe found on the search path first
  // would not match.
  ASSERT_GT(::GetSystemDirectoryW(sys, MAX_PATH), 0u);
  EXPECT_EQ(pc.MsgExe, base::win::Narrow(sys) + "\\msg.exe");
}

// A copy of a test program under a name of the test's choosing, started; ended at the end if it
// still runs.
struct Started {
  base::win::Handle process;
  Started(const fs::path& from, const fs::path& exe) {
    fs::copy_file(from, exe);
    std::wstring line = L"\"" + exe.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // On failure process stays empty, which the tests catch with ASSERT_TRUE(x.process).
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                          &pi))
      return;
    // Owning the thread handle closes it when the constructor returns; only the process handle is
    // kept.
    base::win::Handle thread(pi.hThread);
    process.reset(pi.hProcess);
  }
  ~Started() {
    // A zero wait that times out means the copy still runs; it is ended and awaited for up to five
    // seconds before the temporary folder, declared earlier, is destroyed.
    if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process.get(), 2);
      ::WaitForSingleObject(process.get(), 5000);
    }
  }
  // Whether it ended within ms.
  bool Ended(DWORD ms) const { return ::WaitForSingleObject(process.get(), ms) == WAIT_OBJECT_0; }
};

// Any enforcer already in e is replaced. Port 0 lets the system pick a free DNS port, no pipe is
// opened, and no real firewall is touched. Returns nullptr when Apply fails.
PlatformEnforcer* watching(std::unique_ptr<PlatformEnforcer>& e, const policy::AppRule& rule) {
  Pieces pc = platformPieces();
  pc.DNSListen = "127.0.0.1:0";
  pc.PipeName.clear();
  pc.Applier = std::make_shared<testing::RecordingApplier>();
  pc.ScanEvery = 50ms;
  e = std::make_unique<PlatformEnforcer>(std::move(pc), LogFunc{});
  policy::Policy p;
  p.AppControl.Rules.push_back(rule);
  if (!e->Apply(bg, p)) return nullptr;
  return e.get();
}

// Real PE files: a renamed copy of the game is known by its version resource, a signed copy by
// its signer; a copy without the signature survives the publisher rule.
TEST(WindowsEnforcer, KillsRenamedCopiesByVersionNameAndSignedOnesByPublisher) {
  ostrel::testing::TempDir dir;
  // Named homework.exe, the copy can match the "game.exe" rule only through its version resource.
  Started homework(fs::path(OSTREL_GAME), dir / "homework.exe");
  ASSERT_TRUE(homework.process);
  std::unique_ptr<PlatformEnforcer> e;
  ASSERT_NE(watching(e, {"name", "game.exe", "block"}), nullptr);
  ASSERT_TRUE(homework.Ended(10000));
  ASSERT_TRUE(e->Close());
  auto obs = e->Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Meta, (std::map<std::string, std::string>{
                             {"action", "killed"}, {"matched", "original_name"}, {"name", "homework.exe"}}));

  Started notes(fs::path(OSTREL_GAME_SIGNED), dir / "notes.exe");
  Started unsignedCopy(fs::path(OSTREL_GAME), dir / "essay.exe");
  ASSERT_TRUE(notes.process);
  ASSERT_TRUE(unsignedCopy.process);
  // A fresh enforcer, so the events below are only those of the publisher rule.
  ASSERT_NE(watching(e, {"publisher", "ostrel test games", "block"}), nullptr);
  ASSERT_TRUE(notes.Ended(10000));
  // Three hundred milliseconds is six 50 ms scans, enough for a kill to show.
  EXPECT_FALSE(unsignedCopy.Ended(300)) << "no signature, no publisher";
  ASSERT_TRUE(e->Close());
  obs = e->Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Meta, (std::map<std::string, std::string>{
                             {"action", "killed"}, {"matched", "publisher"}, {"name", "notes.exe"}}));
}

// The toolhelp lister and the TerminateProcess killer against a real program named like a blocked one.
TEST(WindowsEnforcer, KillsARealProcessNamedLikeABlockedProgram) {
  ostrel::testing::TempDir dir;
  fs::path exe = dir / "blockedgame.exe";
  // The rule below differs from this file name only in case.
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
  PlatformEnforcer e(std::move(pc), {});
  policy::Policy p;
  p.AppControl.Rules.push_back({"name", "BlockedGame.exe", "block"});
  ASSERT_TRUE(e.Apply(bg, p));
  // The scan gets ten seconds to kill it; otherwise it is ended by hand so no process outlives the
  // failed test.
  bool ended = ::WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(process.get(), 2);
  ASSERT_TRUE(ended);
  // Events are read after Close, once the scanning has stopped.
  ASSERT_TRUE(e.Close());
  auto obs = e.Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Type, "app_blocked");
  EXPECT_EQ(obs[0].Meta, (std::map<std::string, std::string>{{"action", "killed"}, {"matched", "name"}, {"name", "blockedgame.exe"}}));
}

}  // namespace
}  // namespace ostrel::enforce
