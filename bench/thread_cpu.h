// CPU time of every thread of this process, from /proc/self/task.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

struct ThreadCpu {
  std::string name;  // the thread's comm name
  int64_t ns;        // time on a CPU (schedstat)
};

// By thread id.
std::map<int, ThreadCpu> thread_cpu_times();
