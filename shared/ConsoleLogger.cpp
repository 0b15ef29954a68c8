#include "shared/ConsoleLogger.h"

#include <errno.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <utility>

#include "shared/Platform.h"
#include "shared/UtilsFiles.h"
#include "shared/UtilsProcess.h"
#include "shared/UtilsText.h"
#include "shared/UtilsTime.h"

namespace {

// Per level, indexed 0 fatal .. 4 debug.
constexpr const char* kLetters[] = {"F", "E", "W", "I", "D"};
constexpr const char* kTaskNames[] = {"f", "e", "w", "i", "d"};
constexpr const char* kColours[] = {"\033[37;1;41m", "\033[31;1m", "\033[33;1m", "\033[32;1m",
                                    "\033[37m"};
constexpr const char* kEmoji[] = {" \xF0\x9F\x92\x94 ", " \xE2\x9D\xA4\xEF\xB8\x8F ",
                                  " \xF0\x9F\x92\x9B ", " \xF0\x9F\x92\x9A ", " \xF0\x9F\x92\x99 "};
constexpr int kSyslogPriorities[] = {LOG_EMERG, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
constexpr const char* kColourReset = "\033[0m";
constexpr const char* kSubmitFailed = "Logger failed to submit the i/o task";
// Pause between two looks at the i/o queue while the destructor drains it, and how long the
// queue may stay as long as it was before the drain gives up (a writer stuck on its output).
constexpr long kDrainPollNs = 10 * 1000 * 1000;
constexpr uint64_t kDrainStallNs = 2000ull * 1000 * 1000;
constexpr size_t kEnvBufferSize = 1024;

bool needsEscape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

int syslogPriority(int level) { return level >= 1 && level <= 4 ? kSyslogPriorities[level] : 0; }

void sleepNs(long ns) {
  timespec ts{0, ns};
  while (nanosleep(&ts, &ts) == -1) {
    if (errno != EINTR) return;
  }
}

}  // namespace

ConsoleLogger::ConsoleLogger(const char* id)
    : appId(id != nullptr ? id : ""),
      lineBuffer(new char[kLineArea + 1]),
      scratch(new char[kLineArea]) {
  maxLevel.store(kInfo);
  lineBuffer[0] = '\0';
  ioExecutor.name = "logger";
  // It must never log through this logger: it is started with the logger mutex held.
  ioExecutor.quiet = true;
  ioExecutor.maxQueueDepth = kIoQueueDepth;

  char value[kEnvBufferSize];
  if (Utils::getEnv("PLOVIK_LOG_USE_COLORS", value, sizeof(value)) && value[0] != '\0') {
    useColors.store(value[0] == 'Y' || value[0] == 'y');
  }
  if (Utils::getEnv("PLOVIK_LOG_USE_EMOJI", value, sizeof(value)) && value[0] != '\0') {
    useEmoji.store(value[0] == 'Y' || value[0] == 'y');
  }
  if (Utils::getEnv("PLOVIK_LOG_LEVEL", value, sizeof(value)) && value[0] != '\0') {
    const int level = Utils::parseInt(value, 0);
    if (static_cast<unsigned>(level) <= static_cast<unsigned>(kDebug)) maxLevel.store(level);
  }
  std::lock_guard<std::mutex> lock(mutex);
  openSyslogLocked();
}

ConsoleLogger::~ConsoleLogger() {
  {
    // From here on submissions report success without queuing: late lines are dropped.
    std::lock_guard<std::mutex> lock(mutex);
    std::lock_guard<std::mutex> queueLock(ioExecutor.queueMutex);
    ioExecutor.accepting = false;
  }
  // Let the writer drain what is queued. Log calls may still take the mutex meanwhile. Bounded:
  // no writer (it never started) ends it at once, a writer that stops making progress after a
  // while.
  size_t shortest = SIZE_MAX;
  uint64_t progressNs = Utils::nowNs();
  while (ioExecutor.running.load()) {
    size_t waiting;
    {
      std::lock_guard<std::mutex> queueLock(ioExecutor.queueMutex);
      waiting = ioExecutor.normalQueue.size() + ioExecutor.lowPriorityQueue.size();
    }
    if (waiting == 0) break;
    const uint64_t nowNs = Utils::nowNs();
    if (waiting < shortest) {
      shortest = waiting;
      progressNs = nowNs;
    } else if (nowNs - progressNs >= kDrainStallNs) {
      break;
    }
    sleepNs(kDrainPollNs);
  }
  std::lock_guard<std::mutex> lock(mutex);
  lineBuffer.reset();
  scratch.reset();
  // The task in hand finishes first (i/o tasks never take the logger mutex), so that no line is
  // sent to syslog after its connection has been closed.
  ioExecutor.stop();
  if (syslogOpened) {
    closelog();
    syslogOpened = false;
  }
}

void ConsoleLogger::enable() noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  enabled.store(true);
}

void ConsoleLogger::disable() noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  enabled.store(false);
  // Lines still queued are discarded with the queue; the next line after enable() restarts it.
  ioExecutor.stop();
}

void ConsoleLogger::sync() noexcept { std::lock_guard<std::mutex> lock(mutex); }

void ConsoleLogger::setOutputHook(OutputHook hook) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  outputHook = hook;
}

void ConsoleLogger::openSyslogLocked() noexcept {
  if (syslogOpened) return;
  openlog(appId.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
  syslogOpened = true;
}

void ConsoleLogger::openSyslog() noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  openSyslogLocked();
}

void ConsoleLogger::closeSyslog() noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  if (!syslogOpened) return;
  closelog();
  syslogOpened = false;
}

void ConsoleLogger::syslogLine(int level, const char* line) noexcept {
  syslog(syslogPriority(level), "%s", line != nullptr ? line : "");
}

