#include "shared/ConsoleLogger.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
// Pause between two looks at the i/o queue while the destructor drains it.
constexpr long kDrainPollNs = 10 * 1000 * 1000;
// Longest single wait of the writer for its output, so that it sees `letGo` in time.
constexpr int kOutputPollMs = 50;
constexpr uint64_t kNsPerMs = 1000 * 1000;
constexpr size_t kEnvBufferSize = 1024;

bool needsEscape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

int syslogPriority(int level) { return level >= 1 && level <= 4 ? kSyslogPriorities[level] : 0; }

void sleepNs(long ns) {
  timespec ts{0, ns};
  while (nanosleep(&ts, &ts) == -1) {
    if (errno != EINTR) return;
  }
}

// Writes `size` bytes to `fd` without ever blocking inside a system call for the output's sake:
// sockets are sent to with MSG_DONTWAIT, pipes and terminals are written in pieces of at most
// PIPE_BUF bytes only once poll() reports room (a pipe with a free slot takes such a piece without
// waiting), other files are written whole. While the output takes nothing, it waits in poll():
// until `startBy` (ns on the steady clock, 0: no limit) before the first byte, until `finishBy`
// after it, and never once `letGo` is set. True when every byte was written.
bool writeWithoutBlocking(int fd, const char* data, size_t size, const std::atomic<bool>& letGo,
                          uint64_t startBy, uint64_t finishBy) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  const bool socket = S_ISSOCK(info.st_mode);
  const bool whole = S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
  size_t done = 0;
  while (done < size) {
    bool ready = whole;
    if (!ready) {
      pollfd waitFor{fd, POLLOUT, 0};
      const int polled = poll(&waitFor, 1, 0);
      ready = polled > 0;
      if (polled < 0 && errno != EINTR) return false;
    }
    if (ready) {
      const size_t piece = whole || socket ? size - done : std::min<size_t>(size - done, PIPE_BUF);
      const ssize_t n = socket ? send(fd, data + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : write(fd, data + done, piece);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      // Reported ready, yet it took nothing (someone else filled it first): do not spin on it.
      if (errno != EINTR) sleepNs(kNsPerMs);
    }
    // The output takes nothing now: wait for room, within the limit that applies.
    if (letGo.load()) return false;
    const uint64_t limit = done == 0 ? startBy : finishBy;
    int waitMs = kOutputPollMs;
    if (limit != 0) {
      const uint64_t now = Utils::nowNs();
      if (now >= limit) return false;
      waitMs = static_cast<int>(
          std::min<uint64_t>(kOutputPollMs, (limit - now + kNsPerMs - 1) / kNsPerMs));
    }
    pollfd waitFor{fd, POLLOUT, 0};
    if (poll(&waitFor, 1, waitMs) < 0 && errno != EINTR) return false;
  }
  return true;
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
  // Let the writer drain what is queued while it makes progress, within a bound. Log calls may
  // still take the mutex meanwhile. No writer (it never started) ends it at once.
  const uint64_t startNs = Utils::nowNs();
  size_t shortest = SIZE_MAX;
  uint64_t progressNs = startNs;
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
    }
    if (nowNs - progressNs >= kDrainStallMs * kNsPerMs ||
        nowNs - startNs >= kDrainLimitMs * kNsPerMs) {
      break;
    }
    sleepNs(kDrainPollNs);
  }
  std::lock_guard<std::mutex> lock(mutex);
  lineBuffer.reset();
  scratch.reset();
  // The writer lets go of a line the output does not take and finishes its task (i/o tasks never
  // take the logger mutex), so the stop returns; no line is sent to syslog after its connection
  // has been closed.
  letGo.store(true);
  ioExecutor.stop();
  {
    // Lines dropped that no line written since has reported: told if the output takes it now.
    std::lock_guard<std::mutex> output(outputMutex);
    reportDroppedLocked(Wait::kNotNow);
  }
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
  // Lines still queued are discarded with the queue, and a line the output does not take is let
  // go, so that the stop returns; the next line after enable() restarts the writer.
  letGo.store(true);
  ioExecutor.stop();
  letGo.store(false);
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

