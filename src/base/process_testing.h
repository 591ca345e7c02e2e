// Test support for process_test.cpp: the test binary re-runs itself as the child program. These
// are the few things that differ by platform (process_posix_test.cpp, process_windows_test.cpp).
#pragma once

#include <string>
#include <vector>

namespace ostrel::base::proctest {

// This test binary's own path and this process's arguments (argv[0] first).
std::string SelfPath();
std::vector<std::string> OwnArgs();
long OwnPid();
// Standard output and error written byte for byte (no line-ending translation).
void RawStdio();
// Starts the test binary with args, sharing this process's standard output and error; returns the
// new process's id, or -1.
long SpawnInheriting(const std::vector<std::string>& args);
// True while the process is still running.
bool Alive(long pid);
// Ends a process the runner leaves behind on this platform (nothing to do on the host, where the
// runner ends the whole process group).
void EndStray(long pid);

}  // namespace ostrel::base::proctest