void ConsoleLogger::writeLine(int level, const char* colour, const char* emoji,
                              const char* line) noexcept {
  (void)level;
  if (line == nullptr) line = "";
  // Fields, not virtual getters: the writer may run while the destructor drains the queue.
  const int fd = outputFd.load(std::memory_order_relaxed);
  if (fd != -1) {
    // One gathered write keeps a frame whole on a pipe even when the calling thread writes the
    // submit-failure notice while the writer thread is busy.
    char stx = 0x02;
    char etx = 0x03;
    iovec parts[3] = {{&stx, 1}, {const_cast<char*>(line), std::strlen(line)}, {&etx, 1}};
    const ssize_t total = static_cast<ssize_t>(parts[1].iov_len + 2);
    if (writev(fd, parts, 3) != total) return;
    fsync(fd);
    return;
  }
  flockfile(stdout);
  if (useColors.load(std::memory_order_relaxed)) {
    fputs(colour != nullptr ? colour : "", stdout);
    fputs(line, stdout);
    fputs(kColourReset, stdout);
  } else if (useEmoji.load(std::memory_order_relaxed)) {
    fputs(emoji != nullptr ? emoji : "", stdout);
    fputs(line, stdout);
  } else {
    fputs(line, stdout);
  }
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
}

void ConsoleLogger::log(int level, const char* tag, const char* format, va_list args) noexcept {
  if (!shouldLog(level)) return;
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return;
  }
  // Checked again under the mutex: disable() and the destructor change these while holding it.
  if (!enabled.load() || lineBuffer == nullptr) return;
  char* line = lineBuffer.get();

  timeval now{};
  gettimeofday(&now, nullptr);
  long ms = lrint(static_cast<double>(now.tv_usec) / 1000.0);
  time_t seconds = now.tv_sec;
  if (ms >= 1000) {
    ms = 0;
    ++seconds;
  }
  tm local{};
  localtime_r(&seconds, &local);
  // Thread names are at most 15 characters on Linux.
  char threadName[64];
  getThreadName(threadName, sizeof(threadName));
  const int prefix =
      snprintf(line, kLineArea, "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08lx-%16s] %s/%s%s: ",
               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec, static_cast<int>(ms), Utils::getProcessId(),
               static_cast<unsigned long>(pthread_self()), threadName, kLetters[level],
               tag != nullptr ? tag : "", prefixText != nullptr ? prefixText : "");
  if (prefix < 0) return;

  size_t length;
  const size_t maxLength = kLineArea - 1;
  if (static_cast<size_t>(prefix) >= maxLength) {
    // The prefix alone fills the line: it is kept, cut, and the message is left out.
    length = maxLength;
  } else {
    const size_t start = static_cast<size_t>(prefix);
    int written = vsnprintf(line + start, kLineArea - start, format, args);
    if (written < 0) written = 0;
    const size_t end = std::min(start + static_cast<size_t>(written), maxLength);
    size_t firstEscape = start;
    while (firstEscape < end && !needsEscape(static_cast<unsigned char>(line[firstEscape]))) {
      ++firstEscape;
    }
    length = end;
    if (firstEscape < end) {
      // Rewrite the tail with its control bytes as "\xHH"; an escape that would not fit whole
      // ends the line.
      const size_t tail = end - firstEscape;
      std::memcpy(scratch.get(), line + firstEscape, tail);
      size_t out = firstEscape;
      for (size_t k = 0; k < tail; ++k) {
        const unsigned char c = static_cast<unsigned char>(scratch[k]);
        if (needsEscape(c)) {
          if (out + 4 > maxLength) break;
          static constexpr char kHex[] = "0123456789ABCDEF";
          line[out++] = '\\';
          line[out++] = 'x';
          line[out++] = kHex[c >> 4];
          line[out++] = kHex[c & 0x0F];
        } else {
          if (out + 1 > maxLength) break;
          line[out++] = static_cast<char>(c);
        }
      }
      length = out;
    }
  }
  line[length] = '\0';

  if (outputHook != nullptr) {
    outputHook(level, tag, line);
    return;
  }

  switch (queueLineLocked(level, line, length)) {
    case Queued::kYes:
      break;
    case Queued::kQueueFull:
      writeLine(kError, kColours[kError], kEmoji[kError], kSubmitFailed);
      break;
    case Queued::kNoWriter:
      // No writer, or no memory for the copy: the line goes out now, on this thread, whole.
      writeLine(level, kColours[level], kEmoji[level], line);
      break;
  }
}

ConsoleLogger::Queued ConsoleLogger::queueLineLocked(int level, const char* line,
                                                     size_t length) noexcept {
  try {
    // Started on first use, after disable(), and again on every line while it cannot be started;
    // the constructor has named and bounded it.
    if (!ioExecutor.running.load() && !ioExecutor.start(0)) return Queued::kNoWriter;
    std::string copy(line, length);
    const bool queued = ioExecutor.submit(
        kTaskNames[level],
        [this, level, text = std::move(copy)] {
          // Never throws: an exception here would make the executor log through this logger.
          try {
            writeLine(level, kColours[level], kEmoji[level], text.c_str());
            if (syslogEnabled.load(std::memory_order_relaxed))
              syslog(kSyslogPriorities[level], "%s", text.c_str());
          } catch (...) {
          }
        },
        TaskExecutor::FLAG_BOUNDED, 0, -1);
    if (queued) return Queued::kYes;
    // Refused while it runs: the bounded queue is full.
    return ioExecutor.running.load() ? Queued::kQueueFull : Queued::kNoWriter;
  } catch (...) {
    return Queued::kNoWriter;
  }
}
