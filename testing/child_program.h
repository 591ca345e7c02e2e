// A real program for the process watcher to find: a copy of an executable (by default /bin/sleep)
// under a name and in a folder of the test's choosing, started by the test, and killed and reaped
// at the end if it still runs. The host's only; nothing here matches programs of the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::testing {

class ChildProgram {
 public:
  ChildProgram(const std::filesystem::path& dir, const std::string& name,
               const std::filesystem::path& from = "/bin/sleep");
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Starts the copy with args (a minute's sleep by default); its process identifier, -1 when it
  // could not be started.
  pid_t Start(const std::vector<std::string>& args = {"60"});
  // The signal that ended it within max; 0 while it still runs, -1 when it exited on its own.
  int EndedBy(std::chrono::milliseconds max);
  // True once the copy (not this test program before the exec) runs in the child.
  bool Running() const;
  // Waits up to max for Running.
  bool WaitRunning(std::chrono::milliseconds max = std::chrono::seconds(5)) const;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace ostrel::testing
