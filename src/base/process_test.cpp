/*
 * Tests the process runner by re-running this test binary as the child program: an initializer
 * checks the arguments before main and, on "--ostrel-child <mode>", runs that mode and exits, so
 * each case controls exactly what the child writes and how it ends. Quoting is checked against an
 * independent splitter written here and against the runner's own SplitCommandLine. Cancellation
 * tests pair a child that creates a ready file with a thread that cancels the context once the
 * file appears, then check the output the runner kept and that the process is gone.
 */
#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process_internal.h"
#include "base/process_testing.h"

namespace ostrel::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the child program: this binary started with "--ostrel-child <mode> ..." ----

void put(std::FILE* f, const std::string& s) {
  // Flushing after every write keeps stdout and stderr lines in the order written, which out-err
  // relies on since both reach the same output.
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// a[0] is the binary, a[1] the marker, a[2] the mode and a[3] onward the mode's arguments; _Exit
// skips static destructors and the test framework, and an unknown mode exits with 99.
[[noreturn]] void childMain(const std::vector<std::string>& a) {
  proctest::RawStdio();
  const std::string& mode = a[2];
  if (mode == "echo-args") {
    for (size_t i = 3; i < a.size(); ++i) put(stdout, "[" + a[i] + "]\n");
    std::_Exit(0);
  }
  if (mode == "out-err") {
    put(stdout, "out 1\n");
    put(stderr, "err 1\n");
    put(stdout, "out 2\n");
    std::_Exit(3);
  }
  if (mode == "exit") std::_Exit(std::atoi(a[3].c_str()));
  if (mode == "big") {
    std::string chunk(4096, 'x');
    // Writes n bytes in chunks of at most 4096; for 3 MiB + 17 the last chunk is 17 bytes.
    for (long n = std::atol(a[3].c_str()); n > 0; n -= 4096) put(stdout, chunk.substr(0, std::min<long>(n, 4096)));
    std::_Exit(0);
  }
  if (mode == "write") {
    writeFile(a[3], "done");
    std::_Exit(0);
  }
  if (mode == "sleep") {  // ready-file
    // The pid line is written before the ready file, so by the time the canceler sees the file the
    // runner's output already holds the pid the test checks.
    put(stdout, "pid " + std::to_string(proctest::OwnPid()) + "\n");
    writeFile(a[3], "ready");
    std::this_thread::sleep_for(120s);
    std::_Exit(0);
  }
  if (mode == "grandchild") {  // ready-file mark-file
    // The new process shares this one's output, so it keeps the runner's pipe open after this
    // process is killed; its 60 s sleep outlasts the test.
    long pid = proctest::SpawnInheriting({"--ostrel-child", "late-mark", a[4]});
    put(stdout, "grandchild " + std::to_string(pid) + "\n");
    writeFile(a[3], "ready");
    std::this_thread::sleep_for(120s);
    std::_Exit(0);
  }
  if (mode == "late-mark") {
    std::this_thread::sleep_for(60s);
    writeFile(a[3], "late");
    std::_Exit(0);
  }
  std::_Exit(99);
}

// Runs before main, so the child's output is exactly what its mode writes.
const bool kIsChild = [] {
  // The size check guarantees a[2], the mode, exists before childMain reads it; any other run
  // returns false and the tests proceed normally.
  auto a = proctest::OwnArgs();
  if (a.size() >= 3 && a[1] == "--ostrel-child") childMain(a);
  return false;
}();

std::vector<std::string> childArgs(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "--ostrel-child");
  return rest;
}

class TempDir {
 public:
  TempDir() {
    // The counter keeps directories within one process distinct, and the pid separates concurrent
    // test processes.
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("ostrel-process-test-" + std::to_string(proctest::OwnPid()) + "-" + std::to_string(n++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Waits (bounded) for another process to create a file.
bool waitForFile(const std::string& path) {
  // 3000 tries of 20 ms bound the wait at about 60 seconds.
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

long numberAfter(const std::string& out, const std::string& word) {
  auto p = out.find(word + " ");
  // Returns the number after the first "word " in out, or -1 if absent; atol stops at the
  // following newline.
  return p == std::string::npos ? -1 : std::atol(out.c_str() + p + word.size() + 1);
}

// ---- quoting ----

// The platform's splitting of a command line (the rules the quoting must survive), as an
// independent check of the quoting.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes matter only before a quote: 2n of them give n backslashes and toggle quoting,
      // 2n+1 give n and a literal quote; elsewhere they are kept as written. For a\\\"b that is
      // one backslash and a quote, giving a\"b.
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        // Inside quotes a space or tab is kept; outside, the loop condition ends the argument and
        // the outer loop skips the separators.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // An argument that was only a quote pair still yields an empty string, and an unclosed quote
    // simply runs to the end of the line.
    out.push_back(arg);
  }
  return out;
}

TEST(QuoteArg, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"-NoProfile", "-NoProfile"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "a\nb"},  // only space and tab separate arguments
      {R"(a"b)", R"(a\"b)"},
      {R"(")", R"(\")"},
      {R"("a b")", R"("\"a b\"")"},
      {R"(a\b)", R"(a\b)"},
      {R"(\\server\share\)", R"(\\server\share\)"},  // no closing quote: trailing backslashes stay
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(a b\)", R"("a b\\")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(C:\Program Files\Ostrel\ostrel-tray.exe)", R"("C:\Program Files\Ostrel\ostrel-tray.exe")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {"\xc3\xbc ber", "\"\xc3\xbc ber\""},
  };
  // Each case must match the expected text and also split back into exactly one argument equal to
  // the input.
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArg(c.in), c.want) << "input: " << c.in;
    auto back = splitCommandLine(QuoteArg(c.in));
    ASSERT_EQ(back.size(), 1u) << c.in;
    EXPECT_EQ(back[0], c.in);
  }
}

