/*
 * Tests the host half of the process watcher against the real /proc and against /proc-shaped
 * folders built in a temporary directory. The watcher tests run a real Watcher on its own thread,
 * start a child program under a blocked name, and expect it to end by SIGKILL with one "name pid
 * killed" report. The other tests call the lister, the kernel connector feed, the Identifier and
 * the killer directly. The connector test skips itself when the subscription is refused.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "procwatch/procwatch_internal.h"
#include "procwatch/procwatch_testing.h"
#include "testing/child_program.h"
#include "testing/temp_dir.h"

// posix_spawn takes the environment explicitly, so the exec test passes this process's own.
extern char** environ;

namespace ostrel::procwatch {
namespace {

namespace fs = std::filesystem;
using testing::FakeKiller;
using testing::NameEvaluator;
using testing::Reports;

using Victim = ostrel::testing::ChildProgram;

// task is declared last, so it is destroyed and joined first, while w and ctx, which its thread
// uses, still exist. The destructor body cancels ctx before that join so that Run can return.
struct RealWatch {
  std::shared_ptr<NameEvaluator> eval;
  Reports reports;
  std::unique_ptr<Watcher> w;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::jthread task;

  explicit RealWatch(std::set<std::string> blocked) : eval(std::make_shared<NameEvaluator>(std::move(blocked))) {
    w = NewWatcher(NewLister(), NewKiller(), eval, reports.Callback());
    // Frequent passes keep the waits in these tests short.
    w->SetInterval(std::chrono::milliseconds(50));
    // ctx is replaced with a cancellable one before Start runs, and cancel is always set because
    // the destructor calls it.
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }
  void Start() {
    task = std::jthread([this] { w->Run(ctx); });
  }
  ~RealWatch() {
    cancel();
  }
};

TEST(PosixWatcher, KillsABlockedProgramThatRunsAlready) {
  ostrel::testing::TempDir dir;
  // The file name is mixed case and the rule is lower case. The match and the report rely on the
  // lister's lower-cased name.
  Victim v(dir.path(), "Ostrel-Blocked-Game");
  pid_t pid = v.Start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(v.WaitRunning());

  RealWatch rw({"ostrel-blocked-game"});
  rw.Start();
  EXPECT_EQ(v.EndedBy(std::chrono::seconds(20)), SIGKILL);
  ASSERT_TRUE(rw.reports.WaitFor(1, std::chrono::seconds(5)));
  EXPECT_EQ(rw.reports.Items()[0], "ostrel-blocked-game " + std::to_string(pid) + " killed");
}

// The child starts only after a first pass. It can only be caught by a later pass or by a start
// notice.
TEST(PosixWatcher, KillsABlockedProgramStartedLater) {
  ostrel::testing::TempDir dir;
  Victim v(dir.path(), "ostrel-blocked-game");
  RealWatch rw({"ostrel-blocked-game"});
  rw.Start();
  // The first pass asks about every process there is: the system as it was is known.
  for (int i = 0; i < 2000 && rw.eval->Asked().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(rw.eval->Asked().empty());
  pid_t pid = v.Start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(v.EndedBy(std::chrono::seconds(20)), SIGKILL);
  ASSERT_TRUE(rw.reports.WaitFor(1, std::chrono::seconds(5)));
  EXPECT_EQ(rw.reports.Items()[0], "ostrel-blocked-game " + std::to_string(pid) + " killed");
}

// A program that forks, waits through a few passes, then execs a blocked one: the PID was seen
// under the first name, and is asked about again under the new one.
TEST(PosixWatcher, KillsABlockedProgramExecedByAProcessAlreadySeen) {
  ostrel::testing::TempDir dir;
  // The shell keeps its PID across exec. The report must therefore carry the spawned shell's PID
  // under the new name.
  fs::copy_file("/bin/sleep", dir / "ostrel-exec-game");
  fs::permissions(dir / "ostrel-exec-game", fs::perms::owner_all);
  RealWatch rw({"ostrel-exec-game"});
  rw.Start();
  std::string script = "sleep 0.3; exec '" + (dir / "ostrel-exec-game").string() + "' 60";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  // waitpid reaps the shell's PID itself. A SIGKILL status shows that the exec'd image was killed
  // without a new process.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(rw.reports.WaitFor(1, std::chrono::seconds(5)));
  EXPECT_EQ(rw.reports.Items()[0], "ostrel-exec-game " + std::to_string(pid) + " killed");
}

// The kernel's notices: a program started by this one is told as a fork of this process and an
// exec of the child, and Look names the child as a listing would. Wake ends a wait at once.
TEST(PosixStartNotices, TellOfAForkAndAnExec) {
  auto lister = NewLister();
  auto* notices = dynamic_cast<StartNotices*>(lister.get());
  ASSERT_NE(notices, nullptr);
  std::unique_ptr<StartFeed> feed = notices->Subscribe();
  if (!feed) GTEST_SKIP() << "the process connector does not serve this process (it needs CAP_NET_ADMIN in the "
                             "first namespaces): the watcher polls";
  ostrel::testing::TempDir dir;
  Victim v(dir.path(), "Ostrel-Noticed");
  pid_t pid = v.Start();
  ASSERT_GT(pid, 0);
  auto child = static_cast<std::uint32_t>(pid);
  bool forked = false, execed = false;
  std::vector<Start> starts;
  // Each Wait may return with starts of unrelated processes, which are skipped by PID. The loop
  // ends once both notices are seen or after 20 s.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !(forked && execed) && std::chrono::steady_clock::now() < until;) {
    starts.clear();
    ASSERT_TRUE(feed->Wait(until, starts));
    for (const Start& st : starts) {
      if (st.PID != child) continue;
      // A fork carries the parent's thread group id, and an exec is pushed with Parent 0.
      if (st.Parent == ownPID()) forked = true;
      if (st.Parent == 0) execed = true;
    }
  }
  EXPECT_TRUE(forked);
  EXPECT_TRUE(execed);
  ASSERT_TRUE(v.WaitRunning());
  // This runs after WaitRunning, so the exe link names the program. Look lower-cases
  // "Ostrel-Noticed".
  std::optional<Proc> p = notices->Look(child);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "ostrel-noticed");
  EXPECT_EQ(p->Path, "ostrel-noticed");
  EXPECT_FALSE(notices->Look(4200000));

  // The 5-minute deadline would outlast the test. Returning in under a minute shows that the
  // eventfd ends the poll.
  std::jthread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    feed->Wake();
  });
  auto t0 = std::chrono::steady_clock::now();
  starts.clear();
  EXPECT_TRUE(feed->Wait(t0 + std::chrono::minutes(5), starts));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1)) << "woken";
}

// A /proc-shaped folder that is not the system's gets no notices: the watcher lists it.
TEST(PosixStartNotices, OnlyForTheRealProcessFolder) {
  ostrel::testing::TempDir dir;
  // The root is not exactly "/proc", so Subscribe returns null before opening any socket.
  auto lister = newProcLister(dir.path().string());
  EXPECT_EQ(dynamic_cast<StartNotices&>(*lister).Subscribe(), nullptr);
}

TEST(PosixLister, ListsThisProcessAndInit) {
  auto procs = NewLister()->List();
  ASSERT_TRUE(procs) << procs.error().text();
  auto find = [&](std::uint32_t pid) {
    return std::find_if(procs->begin(), procs->end(), [&](const Proc& p) { return p.PID == pid; });
  };
  auto self = find(ownPID());
  ASSERT_NE(self, procs->end());
  // Path equals Name because listing gives only the image name; Locate fills in the full path.
  // With no hasher, no digest appears.
  EXPECT_EQ(self->Name, "procwatch_test");
  EXPECT_EQ(self->Path, "procwatch_test");
  EXPECT_TRUE(self->Publisher.empty());
  EXPECT_TRUE(self->SHA256.empty());
  // Only init's presence is checked; its name varies by system.
  auto init = find(1);
  ASSERT_NE(init, procs->end());
  EXPECT_FALSE(init->Name.empty());
}

// With the real list, a rule naming this test program or init reaches neither.
TEST(PosixWatcher, SparesItselfAndInitWhateverTheRules) {
  auto procs = NewLister()->List();
  ASSERT_TRUE(procs);
  std::set<std::string> blocked = {"procwatch_test"};
  // Adding init's actual listed name makes a rule match both protected processes.
  for (const Proc& p : *procs)
    if (p.PID == 1) blocked.insert(p.Name);
  auto killer = std::make_shared<FakeKiller>();
  Reports reports;
  Watcher w(NewLister(), killer, std::make_shared<NameEvaluator>(blocked), reports.Callback());
  // A single Scan with a FakeKiller records calls without signalling anything.
  w.Scan();
  for (const std::string& call : killer->Calls()) {
    EXPECT_NE(call, "kill " + std::to_string(ownPID()));
    EXPECT_NE(call, "kill 1");
  }
  for (const std::string& r : reports.Items()) {
    // Reports read "name pid ...". Searching with a blank on each side keeps a PID such as 1 from
    // matching inside 12 or 100.
    EXPECT_EQ(r.find(" " + std::to_string(ownPID()) + " "), std::string::npos) << r;
    EXPECT_EQ(r.find(" 1 "), std::string::npos) << r;
  }
}

// The host's Identifier: the full path from the process's link, the digest of the file it runs;
// no publisher or version resource here. A process gone keeps what the listing gave.
TEST(PosixIdentifier, LocatesAndHashesTheImage) {
  ostrel::testing::TempDir dir;
  Victim v(dir.path(), "Ostrel-Located");
  pid_t pid = v.Start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(v.WaitRunning());
  auto lister = NewLister(base::Sha256Stream);
  auto* id = dynamic_cast<Identifier*>(lister.get());
  ASSERT_NE(id, nullptr);
  Proc p;
  p.PID = static_cast<std::uint32_t>(pid);
  p.Name = p.Path = "ostrel-located";
  id->Locate(p);
  // The child runs a copy of /bin/sleep, as the digest check below shows.
  EXPECT_EQ(p.Path, (dir / "Ostrel-Located").string());
  // The cached entry has no digest, so the call with digest set must read the file again.
  id->Identify(p, false);
  EXPECT_TRUE(p.SHA256.empty()) << "no digest asked for";
  id->Identify(p, true);
  EXPECT_EQ(p.SHA256, base::HexEncode(base::Sha256(base::ReadFile("/bin/sleep").value())));
  // applyImage copies only fields that are not empty, and this host gives no OriginalName, so Name
  // is unchanged.
  EXPECT_EQ(p.Name, "ostrel-located");
  // A lister given no hasher reads no image for a digest.
  auto unhashed = NewLister();
  Proc q;
  q.PID = p.PID;
  q.Name = q.Path = "ostrel-located";
  dynamic_cast<Identifier&>(*unhashed).Locate(q);
  dynamic_cast<Identifier&>(*unhashed).Identify(q, true);
  EXPECT_EQ(q.Path, p.Path);
  EXPECT_TRUE(q.SHA256.empty());
  EXPECT_TRUE(p.Publisher.empty());
  EXPECT_TRUE(p.OriginalName.empty());
  EXPECT_TRUE(p.InternalName.empty());
  EXPECT_EQ(OwnImagePath(), fs::read_symlink("/proc/self/exe").string());

  // Started returns the 22nd stat field. It is nonzero for a live process and stable across calls,
  // and 0 when the stat file cannot be read.
  std::uint64_t started = id->Started(static_cast<std::uint32_t>(pid));
  EXPECT_NE(started, 0u);
  EXPECT_EQ(id->Started(static_cast<std::uint32_t>(pid)), started);
  EXPECT_EQ(id->Started(4200000), 0u);

  Proc gone;
  gone.PID = 4200000;
  gone.Name = gone.Path = "game";
  // readLink fails, so Path stays "game". Identify then returns early because Path holds no '/'.
  id->Locate(gone);
  id->Identify(gone, true);
  EXPECT_EQ(gone.Path, "game");
  EXPECT_TRUE(gone.SHA256.empty());
}

TEST(PosixLister, NamesFromTheExeLinkOrElseComm) {
  ostrel::testing::TempDir dir;
  auto mk = [&](const std::string& d) { fs::create_directories(dir / d); };
  auto write = [&](const std::string& f, const std::string& text) { std::ofstream(dir / f) << text; };
  mk("12");
  // The name should lose " (deleted)" and be lower-cased to "game.exe".
  fs::create_symlink("/opt/Games/Game.EXE (deleted)", dir / "12" / "exe");
  mk("13");
  write("13/comm", "Kworker/0:1\n");  // no exe link: a kernel thread, or another user's process
  mk("14");                           // ended while the folder was read: neither can be read
  mk("21");
  fs::create_symlink("/usr/bin/sleep", dir / "21" / "exe");
  write("21/comm", "something-else\n");
  // parsePID rejects a leading zero, a value above INT_MAX, and any non-digit, so 0012,
  // 99999999999 and sys are skipped.
  mk("0012");
  fs::create_symlink("/bin/x", dir / "0012" / "exe");
  mk("99999999999");
  fs::create_symlink("/bin/x", dir / "99999999999" / "exe");
  mk("sys");
  fs::create_symlink("/bin/x", dir / "sys" / "exe");

  auto procs = newProcLister(dir.path().string())->List();
  ASSERT_TRUE(procs) << procs.error().text();
  // readdir gives no order, so the results are sorted before comparing.
  std::sort(procs->begin(), procs->end(), [](const Proc& a, const Proc& b) { return a.PID < b.PID; });
  std::vector<std::string> got;
  for (const Proc& p : *procs) {
    EXPECT_EQ(p.Name, p.Path);
    got.push_back(std::to_string(p.PID) + " " + p.Name);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"12 game.exe", "13 kworker/0:1", "21 sleep"}));
}

TEST(PosixLister, AMissingFolderIsAnError) {
  auto procs = newProcLister("/nonexistent-proc")->List();
  ASSERT_FALSE(procs);
  // The text is "procwatch: open ", then the root, then the system's message for errno.
  EXPECT_EQ(procs.error().text(), "procwatch: open /nonexistent-proc: No such file or directory");
}

TEST(PosixKiller, RefusesNumbersKillReadsAsGroups) {
  auto k = NewKiller();
  // kill(2) would signal this process group for 0 and every process for -1.
  for (std::uint32_t pid : {0u, static_cast<std::uint32_t>(INT_MAX) + 1, 0xFFFFFFFFu}) {
    auto r = k->Kill(pid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("procwatch: kill {}: not a process id", pid));
  }
}

TEST(PosixKiller, ErrorsNameTheCall) {
  auto k = NewKiller();
  auto r = k->Kill(4200000);  // above any pid_max: no such process
  ASSERT_FALSE(r);
  // SysError's text here starts with the call, not with "procwatch:".
  EXPECT_EQ(r.error().text(), "kill 4200000: No such process");
  auto c = k->CutNetwork(ownPID());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "procwatch: operation not supported on this platform");
  // The host killer offers no CriticalProbe, so callers cannot ask it about critical processes.
  EXPECT_EQ(dynamic_cast<CriticalProbe*>(k.get()), nullptr);
}

TEST(PosixWatcher, InitIsTheOnlyFixedSystemProcess) {
  // On this host only PID 1 is fixed. The Windows ids 0 and 4 are not.
  EXPECT_TRUE(systemPID(1));
  EXPECT_FALSE(systemPID(0));
  EXPECT_FALSE(systemPID(4));
}

}  // namespace
}  // namespace ostrel::procwatch