bool ConsoleLogger::emitLocked(int level, const char* colour, const char* emoji, const char* line,
                               size_t length, Wait wait) noexcept {
  (void)level;
  try {
    // Fields, not virtual getters: the writer may run while the destructor drains the queue.
    const int descriptor = outputFd.load(std::memory_order_relaxed);
    record.clear();
    if (descriptor != -1) {
      record.push_back('\x02');
      record.append(line, length);
      record.push_back('\x03');
    } else {
      if (useColors.load(std::memory_order_relaxed)) {
        record.append(colour != nullptr ? colour : "");
        record.append(line, length);
        record.append(kColourReset);
      } else if (useEmoji.load(std::memory_order_relaxed)) {
        record.append(emoji != nullptr ? emoji : "");
        record.append(line, length);
      } else {
        record.append(line, length);
      }
      record.push_back('\n');
    }
    const int fd = descriptor != -1 ? descriptor : STDOUT_FILENO;
    // kNotNow: a start limit already past (only what the output takes at once), and a short one
    // to finish a line once begun. kUntilWritten: no limits (0).
    const uint64_t startBy = wait == Wait::kNotNow ? 1 : 0;
    const uint64_t finishBy =
        wait == Wait::kNotNow ? Utils::nowNs() + kFallbackFinishMs * kNsPerMs : 0;
    if (!writeWithoutBlocking(fd, record.data(), record.size(), letGo, startBy, finishBy)) {
      return false;
    }
    if (descriptor != -1) fsync(descriptor);
    return true;
  } catch (...) {
    return false;  // no memory for the record
  }
}

void ConsoleLogger::reportDroppedLocked(Wait wait) noexcept {
  const uint64_t count = dropped.exchange(0);
  if (count == 0) return;
  char notice[128];
  const int length =
      snprintf(notice, sizeof(notice), "%s: %" PRIu64 " lines dropped", kSubmitFailed, count);
  if (length <= 0 || !emitLocked(kError, kColours[kError], kEmoji[kError], notice,
                                 static_cast<size_t>(length), wait)) {
    dropped.fetch_add(count);  // reported with a later line
  }
}

void ConsoleLogger::writeQueuedLine(int level, const std::string& text) noexcept {
  try {
    std::lock_guard<std::mutex> output(outputMutex);
    // Lines dropped while this one waited are reported ahead of it, those dropped while it was
    // being written right after it: the report follows the output as soon as it moves again.
    reportDroppedLocked(Wait::kUntilWritten);
    emitLocked(level, kColours[level], kEmoji[level], text.data(), text.size(),
               Wait::kUntilWritten);
    reportDroppedLocked(Wait::kUntilWritten);
  } catch (...) {
    // A mutex that cannot be locked: the line is lost.
  }
  if (syslogEnabled.load(std::memory_order_relaxed)) {
    syslog(kSyslogPriorities[level], "%s", text.c_str());
  }
}

bool ConsoleLogger::writeLine(int level, const char* colour, const char* emoji,
                              const char* line) noexcept {
  if (line == nullptr) line = "";
  try {
    std::lock_guard<std::mutex> output(outputMutex);
    return emitLocked(level, colour, emoji, line, std::strlen(line), Wait::kUntilWritten);
  } catch (...) {
    return false;
  }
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
      // The output does not keep up: the line is lost, and counted for the writer to report.
      dropped.fetch_add(1);
      break;
    case Queued::kNoWriter: {
      // No writer, or no memory for the copy: the line goes out now, on this thread, whole, if
      // the output takes it at once and no writer is writing; otherwise it is counted.
      std::unique_lock<std::mutex> output(outputMutex, std::try_to_lock);
      if (!output.owns_lock() ||
          !emitLocked(level, kColours[level], kEmoji[level], line, length, Wait::kNotNow)) {
        dropped.fetch_add(1);
        break;
      }
      reportDroppedLocked(Wait::kNotNow);
      break;
    }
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
        // Never throws: an exception here would make the executor log through this logger.
        [this, level, text = std::move(copy)] { writeQueuedLine(level, text); },
        TaskExecutor::FLAG_BOUNDED, 0, -1);
    if (queued) return Queued::kYes;
    // Refused while it runs: the bounded queue is full.
    return ioExecutor.running.load() ? Queued::kQueueFull : Queued::kNoWriter;
  } catch (...) {
    return Queued::kNoWriter;
  }
}
