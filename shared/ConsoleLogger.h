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
// and optionally mirrors it to syslog. Lines come out in the order in which the log calls took
// the mutex. Control bytes of the message part (other than tab) are escaped as "\xHH", so text
// from outside cannot forge a line or break the framing.
//
// Line: "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08lx-%16s] %s/%s%s: " and the message, at most
// 32767 characters, no newline.
//
// A log call never blocks on the output and never throws. When kIoQueueDepth lines wait (the
// output is slow or nobody reads it), a further line is dropped and counted; the writer reports
// the count, in the error style and without a prefix, as "Logger failed to submit the i/o task:
// N lines dropped" as soon as it has written a line again, ahead of the lines still waiting. The
// writer itself waits for the output with poll(), never inside a write: a socket is written with
// MSG_DONTWAIT, a pipe or terminal in pieces of at most PIPE_BUF bytes once poll() reports room
// (a regular file is written whole). So it can always be told to let go of a line (disable(),
// destruction), and it is joined, never left behind. When the writer thread cannot be started, a
// line is written at once on the calling thread, but only if the output takes it now (a line
// begun is given at most kFallbackFinishMs to finish); otherwise it is dropped and counted, and
// the next line tries to start the writer again.
//
// Destruction is bounded whatever the output does: the queue is drained while it shrinks, for at
// most kDrainLimitMs and until it has not shrunk for kDrainStallMs; then the writer lets go of the
// line in hand (which may end cut on a stalled output), the lines still queued are dropped, and a
// count not yet reported is written if the output takes it at once.
//
// Threads: any thread may log. The output hook runs on the calling thread with `mutex` held: a
// hook must not log through this logger. Lock order: logger mutex, then the logger executor's
// queue mutex, or logger mutex, then the output mutex (taken by the calling thread only with
// try_lock, so a call never waits for the writer). The owner destroys the logger only when no
// other thread logs any more; lines logged during destruction are dropped.
class ConsoleLogger : public ILogger {
 public:
  using OutputHook = void (*)(int level, const char* tag, const char* line);

  static constexpr size_t kLineArea = 32768;
  static constexpr uint64_t kIoQueueDepth = 8192;
  static constexpr int kDrainLimitMs = 2000;
  static constexpr int kDrainStallMs = 500;
  static constexpr int kFallbackFinishMs = 50;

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

  // Writes one line now, on the calling thread: to the output descriptor framed by 0x02 and 0x03,
  // or to standard output with the colour sequence (or the emoji) and a newline. Waits for the
  // output (and for the writer's line in hand) until the line is written or the logger lets go of
  // its output (disable(), destruction); false when the line was not written whole.
  bool writeLine(int level, const char* colour, const char* emoji, const char* line) noexcept;

  // Lines dropped since the last report of them (not counting the report about to be written).
  uint64_t droppedLines() const noexcept { return dropped.load(std::memory_order_relaxed); }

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

  // How long a write may wait for the output: the writer waits until the line is written or
  // `letGo` is set; a calling thread without a writer only writes what the output takes now.
  enum class Wait { kUntilWritten, kNotNow };
  // Under outputMutex: writes one line in the level's style; true when it was written whole.
  bool emitLocked(int level, const char* colour, const char* emoji, const char* line, size_t length,
                  Wait wait) noexcept;
  // Under outputMutex: writes the count of dropped lines, if any, and takes it back on failure.
  void reportDroppedLocked(Wait wait) noexcept;
  // The writer's i/o task for one queued line.
  void writeQueuedLine(int level, const std::string& text) noexcept;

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

  // Serialises everything written to the output, so that lines never interleave; `record` is the
  // bytes of the line being written.
  std::mutex outputMutex;
  std::string record;  // guarded by outputMutex
  // Set (under mutex) while disable() or the destructor stops the writer: a write waiting for the
  // output gives up its line.
  std::atomic<bool> letGo{false};
  // Lines dropped and not reported yet.
  std::atomic<uint64_t> dropped{0};
};
