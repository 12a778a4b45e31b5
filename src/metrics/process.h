// The process's own resource use, read from the kernel's /proc files, for the metrics
// every process exposes: resident memory and CPU time. Linux only.
//
// Thread-safe: reads files and keeps nothing.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace metrics {

struct ProcessReading {
  int64_t ResidentBytes = 0;
  double CPUSeconds = 0;  // user and system time together
};

// Reads `proc_dir`'s "statm" (resident pages) and "stat" (user and system clock
// ticks); `proc_dir` is "/proc/self" for this process. `page_size` and
// `ticks_per_second` are the system's unless given (tests give them).
core::Result<ProcessReading> ReadProcess(const std::string& proc_dir = "/proc/self",
                                         int64_t page_size = 0, int64_t ticks_per_second = 0);

}  // namespace metrics
