// The CPU time this process has used so far, for the benchmarks.
#pragma once

namespace benchcpu {

// User and system time of every thread of this process, in seconds.
double ProcessCPUSeconds();
// User and system time of the calling thread, in seconds.
double ThreadCPUSeconds();

}  // namespace benchcpu
