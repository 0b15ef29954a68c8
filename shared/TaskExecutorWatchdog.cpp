// TaskExecutor's watchdog: the thread that checks that the worker still picks up work, its
// settings and the hang report. The queues, the worker and the dumps are in TaskExecutor.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/TaskExecutor.h"

std::atomic<TaskExecutor::TracerProbe> TaskExecutor::tracerAttached{&TaskExecutor::readTracerPid};

namespace {

// The watchdog: smallest detection time, its poll step while a heartbeat is awaited, how far a
// step may overrun before the process is taken to have been frozen, and the pause after a report.
constexpr int32_t kMinHangDetectionMs = 2000;
constexpr int64_t kWatchdogPollMs = 100;
constexpr int64_t kFrozenStepMs = 1000;
constexpr int64_t kHangReportPauseMs = 2000;

// Carried by a heartbeat's closure: destroyed without having run (never queued, dropped because
// the executor no longer accepts work, or removed by stop, clear or cancel), it marks its round.
struct HeartbeatGuard {
  HeartbeatGuard(std::atomic<uint64_t>* droppedRound, uint64_t round)
      : droppedRound(droppedRound), round(round) {}
  HeartbeatGuard(const HeartbeatGuard&) = delete;
  HeartbeatGuard& operator=(const HeartbeatGuard&) = delete;
  ~HeartbeatGuard() {
    if (!ran) droppedRound->store(round);
  }
  std::atomic<uint64_t>* droppedRound;
  uint64_t round;
  std::atomic<bool> ran{false};
};

}  // namespace

bool TaskExecutor::readTracerPid() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  size_t length = 0;
  ssize_t n;
  while (length < sizeof(text) - 1 &&
         (n = read(fd, text + length, sizeof(text) - 1 - length)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    length += static_cast<size_t>(n);
  }
  close(fd);
  text[length] = '\0';
  const char* field = std::strstr(text, "TracerPid:");
  if (field == nullptr) return false;
  field += std::strlen("TracerPid:");
  while (*field == ' ' || *field == '\t') ++field;
  return *field >= '1' && *field <= '9';
}

void TaskExecutor::startWatchdog(const ConfigurationObjects::WatchdogSettings* settings) {
  std::lock_guard<std::mutex> lock(watchdogMutex);
  if (watchdogRunning.load()) return;
  if (settings != nullptr) watchdogSettings = *settings;
  ConfigurationObjects::WatchdogSettings& s = watchdogSettings;
  if (s.hangDetectionMs < kMinHangDetectionMs) s.hangDetectionMs = kMinHangDetectionMs;
  // In 64 bits: twice a large detection time does not wrap; capped at what the field holds.
  const int64_t twice = std::min<int64_t>(2 * static_cast<int64_t>(s.hangDetectionMs),
                                          std::numeric_limits<int32_t>::max());
  if (s.intervalMs <= twice) {
    s.intervalMs = static_cast<int32_t>(twice);
    VTL_LOGW("TE",
             "watchdog('%s') configured poorly, changing to interval of %dms with detection "
             "of %dms",
             name.c_str(), s.intervalMs, s.hangDetectionMs);
  }
  s.enabled = true;
  watchdogActive = s;
  watchdogEnabled.store(true);
  watchdogRunning.store(true);
  watchdogWake.reset();
  // The report prints this executor's own operation stack: the caller's executor (if any) may
  // be gone before this watchdog is.
  if (!launchThread(watchdogWorker, [this] { watchdogThread(this); })) {
    watchdogRunning.store(false);
    watchdogEnabled.store(false);
    VTL_LOGE("TE", "executor '%s': unable to create its watchdog thread", name.c_str());
  }
}

void TaskExecutor::stopWatchdog() {
  std::lock_guard<std::mutex> lock(watchdogMutex);
  watchdogSettings.enabled = false;
  watchdogEnabled.store(false);
  if (watchdogRunning.exchange(false)) {
    watchdogWake.post();
    if (watchdogWorker.joinable()) watchdogWorker.join();
  }
}

void TaskExecutor::setWatchdogEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(watchdogMutex);
  watchdogSettings.enabled = enabled;
  watchdogEnabled.store(enabled);
}

