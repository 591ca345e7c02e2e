/*
 * Sums Win32 kernel and user FILETIMEs for the process or calling thread into seconds, returning 0
 * when the call fails.
 */
#include "base/win.h"
#include "bench/cpu_time.h"

namespace benchcpu {

namespace {
double seconds(const FILETIME& kernel, const FILETIME& user) {
  // Joins the 32-bit halves into one 64-bit count of 100 ns ticks, so 15,000,000 ticks become 1.5
  // s.
  auto ticks = [](const FILETIME& f) { return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
}
}  // namespace

double ProcessCPUSeconds() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return seconds(kernel, user);
}

double ThreadCPUSeconds() {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  return seconds(kernel, user);
}

}  // namespace benchcpu
