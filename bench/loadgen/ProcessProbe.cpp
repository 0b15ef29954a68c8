/*
 * Reads a process's or its threads' /proc files afresh on each call and derives CPU seconds,
 * resident memory, thread count, run-queue wait and CPU use per thread name. The stat-file parser
 * is shared by the whole-process and single-thread readers. Per-name snapshots from
 * useByThreadName are taken twice by the caller, and busiestThreadNames and nameShare difference
 * the two over the elapsed time.
 */
#include "ProcessProbe.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

namespace LoadGen {
namespace {

// User and system CPU time from a /proc stat file, in seconds.
double statCpuSeconds(const std::string& path) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces or ')', so the last ')' is what ends it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " makes the state values[0], so field n is values[n-3]: utime (14) is values[11]
  // and stime (15) values[12], which is why fewer than 13 values reads as zero.
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string v; fields >> v;) values.push_back(v);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  if (values.size() <= 12) return 0;
  // Stat times are in clock ticks: 250 + 150 ticks at 100 per second give 4 s.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(values[11]) + std::stod(values[12])) / ticks;
}

}  // namespace

ProcessSample sampleProcess(pid_t pid) {
  ProcessSample sample;
  const std::string base = "/proc/" + std::to_string(pid);
  sample.cpuSeconds = statCpuSeconds(base + "/stat");
  {
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      // rfind at position 0 is a prefix test; atol skips the spaces after the label and stops at "
      // kB".
      if (line.rfind("VmRSS:", 0) == 0) sample.rssKb = std::atol(line.c_str() + 6);
      if (line.rfind("Threads:", 0) == 0) sample.threads = std::atoi(line.c_str() + 8);
    }
  }
  return sample;
}

double runQueueSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return 0;
  double total = 0;
  while (const dirent* entry = readdir(directory)) {
    // Skips "." and "..".
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    uint64_t running = 0;
    uint64_t waiting = 0;
    // A thread that ended after readdir fails the read and adds nothing; waiting is in ns.
    if (schedstat >> running >> waiting) total += static_cast<double>(waiting) / 1e9;
  }
  closedir(directory);
  return total;
}

std::map<std::string, ThreadNameUse> useByThreadName(pid_t pid) {
  std::map<std::string, ThreadNameUse> byName;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return byName;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = tasks + "/" + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    // The time on a core in ns and the number of runs (schedstat's first and third fields): the
    // stat file's ticks, truncated per thread, lose most of what a thousand nearly idle threads
    // spend.
    std::ifstream schedstat(base + "/schedstat");
    uint64_t running = 0;
    uint64_t waiting = 0;
    uint64_t runs = 0;
    if (schedstat >> running >> waiting >> runs) {
      // Threads sharing a name add into one entry, which operator[] creates at zero.
      byName[name].cpuSeconds += static_cast<double>(running) / 1e9;
      byName[name].runs += static_cast<double>(runs);
    }
  }
  closedir(directory);
  return byName;
}

std::string busiestThreadNames(const std::map<std::string, ThreadNameUse>& before,
                               const std::map<std::string, ThreadNameUse>& after, double elapsed) {
  std::vector<std::pair<double, std::string>> used;
  std::map<std::string, double> runs;
  for (const auto& [name, use] : after) {
    const auto earlier = before.find(name);
    const bool seen = earlier != before.end();
    // A name missing from the first snapshot counts its whole time.
    const double spent = use.cpuSeconds - (seen ? earlier->second.cpuSeconds : 0.0);
    runs[name] = use.runs - (seen ? earlier->second.runs : 0.0);
    if (spent > 0) used.emplace_back(spent, name);
  }
  // Reverse iterators sort by time spent, largest first.
  std::sort(used.rbegin(), used.rend());
  std::string text;
  // At most eight names: 0.5 s over 2 s elapsed prints 25.0 %, and 40000 runs prints 20.0 k/s.
  for (size_t k = 0; k < used.size() && k < 8; ++k) {
    char part[128];
    std::snprintf(part, sizeof part, "%s%s %.1f %% (%.1f k/s)", k == 0 ? "" : ", ",
                  used[k].second.c_str(), used[k].first / elapsed * 100.0,
                  runs[used[k].second] / elapsed / 1000.0);
    text += part;
  }
  return text;
}

double nameShare(const std::map<std::string, ThreadNameUse>& before,
                 const std::map<std::string, ThreadNameUse>& after, const std::string& name,
                 double elapsed) {
  const auto now = after.find(name);
  // The name is not among the live threads of the second reading.
  if (now == after.end()) return -1;
  const auto earlier = before.find(name);
  const double spent =
      now->second.cpuSeconds - (earlier == before.end() ? 0.0 : earlier->second.cpuSeconds);
  return spent / elapsed;
}

double threadCpuSeconds(pid_t tid) {
  // Only threads of this process, by their task id; 0 or less reads as zero.
  return tid > 0 ? statCpuSeconds("/proc/self/task/" + std::to_string(tid) + "/stat") : 0;
}

double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double one = 0;
  // The first number of the file is the one-minute average; a failed read leaves 0.
  file >> one;
  return one;
}

}  // namespace LoadGen
