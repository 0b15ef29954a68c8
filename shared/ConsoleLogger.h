#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"

// ConsoleLogger: the logger of the process. A log call formats the whole line on the calling
// thread, under `mutex`, into one preallocated line buffer, copies it and queues the copy on the
// logger's own single-worker executor "logger", which writes it to standard output (coloured by
// level or marked with an emoji), or to an output descriptor framed by the bytes 0x02 and 0x03,
// and optionally mirrors it to syslog. Callers never block on output; lines come out in the order
// in which the log calls took the mutex. Control bytes of the message part (other than tab) are
// escaped as "\xHH", so text from outside cannot forge a line or break the framing.
//
// Line: "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08lx-%16s] %s/%s%s: " and the message, at most
// 32767 characters, no newline.
//
// Never throws, never spins: every entry point is noexcept. When the writer thread cannot be
// started, or a line cannot be queued for want of memory, the line is written at once on the
// calling thread, whole, and the next line tries to start the writer again. The destructor's
// drain ends when the queue is empty, when no writer exists, or when the writer has made no
// progress for a while.
//
// Threads: any thread may log. The output hook and the "Logger failed to submit the i/o task"
// notice run on the calling thread with `mutex` held: a hook must not log through this logger.
// Lock order: logger mutex, then the logger executor's queue mutex. The owner destroys the logger
// only when no other thread logs any more; lines logged during destruction are dropped.
class ConsoleLogger : public ILogger {
 public:
  using OutputHook = void (*)(int level, const char* tag, const char* line);

  static constexpr size_t kLineArea = 32768;
  static constexpr uint64_t kIoQueueDepth = 8192;

  explicit ConsoleLogger(const char* appId);
  ~ConsoleLogger() override;

  void enable() noexcept override;
  void disable() noexcept override;

  // Returns once a log call that another thread is formatting has been queued.
  void sync() noexcept override;

  void setUseColors(bool on) noexcept { useColors.store(on, std::memory_order_relaxed); }
  bool getUseColors() const noexcept { return useColors.load(std::memory_order_relaxed); }
  void setUseEmoji(bool on) noexcept { useEmoji.store(on, std::memory_order_relaxed); }
  bool getUseEmoji() const noexcept { return useEmoji.load(std::memory_order_relaxed); }

  // A hook receives every line (prefix included) instead of all other output; null removes it.
  void setOutputHook(OutputHook hook) noexcept;

  void openSyslog() noexcept;
  void closeSyslog() noexcept;
  // Sends one line to syslog with the priority of `level` (0 for levels outside 1-4).
  void syslogLine(int level, const char* line) noexcept;

  // Writes one line at once: to the output descriptor framed by 0x02 and 0x03, or to standard
  // output with the colour sequence (or the emoji) and a newline.
  void writeLine(int level, const char* colour, const char* emoji, const char* line) noexcept;

 protected:
  // The executor that writes the lines; exposed to derived classes (tests) only.
  TaskExecutor ioExecutor;

 private:
  void log(int level, const char* tag, const char* format, va_list args) noexcept override
      __attribute__((format(printf, 4, 0)));
  void openSyslogLocked() noexcept;
  enum class Queued { kYes, kQueueFull, kNoWriter };
  // Under mutex: hands a copy of the line to the writer, starting it when it does not run.
  Queued queueLineLocked(int level, const char* line, size_t length) noexcept;

  OutputHook outputHook = nullptr;  // guarded by mutex
  std::string appId;
  std::atomic<bool> useColors{true};
  std::atomic<bool> useEmoji{false};
  std::mutex mutex;
  // Guarded by mutex; null once destruction has begun.
  std::unique_ptr<char[]> lineBuffer;
  // Holds a formatted message while its control bytes are escaped; guarded by mutex.
  std::unique_ptr<char[]> scratch;
  bool syslogOpened = false;  // guarded by mutex
};
