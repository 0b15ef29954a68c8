#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

// ILogger: the process-wide logging interface. Levels are plain ints: 0 fatal, 1 error,
// 2 warning, 3 info, 4 debug. A message of level L is emitted when the logger is enabled and
// its maximum level is at least L, so a maximum level below 0 silences even fatal messages.
//
// Callers log through one macro per level (below), one line per line of meaning:
//
//   VTL_LOGW(kTag, "connection %d closed: %s", fd, reason);
//
// It reads g_logger once, tests that logger's shouldLog(level) before anything is formatted, then
// calls the one-letter operation d/i/w/e/f on the logger it read, so the format stays checked by
// the compiler; f only logs, it never ends the process. A line that outside input can make the
// daemon repeat at will goes through its LogLimiter with VTL_LOGD/I/W/E/F_LIMITED(limiter, tag,
// format, ...). Code that would build something costly only to log it (a dump of many lines) asks
// vtlLogger(level) once first and logs every line through the logger it returned.
//
// Every operation is noexcept: a log call never throws, also from a catch handler or a
// destructor under memory pressure; what an implementation throws is swallowed.
//
// Thread safety: every operation may be called from any thread. The level, the enabled state,
// the syslog flag and the output descriptor are atomics, so reading them never races a setter.
// The logger is owned by whoever created it (the service's start-up code); it must outlive every
// thread that logs through it. Removing it from g_logger does not end a call that has read it
// already: the service therefore never destroys its logger while the process runs on (at exit it
// writes out what is queued and leaves the logger installed).
class ILogger {
 public:
  static constexpr int kFatal = 0;
  static constexpr int kError = 1;
  static constexpr int kWarning = 2;
  static constexpr int kInfo = 3;
  static constexpr int kDebug = 4;

  ILogger() = default;
  ILogger(const ILogger&) = delete;
  ILogger& operator=(const ILogger&) = delete;
  virtual ~ILogger();

  virtual bool shouldLog(int level) const noexcept {
    return isEnabled() && !(getMaxLevel() < level);
  }

  virtual void setMaxLevel(int level) noexcept { maxLevel.store(level, std::memory_order_relaxed); }
  virtual int getMaxLevel() const noexcept { return maxLevel.load(std::memory_order_relaxed); }

  virtual void setSyslogEnabled(bool on) noexcept {
    syslogEnabled.store(on, std::memory_order_relaxed);
  }
  virtual bool isSyslogEnabled() const noexcept {
    return syslogEnabled.load(std::memory_order_relaxed);
  }

  virtual void enable() noexcept { enabled.store(true, std::memory_order_relaxed); }
  virtual void disable() noexcept { enabled.store(false, std::memory_order_relaxed); }
  virtual bool isEnabled() const noexcept { return enabled.load(std::memory_order_relaxed); }

  // Any value but -1 sends lines to that descriptor (framed by 0x02 and 0x03) instead of
  // standard output. The logger does not own the descriptor.
  virtual void setOutputFd(int fd) noexcept { outputFd.store(fd, std::memory_order_relaxed); }
  virtual int getOutputFd() const noexcept { return outputFd.load(std::memory_order_relaxed); }

  // The one-letter operations hand their level and arguments to log().
  void d(const char* tag, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  void i(const char* tag, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  void w(const char* tag, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  void e(const char* tag, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  void f(const char* tag, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));

  // Returns once a log call that another thread is formatting right now has been queued.
  virtual void sync() noexcept {}

 protected:
  // The one operation an implementation provides: every d/i/w/e/f call arrives here with its
  // level, unfiltered (callers have tested shouldLog() already). An exception it lets out is
  // swallowed by the entry point.
  virtual void log(int level, const char* tag, const char* format, va_list args)
      __attribute__((format(printf, 4, 0))) = 0;

  std::atomic<int> maxLevel{kDebug};
  std::atomic<bool> syslogEnabled{false};
  // Text printed right after the tag in every line; owned (array new), null prints nothing.
  char* prefixText = nullptr;
  std::atomic<bool> enabled{true};
  std::atomic<int> outputFd{-1};
};

// The process-wide logger; null before start-up and in tests that do not install one. Atomic, since
// a test or the service may install or remove a logger while other threads log; a log call reads
// it once (vtlLogger) and logs through what it read, never through a second read that could find
// another logger or none.
extern std::atomic<ILogger*> g_logger;

// The installed logger when it lets a line of `level` pass now, else null; g_logger is read once.
inline ILogger* vtlLogger(int level) noexcept {
  ILogger* const logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->shouldLog(level) ? logger : nullptr;
}

#define VTL_LOG_AT(level, op, tag, ...)                 \
  do {                                                  \
    if (ILogger* const vtlLogger_ = vtlLogger(level)) { \
      vtlLogger_->op(tag, __VA_ARGS__);                 \
    }                                                   \
  } while (0)

#define VTL_LOGD(tag, ...) VTL_LOG_AT(ILogger::kDebug, d, tag, __VA_ARGS__)
#define VTL_LOGI(tag, ...) VTL_LOG_AT(ILogger::kInfo, i, tag, __VA_ARGS__)
#define VTL_LOGW(tag, ...) VTL_LOG_AT(ILogger::kWarning, w, tag, __VA_ARGS__)
#define VTL_LOGE(tag, ...) VTL_LOG_AT(ILogger::kError, e, tag, __VA_ARGS__)
#define VTL_LOGF(tag, ...) VTL_LOG_AT(ILogger::kFatal, f, tag, __VA_ARGS__)

// A line that outside input can repeat at will (shared/LogLimiter.h): written only when the
// level lets it pass and then `limiter` does too, with " (N more like this left out)" at its end
// when the limiter refused others since the last one. A level that is off never asks the
// limiter, so it counts nothing as left out. `format` must be a string literal; the caller
// includes shared/LogLimiter.h, which has the limiter and leftOutNote.
#define VTL_LOG_LIMITED_AT(limiter, level, op, tag, format, ...)  \
  do {                                                            \
    uint64_t vtlLeftOut_ = 0;                                     \
    ILogger* const vtlLogger_ = vtlLogger(level);                 \
    if (vtlLogger_ != nullptr && (limiter).allow(&vtlLeftOut_)) { \
      vtlLogger_->op(tag, format "%s" __VA_OPT__(, ) __VA_ARGS__, \
                     leftOutNote(vtlLeftOut_).c_str());           \
    }                                                             \
  } while (0)

#define VTL_LOGD_LIMITED(limiter, tag, ...) \
  VTL_LOG_LIMITED_AT(limiter, ILogger::kDebug, d, tag, __VA_ARGS__)
#define VTL_LOGI_LIMITED(limiter, tag, ...) \
  VTL_LOG_LIMITED_AT(limiter, ILogger::kInfo, i, tag, __VA_ARGS__)
#define VTL_LOGW_LIMITED(limiter, tag, ...) \
  VTL_LOG_LIMITED_AT(limiter, ILogger::kWarning, w, tag, __VA_ARGS__)
#define VTL_LOGE_LIMITED(limiter, tag, ...) \
  VTL_LOG_LIMITED_AT(limiter, ILogger::kError, e, tag, __VA_ARGS__)
#define VTL_LOGF_LIMITED(limiter, tag, ...) \
  VTL_LOG_LIMITED_AT(limiter, ILogger::kFatal, f, tag, __VA_ARGS__)
