/*
 * Tests the Windows lister, identifier, killer and watcher against real processes. Victim copies a
 * waiting program built beside the test into a temporary folder under a chosen name and starts it.
 * RealWatch runs a real watcher on its own thread. The tests check that a blocked copy ends with
 * TerminateProcess's exit code and is reported, that listings carry lower-cased names and the
 * system's start times, and that identification reads the full path, version names, signer and
 * digest. Others check the killer's error texts, the critical probe, and that the watcher spares
 * its own process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/win.h"
#include "procwatch/procwatch_internal.h"
#include "procwatch/procwatch_testing.h"
#include "testing/temp_dir.h"

namespace ostrel::procwatch {
namespace {

namespace fs = std::filesystem;
using testing::FakeKiller;
using testing::NameEvaluator;
using testing::Reports;

// The test executable's own folder, where the helper programs are built; 32768 wide characters
// leaves room for long paths.
fs::path ownFolder() {
  wchar_t buf[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// The waiting program built beside this test, copied under the given name and started.
struct Victim {
  fs::path path;
  base::win::Handle process;
  DWORD pid = 0;

  // std::filesystem::copy_file with default options fails if the target exists, so each Victim in
  // one folder needs its own name.
  Victim(const fs::path& dir, const std::wstring& name, const wchar_t* source = L"procwatch_sleeper.exe")
      : path(dir / name) {
    fs::copy_file(ownFolder() / source, path);
  }
  ~Victim() {
    // Only a copy still running (a zero wait times out) is ended, with code 2 so it cannot pass
    // for the killer's 1. Victims are declared after the TempDir, so this runs before the folder
    // holding the image is removed.
    if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process.get(), 2);
      ::WaitForSingleObject(process.get(), 5000);
    }
  }
  bool Start() {
    // The path is quoted so a folder with spaces stays one argument. CreateProcessW may write into
    // the command line, so it gets a writable buffer.
    std::wstring line = L"\"" + path.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No console: Wine keeps the console host of a terminated program running, holding the
    // test's output open.
    if (!::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                          &pi))
      return false;
    // Wrapped only so the thread handle gets closed; the process handle is kept for waiting and
    // exit codes.
    base::win::Handle thread(pi.hThread);
    process.reset(pi.hProcess);
    pid = pi.dwProcessId;
    return true;
  }
  // The exit code once it ended within ms, or -1.
  long long ExitCode(DWORD ms) {
    // A timeout or a failed wait gives -1, which no expected exit code equals.
    if (::WaitForSingleObject(process.get(), ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    return code;
  }
};

// The destructor body cancels the context before any member is destroyed. Then the jthread,
// declared last and so destroyed first, joins Run before the watcher, context and reports it uses
// go away.
struct RealWatch {
  std::shared_ptr<NameEvaluator> eval;
  Reports reports;
  std::unique_ptr<Watcher> w;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::jthread task;

  explicit RealWatch(std::set<std::string> blocked) {
    eval = std::make_shared<NameEvaluator>(std::move(blocked));
    w = NewWatcher(NewLister(), NewKiller(), eval, reports.Callback());
    w->SetInterval(std::chrono::milliseconds(50));
    // ctx must hold the cancelable context before the thread starts, since Run reads it through
    // this.
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    task = std::jthread([this] { w->Run(ctx); });
  }
  ~RealWatch() { cancel(); }
};

// The copy's name has capitals while the rule is lower case: the lister lower-cases image names,
// so the rule still matches.
TEST(WindowsWatcher, KillsABlockedProgram) {
  ostrel::testing::TempDir dir;
  Victim v(dir.path(), L"Blocked-Game.exe");
  RealWatch rw({"blocked-game.exe"});
  ASSERT_TRUE(v.Start());
  EXPECT_EQ(v.ExitCode(20000), 1);  // TerminateProcess's exit code
  ASSERT_TRUE(rw.reports.WaitFor(1, std::chrono::seconds(5)));
  EXPECT_EQ(rw.reports.Items()[0], "blocked-game.exe " + std::to_string(v.pid) + " killed");
}

// Here the program is already running when the watcher starts, so its first pass must find it.
TEST(WindowsWatcher, KillsABlockedProgramThatRunsAlready) {
  ostrel::testing::TempDir dir;
  Victim v(dir.path(), L"blocked-game.exe");
  ASSERT_TRUE(v.Start());
  RealWatch rw({"blocked-game.exe"});
  EXPECT_EQ(v.ExitCode(20000), 1);
}

// List alone fills Name and Path with the lower-cased image name; the publisher and digest stay
// empty until Identify.
TEST(WinLister, ListsThisProcessLowerCased) {
  auto procs = NewLister()->List();
  ASSERT_TRUE(procs) << procs.error().text();
  auto self = std::find_if(procs->begin(), procs->end(), [](const Proc& p) { return p.PID == ownPID(); });
  ASSERT_NE(self, procs->end());
  EXPECT_EQ(self->Name, "procwatch_test.exe");
  EXPECT_EQ(self->Path, "procwatch_test.exe");
  EXPECT_TRUE(self->Publisher.empty());
  EXPECT_TRUE(self->SHA256.empty());
}

// The listing carries each process's start time, the one the system gives for it; the change
// probe tells of a process started since it was last asked.
TEST(WinLister, GivesStartTimesAndTellsOfAStart) {
  auto lister = NewLister();
  auto* probe = dynamic_cast<ChangeProbe*>(lister.get());
  ASSERT_NE(probe, nullptr);
  (void)probe->Changed();
  ostrel::testing::TempDir dir;
  Victim v(dir.path(), L"ostrel-started.exe");
  ASSERT_TRUE(v.Start());
  // A new process and its thread change the size the listing needs.
  EXPECT_TRUE(probe->Changed());
  for (int pass = 0; pass < 2; ++pass) {  // the second from the kept buffer
    auto procs = lister->List();
    ASSERT_TRUE(procs) << procs.error().text();
    for (std::uint32_t pid : {ownPID(), static_cast<std::uint32_t>(v.pid)}) {
      auto it = std::find_if(procs->begin(), procs->end(), [pid](const Proc& p) { return p.PID == pid; });
      ASSERT_NE(it, procs->end()) << pid;
      EXPECT_NE(it->Started, 0u);
      // The start time from the listing must equal the creation time GetProcessTimes gives for the
      // same PID.
      EXPECT_EQ(it->Started, dynamic_cast<Identifier&>(*lister).Started(pid)) << it->Name;
    }
  }
}

// The rule blocks the test's own image name, yet one Scan must neither kill nor report the test's
// PID.
TEST(WindowsWatcher, SparesItselfWhateverTheRules) {
  auto killer = std::make_shared<FakeKiller>();
  Reports reports;
  Watcher w(NewLister(), killer, std::make_shared<NameEvaluator>(std::set<std::string>{"procwatch_test.exe"}),
            reports.Callback());
  w.Scan();
  for (const std::string& call : killer->Calls()) EXPECT_NE(call, "kill " + std::to_string(ownPID()));
  for (const std::string& r : reports.Items()) EXPECT_EQ(r.find(" " + std::to_string(ownPID()) + " "), std::string::npos);
}

// Copies of the game (its version resource calls it GAME.EXE), one of them signed, started under
// other names: the identifier reads the full path, the version names, the signer and the digest.
TEST(WinIdentifier, ReadsThePathTheVersionNamesTheSignerAndTheDigest) {
  ostrel::testing::TempDir dir;
  Victim plain(dir.path(), L"Homework.exe", L"procwatch_game.exe");
  Victim signedCopy(dir.path(), L"notes.exe", L"procwatch_game_signed.exe");
  Victim bare(dir.path(), L"bare.exe");
  ASSERT_TRUE(plain.Start());
  ASSERT_TRUE(signedCopy.Start());
  ASSERT_TRUE(bare.Start());
  auto lister = NewLister(base::Sha256Stream);
  auto* id = dynamic_cast<Identifier*>(lister.get());
  ASSERT_NE(id, nullptr);
  struct Want {
    Victim* v;
    const char* name;
    const char* original;
    const char* internal;
    const char* publisher;
  } wants[] = {{&plain, "homework.exe", "game.exe", "game", ""},
               {&signedCopy, "notes.exe", "game.exe", "game", "Ostrel Test Games"},
               {&bare, "bare.exe", "", "", ""}};
  for (const Want& w : wants) {
    Proc p;
    p.PID = w.v->pid;
    // Set as List would leave them; Locate then puts the full path in Path.
    p.Name = p.Path = w.name;
    id->Locate(p);
    std::string file = base::win::Narrow(w.v->path.wstring());
    // Compared through PathKey, the same form the image cache keys on.
    EXPECT_EQ(PathKey(p.Path), PathKey(file)) << w.name;
    id->Identify(p, true);
    EXPECT_EQ(p.Name, w.name);
    // The digest must be the hex SHA-256 of the file's bytes. The sleeper copy has no version
    // resource or signature, so its names and publisher stay empty.
    EXPECT_EQ(p.SHA256, base::HexEncode(base::Sha256(base::ReadFile(file).value()))) << w.name;
    EXPECT_EQ(p.OriginalName, w.original) << w.name;
    EXPECT_EQ(p.InternalName, w.internal) << w.name;
    EXPECT_EQ(p.Publisher, w.publisher) << w.name;
  }
  // OwnImagePath gives the full path; ImageName reduces it to the file name.
  EXPECT_EQ(base::ImageName(OwnImagePath()), "procwatch_test.exe");
}

TEST(WinKiller, ErrorsNameTheCall) {
  auto k = NewKiller();
  auto r = k->Kill(4200001);  // odd: never a Windows process identifier
  ASSERT_FALSE(r);
  // rfind at 0 checks a prefix: Kill's error names the failed call and PID, then the system's
  // text.
  EXPECT_EQ(r.error().text().rfind("OpenProcess(4200001): ", 0), 0u) << r.error().text();
  auto c = k->CutNetwork(ownPID());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "procwatch: operation not supported on this platform");
}

TEST(WinKiller, ThisProcessIsNotCritical) {
  auto k = NewKiller();
  auto* probe = dynamic_cast<CriticalProbe*>(k.get());
  ASSERT_NE(probe, nullptr);
  // Also false where IsProcessCritical cannot be bound.
  EXPECT_FALSE(probe->Critical(ownPID()));
  EXPECT_FALSE(probe->Critical(4200001));  // cannot be opened: not known to be critical
}

TEST(WindowsWatcher, IdleAndSystemAreTheFixedSystemProcesses) {
  EXPECT_TRUE(systemPID(0));
  EXPECT_TRUE(systemPID(4));
  EXPECT_FALSE(systemPID(1));
}

}  // namespace
}  // namespace ostrel::procwatch
