#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/fd_posix.h"
#include "base/process.h"
#include "base/process_internal.h"

extern char** environ;

namespace ostrel::base {
namespace {

// Owns the argument strings and the NULL-terminated array execve wants.
struct Argv {
  std::vector<std::string> items;
  std::vector<char*> ptrs;
  Argv(std::string_view program, const std::vector<std::string>& args) {
    items.reserve(args.size() + 1);
    items.emplace_back(program);
    for (const auto& a : args) items.push_back(a);
    for (auto& s : items) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

using processinternal::StartError;

bool pipePair(ScopedFd& r, ScopedFd& w, int flags) {
  int p[2];
  if (::pipe2(p, flags) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts the program in a process group of its own, its output going to out.
Result<pid_t> spawn(std::string_view program, const std::vector<std::string>& args, int out) {
  Argv argv(program, args);
  SpawnSetup sp;
  posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sp.fa, out, 1);
  posix_spawn_file_actions_adddup2(&sp.fa, out, 2);
  // Descriptors other threads opened without close-on-exec must not leak into the program.
  posix_spawn_file_actions_addclosefrom_np(&sp.fa, 3);
  // A group of its own, so that cancelling also ends what the program started.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&sp.attr, 0);
  posix_spawnattr_setsigmask(&sp.attr, &none);
  posix_spawnattr_setsigdefault(&sp.attr, &all);
  posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv.ptrs[0], &sp.fa, &sp.attr, argv.ptrs.data(), environ);
  if (rc != 0) return Fail(StartError(program, ErrnoError(rc)));
  return pid;
}

// Reads until the output closes or the wake-up pipe is written; something the program started
// may keep the output open after the program itself was killed. What was written before the
// wake-up is kept.
void readOutput(int out, int wake, std::string& output) {
  char buf[16384];
  bool woken = false;
  for (int drains = 0; !woken || drains < 64; drains += woken ? 1 : 0) {
    pollfd fds[2] = {{out, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, woken ? 1 : 2, woken ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (woken && n == 0)) return;
    if (fds[1].revents != 0) woken = true;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(out, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    output.append(buf, static_cast<size_t>(got));
  }
}

// Kills the program's group when the context ends, but never after the program was reaped:
// its pid may belong to someone else by then.
struct Killer {
  pid_t pid;
  int wake;
  std::mutex mu;
  bool reaped = false;  // guarded by mu
  bool killed = false;  // guarded by mu

  void kill() {
    {
      std::lock_guard lk(mu);
      if (!reaped) {
        if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake, &b, 1);
  }
};

}  // namespace

namespace processinternal {

Result<Exit> RunChild(const Context& ctx, std::string_view program, const std::vector<std::string>& args,
                      std::string& output, bool) {
  ScopedFd outR, outW, wakeR, wakeW;
  if (!pipePair(outR, outW, O_CLOEXEC) || !pipePair(wakeR, wakeW, O_CLOEXEC | O_NONBLOCK)) {
    return Fail(StartError(program, SysError("pipe", errno)));
  }
  ASSIGN_OR_RETURN(pid_t pid, spawn(program, args, outW.get()));
  outW.reset();

  Killer killer{pid, wakeW.get()};
  {
    OnDone onEnd(ctx, [&] { killer.kill(); });
    readOutput(outR.get(), wakeR.get(), output);
    // Wait for the exit without reaping, so that a kill from the callback can only reach this
    // program, never a later process that was given the same pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lk(killer.mu);
    killer.reaped = true;
  }  // onEnd unregistered here (waits for a callback in progress)

  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  Exit e;
  e.killed = killer.killed;
  if (WIFSIGNALED(st)) {
    e.signal = ::strsignal(WTERMSIG(st));
  } else {
    e.code = WEXITSTATUS(st);
  }
  return e;
}

}  // namespace processinternal

Result<void> StartDetached(std::string_view program, const std::vector<std::string>& args) {
  Argv argv(program, args);
  ScopedFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ScopedFd errR, errW;
  if (!devnull.valid()) return Fail(StartError(program, SysError("open /dev/null", errno)));
  if (!pipePair(errR, errW, O_CLOEXEC)) return Fail(StartError(program, SysError("pipe", errno)));

  // Two forks: the middle process exits at once, so the program is nobody's child here and never
  // waits as a zombie for a reap. Only async-signal-safe calls happen after fork.
  // Nothing buffered may be copied into the children (some runtimes flush it in _exit).
  std::fflush(nullptr);
  pid_t mid = ::fork();
  if (mid < 0) return Fail(StartError(program, SysError("fork", errno)));
  if (mid == 0) {
    ::setsid();
    pid_t p = ::fork();
    if (p != 0) {
      if (p < 0) {
        int e = errno;
        [[maybe_unused]] auto n = ::write(errW.get(), &e, sizeof e);
      }
      ::_exit(0);
    }
    ::dup2(devnull.get(), 0);
    ::dup2(devnull.get(), 1);
    ::dup2(devnull.get(), 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    // Close-on-exec for every inherited descriptor; the error pipe closes with a successful exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execvp(argv.ptrs[0], argv.ptrs.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(errW.get(), &e, sizeof e);
    ::_exit(127);
  }
  errW.reset();
  int e = 0;
  ssize_t got;
  while ((got = ::read(errR.get(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof e)) return Fail(StartError(program, ErrnoError(e)));
  return {};
}

Result<std::string> SystemProgram(std::string_view) {
  return Fail(Error("system folder: not supported on this platform"));
}

Result<void> StartDetachedCommandLine(std::string_view program, std::string_view) {
  return Fail(Error(fmt::format("start {}: a whole command line is not supported on this platform", program)));
}

}  // namespace ostrel::base
