// CPU clocks of the benchmark programs. On a machine shared with other work the CPU time of
// the measured thread or process says more than the wall clock, which includes the time
// spent waiting for a core.
#pragma once

#include <time.h>

namespace kestrune::bench {

inline double cpu_seconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Every thread of the process (multi-threaded training and prediction).
inline double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// The calling thread only (page-fault work included).
inline double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace kestrune::bench
