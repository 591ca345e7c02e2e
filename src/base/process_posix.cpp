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
#include <stop_token>

#include "base/process.h"

extern char** environ;

namespace ostrel::base {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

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

Error startError(std::string_view program, const Error& cause) {
  return Wrap(fmt::format("start {}: ", program), cause);
}

bool pipePair(Fd& r, Fd& w, int flags) {
  int p[2];
  if (::pipe2(p, flags) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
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

}  // namespace

RunResult RunProgram(const Context& ctx, std::string_view program, const std::vector<std::string>& args) {
  RunResult r;
  if (ctx.done()) {
    r.status = Fail(startError(program, ctx.err().value_or(ErrCanceled())));
    return r;
  }
  Fd out_r, out_w, wake_r, wake_w;
  if (!pipePair(out_r, out_w, O_CLOEXEC) || !pipePair(wake_r, wake_w, O_CLOEXEC | O_NONBLOCK)) {
    r.status = Fail(startError(program, SysError("pipe", errno)));
    return r;
  }

  Argv argv(program, args);
  SpawnSetup sp;
  posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sp.fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&sp.fa, out_w.fd, 2);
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
  out_w.reset();
  if (rc != 0) {
    r.status = Fail(startError(program, ErrnoError(rc)));
    return r;
  }

  std::mutex mu;
  bool reaped = false;  // guarded by mu: after the reap the pid may belong to someone else
  bool killed = false;  // guarded by mu
  {
    std::stop_callback on_end(ctx.token(), [&] {
      {
        std::lock_guard lk(mu);
        if (!reaped) {
          if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
          killed = true;
        }
      }
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake_w.fd, &b, 1);
    });

    // Read until the output closes or the context ends; something the program started may keep
    // the output open after the program itself was killed, so the wake-up pipe ends the wait.
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {wake_r.fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        ssize_t got = ::read(out_r.fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        r.output.append(buf, static_cast<size_t>(got));
      }
    }

    // Wait for the exit without reaping, so that a kill from the callback can only reach this
    // program, never a later process that was given the same pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu);
    reaped = true;
  }  // on_end unregistered here (waits for a callback in progress)

  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    r.status = Fail(Wrap("killed: ", ctx.err().value_or(ErrCanceled())));
  } else if (WIFSIGNALED(st)) {
    r.status = Fail(Error(fmt::format("signal: {}", ::strsignal(WTERMSIG(st)))));
  } else if (r.exit_code = WEXITSTATUS(st); r.exit_code != 0) {
    r.status = Fail(Error(fmt::format("exit status {}", r.exit_code)));
  }
  return r;
}

Result<void> StartDetached(std::string_view program, const std::vector<std::string>& args) {
  Argv argv(program, args);
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Fd err_r, err_w;
  if (devnull.fd < 0) return Fail(startError(program, SysError("open /dev/null", errno)));
  if (!pipePair(err_r, err_w, O_CLOEXEC)) return Fail(startError(program, SysError("pipe", errno)));

  // Two forks: the middle process exits at once, so the program is nobody's child here and never
  // waits as a zombie for a reap. Only async-signal-safe calls happen after fork.
  // Nothing buffered may be copied into the children (some runtimes flush it in _exit).
  std::fflush(nullptr);
  pid_t mid = ::fork();
  if (mid < 0) return Fail(startError(program, SysError("fork", errno)));
  if (mid == 0) {
    ::setsid();
    pid_t p = ::fork();
    if (p != 0) {
      if (p < 0) {
        int e = errno;
        [[maybe_unused]] auto n = ::write(err_w.fd, &e, sizeof e);
      }
      ::_exit(0);
    }
    ::dup2(devnull.fd, 0);
    ::dup2(devnull.fd, 1);
    ::dup2(devnull.fd, 2);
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
    [[maybe_unused]] auto n = ::write(err_w.fd, &e, sizeof e);
    ::_exit(127);
  }
  err_w.reset();
  int e = 0;
  ssize_t got;
  while ((got = ::read(err_r.fd, &e, sizeof e)) < 0 && errno == EINTR) {
  }
  while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof e)) return Fail(startError(program, ErrnoError(e)));
  return {};
}

Result<void> StartDetachedCommandLine(std::string_view program, std::string_view) {
  return Fail(Error(fmt::format("start {}: a whole command line is not supported on this platform", program)));
}

}  // namespace ostrel::base
