/*
 * Provides the host side of the test helpers: the binary's path and arguments come from /proc,
 * copies of it start through posix_spawn, and liveness is probed with signal 0.
 */
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/process_testing.h"

extern char** environ;

namespace ostrel::base::proctest {

std::string SelfPath() {
  char buf[4096];
  // readlink adds no terminator, so the returned length n sizes the string; a failure yields an
  // empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> OwnArgs() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  // Each argument in cmdline ends with a NUL, so splitting on NUL recovers argv.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

long OwnPid() { return ::getpid(); }

void RawStdio() {}

long SpawnInheriting(const std::vector<std::string>& args) {
  std::vector<std::string> items{SelfPath()};
  items.insert(items.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : items) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// EPERM still counts as alive: the process exists but cannot be signalled.
bool Alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

void EndStray(long) {}

}  // namespace ostrel::base::proctest
