#pragma once

#include <atomic>
#include <functional>

#include "shared/TaskExecutor.h"

// Makes the next `failures` thread creations of every executor (workers, timer and watchdog
// threads, the logger's writer) fail, as a system out of threads or memory would, for one scope.
// Tests run one at a time, so the process-wide seam is theirs while the scope lasts.
class FailThreadLaunches {
 public:
  explicit FailThreadLaunches(int failures) {
    left().store(failures);
    previous = TaskExecutor::threadLauncher.exchange(&launch);
  }
  FailThreadLaunches(const FailThreadLaunches&) = delete;
  FailThreadLaunches& operator=(const FailThreadLaunches&) = delete;
  ~FailThreadLaunches() { TaskExecutor::threadLauncher.store(previous); }

  // Creations refused so far are counted down from `failures`.
  static int remaining() { return left().load(); }

 private:
  static std::atomic<int>& left() {
    static std::atomic<int> count{0};
    return count;
  }
  static bool launch(ReusableThread& thread, std::function<void()> body) {
    if (left().fetch_sub(1) > 0) return false;
    left().store(0);
    return TaskExecutor::defaultThreadLauncher(thread, std::move(body));
  }

  TaskExecutor::ThreadLauncher previous;
};