ConfigurationObjects::WatchdogSettings TaskExecutor::getWatchdogSettings() {
  std::lock_guard<std::mutex> lock(watchdogMutex);
  return watchdogSettings;
}

void TaskExecutor::watchdogThread(TaskExecutor* opsSource) {
  const ConfigurationObjects::WatchdogSettings settings = watchdogActive;
  setThreadName((name + "-WD").c_str());
  VTL_LOGD("TE", "starting watchdog('%s')", name.c_str());
  while (watchdogRunning.load()) {
    watchdogWake.waitFor(settings.intervalMs);
    if (!watchdogRunning.load()) break;
    if (!watchdogEnabled.load()) {
      VTL_LOGW("TE", "watchdog('%s') is currently disabled", name.c_str());
      continue;
    }
    awaitHeartbeat(sendHeartbeat(), settings, opsSource);
  }
  VTL_LOGD("TE", "watchdog('%s') stopped", name.c_str());
}

uint64_t TaskExecutor::sendHeartbeat() {
  // Rounds are never reused, also across watchdog restarts: a heartbeat of an earlier round
  // that is dropped late cannot end this one.
  const uint64_t round = ++heartbeatRounds;
  heartbeat.store(false);
  auto guard = std::make_shared<HeartbeatGuard>(&heartbeatDroppedRound, round);
  submit(
      "watchdogThread",
      [this, guard] {
        guard->ran.store(true);
        heartbeat.store(true);
      },
      FLAG_FRONT, 0, -1);
  return round;
}

void TaskExecutor::awaitHeartbeat(uint64_t round,
                                  const ConfigurationObjects::WatchdogSettings& settings,
                                  TaskExecutor* opsSource) {
  const auto nowMs = [this] { return static_cast<int64_t>(clockNs() / kNsPerMs); };
  int64_t startMs = nowMs();
  int64_t lastMs = startMs;
  for (;;) {
    if (!watchdogRunning.load() || heartbeat.load()) return;
    if (heartbeatDroppedRound.load() == round) {
      // A heartbeat that cannot run says nothing about the worker: no verdict this round.
      VTL_LOGD("TE", "watchdog('%s') heartbeat dropped, round skipped", name.c_str());
      return;
    }
    const int64_t now = nowMs();
    // A step far longer than asked for means the whole process stood still (a debugger,
    // SIGSTOP, a paused machine): the worker had no chance either, so the count starts again.
    if (now - lastMs > kWatchdogPollMs + kFrozenStepMs) startMs = now;
    lastMs = now;
    if (now - startMs >= settings.hangDetectionMs) {
      reportHang(opsSource);
      lastMs = nowMs();
      if (!settings.abortOnHang) return;
      if (tracerAttached.load()()) {
        VTL_LOGW("TE", "watchdog('%s') not aborting: debugger attached", name.c_str());
      } else {
        platformAbort();
      }
      // Still here (trap-on-abort, or a tracer): the count goes on, so the report repeats
      // until the heartbeat runs.
    }
    watchdogWake.waitFor(kWatchdogPollMs);
  }
}

void TaskExecutor::reportHang(TaskExecutor* opsSource) {
  uint64_t depth;
  uint64_t executed;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    depth = stats.lowPriorityDepth + stats.normalDepth;
    executed = stats.tasksExecuted;
  }
  const std::string active = getActiveTaskName();
  const std::deque<const char*> ops =
      opsSource != nullptr ? opsSource->getOperations() : std::deque<const char*>();
  if (ILogger* const logger = vtlLogger(ILogger::kFatal)) {
    logger->f("TE", "watchdog('%s') detected hang - depth=%lu, ops=%lu, activeOpName='%s'!",
              name.c_str(), static_cast<unsigned long>(depth), static_cast<unsigned long>(executed),
              active.c_str());
    for (const char* op : ops) logger->f("TE", " --->:%s", op != nullptr ? op : "?");
    if (ops.empty()) logger->f("TE", "%s", "    No operations on the stack");
    logger->f("TE", "%s", kReportRule);
  }
  // Ended early by stopWatchdog(), so that a stop never waits out the pause.
  watchdogWake.waitFor(kHangReportPauseMs);
}
