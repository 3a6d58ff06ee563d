/*
 * Walks this process's task directory and reads each thread's name and CPU time from two files
 * there.
 */
#include "thread_cpu.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

std::map<int, ThreadCpu> thread_cpu_times() {
  std::map<int, ThreadCpu> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    const int tid = atoi(e->d_name);
    // atoi gives 0 for "." and "..", which are skipped here.
    if (tid <= 0) continue;
    char path[64];
    ThreadCpu t{"", 0};
    snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
    if (FILE* f = fopen(path, "r")) {
      char name[64] = {0};
      if (fgets(name, sizeof name, f) != nullptr) {
        t.name = name;
        if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
      }
      fclose(f);
    }
    snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    // A thread that exits during the walk can fail either open; it stays in the map with an empty
    // name or 0 ns.
    if (FILE* f = fopen(path, "r")) {
      long long ns = 0;
      if (fscanf(f, "%lld", &ns) == 1) t.ns = ns;
      fclose(f);
    }
    out[tid] = t;
  }
  closedir(dir);
  return out;
}

