// crash_harness: stops the update, rollback, confirmation and install code before each file
// operation and kills it at random moments, then checks the next start. Without -full it runs a
// sample (what the test suite runs); -full runs every stop point and 200 kills per scenario.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "base/flags.h"
#include "base/fs.h"
#include "testing/crash/harness.h"

namespace ostrel::crash {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void reset(const Scenario& s, const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  s.arrange(dir);
}

// Runs the action in a child; mode and stopAt as the Disk takes them. traceFd receives the trace.
void runAction(const Scenario& s, const std::string& dir, StopMode mode, int stopAt, int traceFd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    static Disk disk(mode, stopAt, traceFd);
    SetCurrentDisk(&disk);
    s.act(dir);
    SetCurrentDisk(nullptr);
    ::_exit(0);
  }
  if (traceFd >= 0) ::close(traceFd);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

Outcome nextStart(const Scenario& s, const std::string& dir) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    Outcome o = NextStart(s, dir);
    std::string line = (o.good ? "1" : "0") + o.text;
    (void)!::write(p[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string line = readAll(p[0]);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (line.empty()) return {false, "next start crashed"};
  return {line[0] == '1', line.substr(1)};
}

std::vector<std::string> trace(const Scenario& s, const std::string& dir) {
  reset(s, dir);
  int p[2];
  if (::pipe(p) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    static Disk disk(StopMode::Trace, -1, p[1]);
    SetCurrentDisk(&disk);
    s.act(dir);
    ::_exit(0);
  }
  ::close(p[1]);
  std::string text = readAll(p[0]);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Starts the action, waits for it to begin, kills it after delay, and waits for the end. Returns
// whether the action had ended before the kill.
bool killAfter(const Scenario& s, const std::string& dir, Clock::duration delay) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    (void)!::write(p[1], "x", 1);
    s.act(dir);
    (void)!::write(p[1], "y", 1);
    ::_exit(0);
  }
  ::close(p[1]);
  char c;
  (void)!::read(p[0], &c, 1);
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The end of the action is the second byte, if the child lived to write it.
  bool finished = ::read(p[0], &c, 1) == 1;
  ::close(p[0]);
  return finished;
}

// How long the action takes in the child, from its start to its end (the median of 5); the
// child's own exit, slow for a large process, is left out.
Clock::duration actionTime(const Scenario& s, const std::string& dir) {
  std::vector<Clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    reset(s, dir);
    int p[2];
    if (::pipe(p) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      (void)!::write(p[1], "x", 1);
      s.act(dir);
      (void)!::write(p[1], "y", 1);
      ::_exit(0);
    }
    ::close(p[1]);
    char c;
    (void)!::read(p[0], &c, 1);
    auto start = Clock::now();
    (void)!::read(p[0], &c, 1);
    took.push_back(Clock::now() - start);
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

// The time between the end of the first of two back-to-back renames and the end of the second:
// how long the live executable is missing.
class WindowClock final : public base::FileOpHook {
 public:
  void Before(base::FileOp, const std::string&, const std::string&) override {}
  void After(base::FileOp op, const std::string&, const std::string&, bool) override {
    if (op == base::FileOp::Rename) marks.push_back(Clock::now());
  }
  std::vector<Clock::time_point> marks;
};

void measureWindow(const std::string& dir) {
  fs::create_directories(dir);
  const std::string live = dir + "/ostrel.exe";
  (void)base::WriteFileSync(live, Standin("agent", "1"), 0644);
  std::vector<double> us;
  for (int i = 0; i < 1000; ++i) {
    (void)base::WriteFileSync(live + ".new", Standin("agent", "1"), 0644);
    WindowClock w;
    base::SetFileOpHook(&w);
    (void)base::RenameFile(live, live + ".prev");
    (void)base::ReplaceFile(live + ".new", live);
    base::SetFileOpHook(nullptr);
    us.push_back(std::chrono::duration<double, std::micro>(w.marks.at(1) - w.marks.at(0)).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("\nwindow without ostrel.exe between the two renames (host, %zu swaps): median %.1f us, 99th %.1f us, max %.1f us\n",
              us.size(), us[us.size() / 2], us[us.size() * 99 / 100], us.back());
}

struct Row {
  std::string name;
  size_t points = 0, tried = 0, window = 0, stopBad = 0, powerBad = 0, powerOnly = 0, windowBad = 0;
  int kills = 0, killsBad = 0, killsFinished = 0;
};

// A folder of its own, in memory where the machine has one: the power losses are the harness's
// own, so flushing to a real disk would only slow it down.
class WorkDir {
 public:
  WorkDir() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = base / ("ostrel-crash-" + std::to_string(::getpid()));
    fs::create_directories(path_);
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int harness(bool full, int kills, const std::string& only, bool verbose) {
  WorkDir tmp;
  std::mt19937 rng(20261214);
  std::vector<Row> rows;
  bool ok = true;
  for (const auto& s : Scenarios()) {
    if (!only.empty() && s.name.find(only) == std::string::npos) continue;
    const std::string dir = (tmp.path() / "run").string();
    Row r{s.name};
    auto ops = trace(s, dir);
    if (verbose) {
      for (size_t i = 0; i < ops.size(); ++i) std::printf("  %zu %s%s\n", i, ops[i].c_str(), InWindow(ops, i) ? "  <- window" : "");
    }
    r.points = ops.size() + 1;  // before each operation, and after the last
    std::vector<size_t> points;
    const size_t step = full ? 1 : std::max<size_t>(1, r.points / 6);
    for (size_t i = 0; i < r.points; i += step) points.push_back(i);
    // The sample always takes the points around the windows too.
    if (!full) {
      for (size_t i = 1; i < ops.size(); ++i) {
        if (InWindow(ops, i)) points.insert(points.end(), {i - 1, i, i + 1});
      }
      std::sort(points.begin(), points.end());
      points.erase(std::unique(points.begin(), points.end()), points.end());
    }
    for (size_t i = 0; i < r.points; ++i) r.window += InWindow(ops, i);
    for (size_t i : points) {
      ++r.tried;
      bool inWindow = InWindow(ops, i);
      Outcome byMode[2];
      for (StopMode mode : {StopMode::Stop, StopMode::Power}) {
        reset(s, dir);
        runAction(s, dir, mode, static_cast<int>(i), -1);
        Outcome o = nextStart(s, dir);
        byMode[mode == StopMode::Power] = o;
        if (!o.good && (verbose || !inWindow)) {
          std::printf("%s: %s before %s%s: %s\n", s.name.c_str(), mode == StopMode::Power ? "power loss" : "stop",
                      i < ops.size() ? ops[i].c_str() : "the end", inWindow ? " (window)" : "", o.text.c_str());
        }
      }
      if (inWindow) {
        r.windowBad += !byMode[0].good;
        continue;
      }
      r.stopBad += !byMode[0].good;
      r.powerBad += !byMode[1].good;
      r.powerOnly += byMode[0].good && !byMode[1].good;
    }
    if (r.stopBad + r.powerBad > 0) ok = false;

    const auto span = actionTime(s, dir);
    std::uniform_int_distribution<long long> delay(0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
    for (int k = 0; k < kills; ++k) {
      reset(s, dir);
      bool finished = killAfter(s, dir, std::chrono::microseconds(delay(rng)));
      r.killsFinished += finished;
      Outcome o = nextStart(s, dir);
      ++r.kills;
      if (!o.good) {
        ++r.killsBad;
        std::printf("%s: kill %d: %s\n", s.name.c_str(), k, o.text.c_str());
      }
    }
    if (r.killsBad > std::max(1, kills / 200)) ok = false;
    rows.push_back(r);
    std::fflush(stdout);
  }

  std::printf("\n| scenario | stop points (tried) | in the window | process stops that end badly | power losses that end badly | random kills that end badly |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %zu (%zu) | %zu (%zu end badly) | %zu | %zu (%zu more than a stop) | %d of %d (%d ran to the end) |\n",
                r.name.c_str(), r.points, r.tried, r.window, r.windowBad, r.stopBad, r.powerBad, r.powerOnly, r.killsBad,
                r.kills, r.killsFinished);
  }
  if (full) measureWindow((tmp.path() / "window").string());
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace ostrel::crash

int main(int argc, char** argv) {
  ostrel::base::FlagSet fs("crash_harness");
  bool* full = fs.Bool("full", false, "every stop point and 200 random kills per scenario");
  std::string* kills = fs.String("kills", "", "random kills per scenario (default 5, or 200 with -full)");
  std::string* only = fs.String("scenario", "", "only the scenarios whose name holds this text");
  bool* verbose = fs.Bool("v", false, "also print the stops inside the windows");
  fs.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  int k = !kills->empty() ? std::stoi(*kills) : (*full ? 200 : 5);
  return ostrel::crash::harness(*full, k, *only, *verbose);
}