TEST(JoinCommandLine, QuotesProgramAndEachArgument) {
  EXPECT_EQ(JoinCommandLine(R"(C:\Program Files\Ostrel\ostrel-tray.exe)", {}),
            R"("C:\Program Files\Ostrel\ostrel-tray.exe")");
  EXPECT_EQ(
      JoinCommandLine("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command",
                                         R"(Get-NetAdapter | Select-Object -ExpandProperty "Name")"}),
      R"(powershell.exe -NoProfile -NonInteractive -Command "Get-NetAdapter | Select-Object -ExpandProperty \"Name\"")");
  EXPECT_EQ(JoinCommandLine("msg.exe", {"*", "/TIME:120", "", "Ostrel: time's up"}),
            R"(msg.exe * /TIME:120 "" "Ostrel: time's up")");
  // These edge cases go through one joined line so that the separators between quoted arguments
  // are checked as well.
  std::vector<std::string> args = {"", " ", "a\\", "a b\\", "\\\"", "x\"\"y", "\t"};
  auto back = splitCommandLine(JoinCommandLine("prog", args));
  args.insert(args.begin(), "prog");
  EXPECT_EQ(back, args);
}

TEST(SplitCommandLine, FollowsTheSystemRules) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"", {}},
      {"prog", {"prog"}},
      {"prog  a\tb ", {"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" -a)", {R"(C:\Program Files\x.exe)", "-a"}},
      {R"("C:\dir\"x y)", {R"(C:\dir\)", "x", "y"}},  // the program name knows no escapes
      {R"(C:\a\"b c)", {R"(C:\a\"b)", "c"}},
      {R"("unclosed name)", {"unclosed name"}},
      {R"(p "" "a b" c"d e"f)", {"p", "", "a b", "cd ef"}},
      {R"(p a\\b \\" x)", {"p", R"(a\\b)", R"(\ x)"}},  // 2n backslashes before a quote: n
      {R"(p a\"b a\\\"b)", {"p", R"(a"b)", R"(a\"b)"}},  // 2n+1: n and a literal quote
      {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
      {R"(p "a"""b" c)", {"p", R"(a"b)", "c"}},  // three quotes in a row: one literal
      {R"(p """")", {"p", R"(")"}},
      {"p \"unclosed  tail", {"p", "unclosed  tail"}},
      {"p a\nb", {"p", "a\nb"}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(processinternal::SplitCommandLine(line), want) << line;
  // QuoteArg survives it, as the independent splitter above says too.
  for (const std::string arg : {"", " ", "a\\", "a b\\", "\\\"", "x\"\"y", "\t", R"(C:\Program Files\)"}) {
    EXPECT_EQ(processinternal::SplitCommandLine("p " + QuoteArg(arg)), (V{"p", arg})) << arg;
    EXPECT_EQ(splitCommandLine("p " + QuoteArg(arg)), (V{"p", arg})) << arg;
  }
}

// ---- running real programs ----

TEST(RunProgram, CollectsOutputAndExitCode) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::int64_t code;
    std::string err;
  } cases[] = {
      {{"out-err"}, "out 1\nerr 1\nout 2\n", 3, "exit status 3"},
      {{"exit", "0"}, "", 0, ""},
      {{"exit", "1"}, "", 1, "exit status 1"},
      {{"exit", "200"}, "", 200, "exit status 200"},
  };
  // Standard output and error arrive in one string in write order; a non-zero exit makes the
  // result not ok with the text "exit status N".
  for (const auto& c : cases) {
    auto r = RunProgram(Context::Background(), proctest::SelfPath(), childArgs(c.args));
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.ok(), c.err.empty());
    if (!r.ok()) {
      EXPECT_EQ(r.status.error().text(), c.err);
    }
  }
}

