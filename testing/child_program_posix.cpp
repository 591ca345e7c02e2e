/*
 * Copies an executable to a chosen path, spawns it with posix_spawn and keeps its identifier, so
 * that the destructor can kill and reap it unless EndedBy already reaped it. Running compares
 * /proc/<pid>/exe with the copy's path, so it turns true only after the exec. WaitRunning and
 * EndedBy poll every 10 ms until a steady-clock deadline.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "testing/child_program.h"

extern char** environ;

namespace ostrel::testing {

namespace fs = std::filesystem;

ChildProgram::ChildProgram(const fs::path& dir, const std::string& name, const fs::path& from) : path_(dir / name) {
  fs::copy_file(from, path_);
  // owner_all gives the owner read, write and execute, which posix_spawn needs to run the copy.
  fs::permissions(path_, fs::perms::owner_all);
}

ChildProgram::~ChildProgram() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

pid_t ChildProgram::Start(const std::vector<std::string>& args) {
  std::vector<std::string> all{path_.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Cleared on each start so that the destructor kills and reaps the newly spawned child.
  reaped_ = false;
  if (::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  return pid_;
}

int ChildProgram::EndedBy(std::chrono::milliseconds max) {
  auto end = std::chrono::steady_clock::now() + max;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. A successful reap sets reaped_, so the
    // destructor no longer signals this identifier.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProgram::Running() const {
  std::error_code ec;
  // A failed read, such as an ended process, sets ec and yields an empty path that does not match
  // path_.
  return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == path_;
}

bool ChildProgram::WaitRunning(std::chrono::milliseconds max) const {
  auto end = std::chrono::steady_clock::now() + max;
  while (!Running()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ostrel::testing
