#pragma once

#include <sys/types.h>

#include <map>
#include <string>

// Readings of a process and its threads from /proc: CPU time, resident memory, thread count and the
// time spent waiting for a core. Each call reads the files afresh and keeps nothing, so any thread
// may call any of them; a process or thread that has gone reads as zero.
namespace LoadGen {

struct ProcessSample {
  double cpuSeconds = 0;
  long rssKb = 0;
  int threads = 0;
};

// User and system CPU time, resident memory and thread count of the process.
ProcessSample sampleProcess(pid_t pid);

// The time the process's threads have spent runnable but waiting for a core, summed over its
// threads, in seconds (the second field of each thread's schedstat). On a loaded machine this is
// what a server lost to the others.
double runQueueSeconds(pid_t pid);

// CPU seconds and times run (each run after a sleep or a preemption: about one wake-up) of the
// process's live threads, summed by thread name: where a server's time goes. Threads that end
// between two samples are left out of the difference.
struct ThreadNameUse {
  double cpuSeconds = 0;
  double runs = 0;
};

std::map<std::string, ThreadNameUse> useByThreadName(pid_t pid);

// The names that took most CPU between two samples: share of a core, and runs per second in
// thousands.
std::string busiestThreadNames(const std::map<std::string, ThreadNameUse>& before,
                               const std::map<std::string, ThreadNameUse>& after, double elapsed);

// The share of a core that threads of this name used between two readings; -1 when none ran.
double nameShare(const std::map<std::string, ThreadNameUse>& before,
                 const std::map<std::string, ThreadNameUse>& after, const std::string& name,
                 double elapsed);

// The CPU time of one of this process's threads, in seconds.
double threadCpuSeconds(pid_t tid);

// The machine's load average over the last minute.
double loadAverage();

}  // namespace LoadGen