// On Windows the child's C runtime splits the command line: the real check of the quoting.
TEST(RunProgram, ArgumentsArriveAsGiven) {
  std::vector<std::string> args = {"echo-args", "",  "a b",         R"(a"b)",          R"(a\)",    R"(a b\)",
                                   "tab\tin",   "*", R"(\\srv\s\)", R"({"k": "v w"})", R"(\"x\")", "-Command"};
  auto r = RunProgram(Context::Background(), proctest::SelfPath(), childArgs(args));
  ASSERT_TRUE(r.ok()) << r.status.error().text();
  std::string want;
  // args[0] is the mode, so the expected output starts at index 1.
  for (size_t i = 1; i < args.size(); ++i) want += "[" + args[i] + "]\n";
  EXPECT_EQ(r.output, want);
}

TEST(RunProgram, OutputLargerThanThePipeBuffer) {
  // Three MiB plus 17 bytes is far beyond a pipe's buffer, so the runner must read while the child
  // writes or both would block; the extra 17 bytes exercise a partial last chunk.
  const long size = 3 * 1024 * 1024 + 17;
  auto r = RunProgram(Context::Background(), proctest::SelfPath(), childArgs({"big", std::to_string(size)}));
  ASSERT_TRUE(r.ok()) << r.status.error().text();
  EXPECT_EQ(r.output.size(), static_cast<size_t>(size));
}

TEST(RunProgram, MissingProgram) {
  auto r = RunProgram(Context::Background(), "ostrel-no-such-program", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, "");
  // rfind with position 0 returning 0 is a prefix check.
  EXPECT_EQ(r.status.error().text().rfind("start ostrel-no-such-program: ", 0), 0u) << r.status.error().text();
}

TEST(RunProgram, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call checks that nothing is started and that the error still carries the
  // "start " prefix.
  cancel();
  auto r = RunProgram(ctx, proctest::SelfPath(), childArgs({"exit", "0"}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.status.error(), ErrCanceled()));
  EXPECT_EQ(r.status.error().text().rfind("start ", 0), 0u);
}

// Cancels ctx once the child has created ready.
std::jthread cancelWhenReady(std::string ready, CancelFunc cancel) {
  // The jthread joins when destroyed, so the canceler ends before the test's locals go away; if
  // the file never appears, waitForFile gives up after about a minute and cancel runs anyway.
  return std::jthread([ready = std::move(ready), cancel = std::move(cancel)] {
    waitForFile(ready);
    cancel();
  });
}

TEST(RunProgram, EndingTheContextKillsTheProgram) {
  TempDir dir;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto canceler = cancelWhenReady(dir.file("ready"), cancel);
  auto r = RunProgram(ctx, proctest::SelfPath(), childArgs({"sleep", dir.file("ready")}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.status.error(), ErrCanceled()));
  EXPECT_EQ(r.status.error().text(), "killed: context canceled");
  EXPECT_EQ(r.exit_code, -1);
  long pid = numberAfter(r.output, "pid");
  ASSERT_GT(pid, 0) << r.output;
  // A zombie still answers signal 0, so this passes only if the child was both killed and reaped
  // before RunProgram returned.
  EXPECT_FALSE(proctest::Alive(pid));
}

TEST(RunProgram, DeadlineKillsTheProgram) {
  TempDir dir;
  // The 300 ms deadline ends the 120 s sleep long before it finishes, and the error is deadline
  // exceeded rather than canceled.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  ScopedCancel end(cancel);
  auto r = RunProgram(ctx, proctest::SelfPath(), childArgs({"sleep", dir.file("ready")}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.status.error(), ErrDeadlineExceeded()));
}

TEST(RunProgram, ReturnsWhileSomethingTheProgramStartedHoldsTheOutput) {
  TempDir dir;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto canceler = cancelWhenReady(dir.file("ready"), cancel);
  // The grandchild inherits the output pipe and outlives the killed child, so RunProgram must stop
  // reading without waiting for the pipe to close.
  auto r = RunProgram(ctx, proctest::SelfPath(), childArgs({"grandchild", dir.file("ready"), dir.file("late")}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.status.error(), ErrCanceled()));
  long pid = numberAfter(r.output, "grandchild");
  EXPECT_GT(pid, 0) << r.output;
  // On the host EndStray does nothing, since the runner already killed the whole process group.
  if (pid > 0) proctest::EndStray(pid);
  // The grandchild writes this only after its long sleep: returning before it proves the runner
  // did not wait for the output to close.
  EXPECT_FALSE(fs::exists(dir.file("late")));
}

TEST(StartDetached, StartsAndDoesNotWait) {
  TempDir dir;
  ASSERT_TRUE(StartDetached(proctest::SelfPath(), childArgs({"write", dir.file("out")})));
  ASSERT_TRUE(waitForFile(dir.file("out")));
  // The file may be seen before it is complete.
  std::string text;
  // 500 tries of 10 ms give the detached writer about five seconds to finish the file.
  for (int i = 0; i < 500 && text != "done"; ++i) {
    std::ifstream f(dir.file("out"));
    std::getline(f, text);
    if (text != "done") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text, "done");
}

TEST(StartDetached, MissingProgram) {
  // The failure must come back from StartDetached itself rather than be lost in the detached
  // process.
  auto r = StartDetached("ostrel-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("start ostrel-no-such-program: ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace ostrel::base
