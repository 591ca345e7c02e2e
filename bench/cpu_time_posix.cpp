/*
 * Reads the POSIX process and thread CPU-time clocks, adding each timespec's whole seconds to its
 * nanoseconds divided by 1e9.
 */
#include <time.h>

#include "bench/cpu_time.h"

namespace benchcpu {

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace benchcpu
