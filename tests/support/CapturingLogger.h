#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shared/ILogger.h"

// CapturingLogger: an ILogger for tests that keeps every line it is given (level, tag and the
// formatted text, cut at 4095 bytes) instead of writing it anywhere. Any thread may log and read
// at once. Level and enabled state work as in ILogger but filter nothing here: every line is
// recorded, the caller's shouldLog() test decides.
class CapturingLogger : public ILogger {
 public:
  struct Line {
    int level;
    std::string tag;
    std::string text;
  };

  // A copy of the lines recorded so far, oldest first.
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return captured;
  }

  // The lines recorded so far, which are forgotten.
  std::vector<Line> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(captured, {});
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    captured.clear();
  }

 private:
  void log(int level, const char* tag, const char* format, va_list args) override
      __attribute__((format(printf, 4, 0))) {
    char text[4096];
    if (vsnprintf(text, sizeof(text), format, args) < 0) text[0] = '\0';
    std::lock_guard<std::mutex> lock(mutex);
    captured.push_back({level, tag != nullptr ? tag : "", text});
  }

  mutable std::mutex mutex;
  std::vector<Line> captured;  // guarded by mutex
};

// Installs a logger (or none) as g_logger for one scope and puts the previous one back, also when
// a failed assertion ends the test early. Install it before starting threads that may log and
// let it end after they have been joined: a call that read g_logger before the swap still logs
// through the logger it read, which must therefore outlive it.
class ScopedGlobalLogger {
 public:
  explicit ScopedGlobalLogger(ILogger* logger) : previous(g_logger.exchange(logger)) {}
  ScopedGlobalLogger(const ScopedGlobalLogger&) = delete;
  ScopedGlobalLogger& operator=(const ScopedGlobalLogger&) = delete;
  ~ScopedGlobalLogger() { g_logger = previous; }

 private:
  ILogger* const previous;
};
