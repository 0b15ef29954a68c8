#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

// The name a thread parked for reuse bears (shared/ReusableThreads.h): idle, it ends on its own.
inline constexpr const char* kParkedThreadName = "vtlParked";

// Threads of process `pid` whose kernel name `counts`, in one scan of /proc/<pid>/task (a thread
// that ends during the scan has no name left to read and is not counted); -1 when the tasks
// cannot be read.
inline int countThreadsOf(pid_t pid, const std::function<bool(const std::string& name)>& counts) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return -1;
  int count = 0;
  for (const auto& task : tasks) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && counts(name)) ++count;
  }
  return count;
}

// Threads of process `pid` that work now: all but the parked ones.
inline int workingThreadsOf(pid_t pid) {
  return countThreadsOf(pid, [](const std::string& name) { return name != kParkedThreadName; });
}
