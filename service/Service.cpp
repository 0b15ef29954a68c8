#include "service/Service.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/BuildInfo.h"
#include "service/ClientConnections.h"
#include "service/ClientDescriptor.h"
#include "service/MainExecutor.h"
#include "service/MetricsCsv.h"
#include "service/PipelineOutput.h"
#include "service/ServiceState.h"
#include "service/WireProtocol.h"
#include "service/azure/AzureServices.h"
#include "service/azure/IPipeline.h"
#include "service/azure/Pipeline.h"
#include "shared/ConsoleLogger.h"
#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"
#include "shared/UtilsFiles.h"
#include "shared/UtilsTime.h"

const char* const kDefaultConfigPath = "/etc/vantreld/vantreld_conf.json";

namespace {

constexpr const char* kTag = "T1";
constexpr const char* kAppId = "com.vornmark.vantreld";
constexpr int64_t kHousekeepingIntervalMs = 1000;
constexpr int64_t kPruneIntervalMs = 360000;
constexpr unsigned kShutdownTimeoutSecs = 5;
using SteadyClock = std::chrono::steady_clock;
// How long after the module's deadline its shutdown task may take to return: it runs on
// "vtlMainQ", behind the client messages and connection ends still queued there.
constexpr std::chrono::milliseconds kModuleReturnGrace{500};

// What is left until `deadline`, never less than nothing.
std::chrono::milliseconds until(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The process logger. It is never destroyed: threads that nobody joins (connection threads and
// teardowns left to the exit, the speech layer's threads ending themselves, parked threads) may
// log until the process has gone, and a call that has read g_logger keeps using what it read. At
// exit it is drained instead.
class ServiceLogger : public ConsoleLogger {
 public:
  using ConsoleLogger::ConsoleLogger;

  // Returns once every line queued before the call has been written (true), or after `bound`.
  bool drain(std::chrono::milliseconds bound) {
    struct Marker {
      std::mutex mutex;
      std::condition_variable written;
      bool reached = false;  // guarded by mutex
    };
    auto marker = std::make_shared<Marker>();
    // The writer runs its tasks in order, so the marker's turn comes after the lines before it. A
    // logger whose writer does not run has nothing queued.
    const bool queued = ioExecutor.submit("drain", [marker] {
      std::lock_guard<std::mutex> lock(marker->mutex);
      marker->reached = true;
      marker->written.notify_all();
    });
    if (!queued) return true;
    std::unique_lock<std::mutex> lock(marker->mutex);
    return marker->written.wait_for(lock, bound, [&marker] { return marker->reached; });
  }
};

// Runs AzureServices::shutdown on the main executor, its teardowns bounded by `deadline`; true
// when it has returned by `deadline` + kModuleReturnGrace with every pipeline torn down. A task
// still queued then runs later, or never, while the process leaves.
bool shutDownModule(SteadyClock::time_point deadline) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;  // guarded by mutex
    bool down = false;  // guarded by mutex
  };
  auto outcome = std::make_shared<Outcome>();
  const bool queued = submitToMainExecutor("main", [outcome, deadline] {
    const bool down = AzureServices::shutdown(until(deadline));
    std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->done = true;
    outcome->down = down;
    outcome->returned.notify_all();
  });
  if (!queued) return false;
  std::unique_lock<std::mutex> lock(outcome->mutex);
  outcome->returned.wait_for(lock, until(deadline + kModuleReturnGrace),
                             [&outcome] { return outcome->done; });
  return outcome->down;
}

// Drains the process logger until `deadline`; true when every line queued has been written.
bool drainLogger(SteadyClock::time_point deadline) {
  auto* logger = dynamic_cast<ServiceLogger*>(g_logger.load());
  return logger == nullptr || logger->drain(until(deadline));
}

// The end of a shutdown that some connection threads or pipeline teardowns did not finish in
// time, or whose log lines could not all be written by their deadline: the client sockets are
// shut down and the metrics file closed already, and the exit ends the threads still running all
// at once, which is far cheaper than ending them one by one. No destructor of the process runs.
[[noreturn]] void leaveWithoutWaiting() {
  std::fflush(stdout);
  shuttingDown.store(false);
  std::_Exit(0);
}

// The end of the process logger's service: what is queued is written (until `deadline`) and the
// logger stays installed (ServiceLogger). True when every line was written.
bool finishLogging(SteadyClock::time_point deadline) { return drainLogger(deadline); }

void installHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Where the shutdown watchdog, made at start-up, waits to be armed. Never destroyed: the detached
// watchdog may still wait on it while the process exits.
struct WatchdogArm {
  std::mutex mutex;
  std::condition_variable armed;  // notified once `shuttingDown` is set under `mutex`
};

WatchdogArm& watchdogArm() {
  static WatchdogArm* const arm = new WatchdogArm();
  return *arm;
}

void logFatalConfiguration(const char* path) {
  VTL_LOGF(kTag, "failed to load configuration from '%s'", path);
  finishLogging(SteadyClock::now() + ShutdownDeadlines().logger);
}

// Reads, parses and checks the configuration; publishes g_config and the metrics settings.
bool loadConfiguration(const char* path, ServiceSettings* loaded) {
  const std::string text = Utils::readTextFile(path);
  nlohmann::json document;
  std::string reason;
  if (!parseConfigurationText(text, &document, &reason)) {
    // Only the position: the parser's message quotes the text, which may hold keys.
    VTL_LOGE(kTag, "configuration is empty, unreadable or not valid JSON");
    return false;
  }
  ServiceSettings settings;
  if (!readServiceSettings(document, &settings, &reason)) {
    VTL_LOGE(kTag, "configuration: %s", reason.c_str());
    return false;
  }
  g_config = std::move(document);
  applyServiceSettings(settings);
  *loaded = settings;
  return true;
}

// The caps on connections and pipelines, from the settings or from the process's limits, taken
// before any client can use up threads or descriptors.
void applyCaps(const ServiceSettings& settings) {
  if (!raiseDescriptorLimit()) {
    VTL_LOGW(kTag, "cannot raise the soft descriptor limit to the hard one");
  }
  const ProcessLimits limits = readProcessLimits();
  const ServiceCaps caps =
      deriveServiceCaps(limits, settings.maxConnections, settings.maxPipelines);
  maxConnections.store(caps.maxConnections);
  AzureServices::setMaxPipelines(caps.maxPipelines);
  AzureServices::setPipelineFailureHandler(closePipelineConnection);
  const auto shown = [](uint64_t value) {
    return value == UINT64_MAX ? std::string("unlimited") : std::to_string(value);
  };
  VTL_LOGI(kTag, "at most %lu connections and %lu pipelines (%s threads, %s descriptors)",
           static_cast<unsigned long>(caps.maxConnections),
           static_cast<unsigned long>(caps.maxPipelines), shown(limits.threads).c_str(),
           shown(limits.descriptors).c_str());
}

// A start-up that cannot go on once the main executor runs: the module and the executor go down
// again, nothing else has started. Exit code 1.
int abandonStartUp() {
  submitToMainExecutorAndWait("main", [] { AzureServices::shutdown(); });
  stopMainExecutor();
  finishLogging(SteadyClock::now() + ShutdownDeadlines().logger);
  return 1;
}

void runMainLoop(uint32_t maxRunSecs) {
  const int64_t start = Utils::nowMs();
  int64_t lastHousekeeping = start;
  while (running.load()) {
    const int64_t now = Utils::nowMs();
    if (now - lastHousekeeping > kHousekeepingIntervalMs - 1) {
      housekeeping();
      lastHousekeeping = now;
    }
    if (maxRunSecs != 0 && now - start >= static_cast<int64_t>(maxRunSecs) * 1000) {
      VTL_LOGI(kTag, "maxRunSecs of %u reached, exiting", maxRunSecs);
      running.store(false);
      break;
    }
    pauseWhileRunning();
  }
}

}  // namespace

bool applyThreadStackSize() {
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) != 0) return false;
  const bool applied = pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0 &&
                       pthread_setattr_default_np(&attributes) == 0;
  pthread_attr_destroy(&attributes);
  return applied;
}

std::string bannerText() {
  const std::string rule(81, '-');
  std::string text = rule + "\n";
  text += "Vantrel (Microsoft Azure) version " VTL_VERSION_TEXT " [RELEASE] for linux_x64\n";
  text += "Build time: " VTL_BUILD_DATE " @ " VTL_BUILD_TIME "\n";
  text += "Revision: " VTL_REVISION "\n";
  text += "Protocol #: " + std::to_string(kProtocolVersion) + "\n";
  text += rule + "\n";
  return text;
}

void sigHandler(int signal) {
  std::signal(signal, SIG_IGN);
  running.store(false);
}

void stopRunning() { running.store(false); }

void shutdownWatchdog() {
  {
    WatchdogArm& arm = watchdogArm();
    std::unique_lock<std::mutex> lock(arm.mutex);
    arm.armed.wait(lock, [] { return shuttingDown.load(); });
  }
  // Not sleep(): a second signal of the other kind (SIGINT after SIGTERM) can interrupt it on this
  // thread and would abort a shutdown that is still well within its time. sleep_for resumes.
  std::this_thread::sleep_for(std::chrono::seconds(kShutdownTimeoutSecs));
  if (shuttingDown.load()) {
    std::puts("shutdown timeout - abort!");
    std::fflush(stdout);
    std::abort();
  }
}

bool startShutdownWatchdog() {
  try {
    std::thread(shutdownWatchdog).detach();
    return true;
  } catch (const std::exception&) {
    return false;  // std::system_error: no thread could be made
  }
}

void armShutdownWatchdog() {
  WatchdogArm& arm = watchdogArm();
  {
    std::lock_guard<std::mutex> lock(arm.mutex);
    shuttingDown.store(true);
  }
  arm.armed.notify_all();
}

void housekeeping() {
  const int64_t now = Utils::nowMs();
  if (lastPruneMs == 0 || now - static_cast<int64_t>(lastPruneMs) > kPruneIntervalMs) {
    lastPruneMs = static_cast<uint64_t>(now);
    const int64_t ageSecs = static_cast<int64_t>(metricsMaxFileAgeDays) * 86400;
    const size_t removed = pruneMetricsDirectory(ageSecs);
    if (removed != 0) {
      VTL_LOGI(kTag, "removed %zu files older than %u days in metrics directory", removed,
               static_cast<unsigned>(metricsMaxFileAgeDays));
    }
  }
  // performHousekeeping only queues a task on the pipeline's executor: the lock is held briefly.
  std::lock_guard<std::mutex> lock(clientsMutex);
  for (_tagClientInfo_t* info : clientList) {
    if (AzureServices::IPipeline* pipeline = info->client->pipeline)
      pipeline->performHousekeeping();
  }
}

int runService(int argc, char** argv) {
  // A peer that goes away must give a failed send, never end the process; a write past the
  // file-size limit (RLIMIT_FSIZE) must fail with EFBIG, as on a full disk, and never end it
  // either: the metrics row is then counted as lost and the logger's line dropped.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  const std::string banner = bannerText();
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);

  g_logger = new ServiceLogger(kAppId);

  const char* path = argc > 1 ? argv[1] : kDefaultConfigPath;
  ServiceSettings settings;
  if (!loadConfiguration(path, &settings)) {
    logFatalConfiguration(path);
    return 1;
  }
  const uint32_t maxRunSecs = settings.maxRunSecs;
  applyCaps(settings);

  openServiceMetricsDirectory();
  if (!startMainExecutor()) {
    VTL_LOGF(kTag, "unable to start the main executor");
    // The logger's writer still holds the line: it must be out before the process ends.
    finishLogging(SteadyClock::now() + ShutdownDeadlines().logger);
    return 1;
  }
  submitToMainExecutorAndWait("main",
                              [] { AzureServices::initialize(TaskExecutor::current, g_config); });
  // Everything the shutdown needs exists before the first client can use up threads or memory:
  // arming the watchdog later makes nothing.
  if (!startShutdownWatchdog()) {
    VTL_LOGF(kTag, "unable to start the shutdown watchdog");
    return abandonStartUp();
  }
  running.store(true);
  installHandler(SIGINT, sigHandler);
  installHandler(SIGTERM, sigHandler);
  std::thread acceptThread;
  try {
    acceptThread = std::thread(serverThread);
  } catch (const std::exception&) {
    VTL_LOGF(kTag, "unable to start the accept thread");
    running.store(false);
    return abandonStartUp();
  }

  runMainLoop(maxRunSecs);

  armShutdownWatchdog();
  shutDownService(acceptThread);
  shuttingDown.store(false);
  return 0;
}

void shutDownService(std::thread& acceptThread, const ShutdownDeadlines& deadlines) {
  const auto shutdownStarted = SteadyClock::now();
  VTL_LOGD(kTag, "shutting down");
  if (acceptThread.joinable()) acceptThread.join();
  // Every client socket is shut down here, so each client sees its connection end in order whether
  // or not its thread has ended by the time the process leaves.
  const bool connectionsEnded =
      endClientConnections(until(shutdownStarted + deadlines.connections));
  // The pipelines' teardowns get what is left of the module's share of the watchdog's time: enough
  // to end a few hundred cleanly.
  const bool moduleDown = shutDownModule(shutdownStarted + deadlines.module);
  const bool allEnded = connectionsEnded && moduleDown;
  // Otherwise "vtlMainQ" may still hold the ends of many connections, each releasing a pipeline
  // that is still running: the exit drops them instead of waiting for the task in hand.
  if (allEnded) stopMainExecutor();
  closeCsvFile();
  if (!allEnded) {
    // The operator's one sign that this end was not orderly: what the exit cuts short. Rows that
    // pipelines still running hand in from now on are lost as well.
    VTL_LOGW(
        kTag, "shutdown: left to the exit: %zu connections, %lld pipelines, %llu metrics rows lost",
        liveConnectionThreads(), static_cast<long long>(AzureServices::Pipeline::livePipelines()),
        static_cast<unsigned long long>(csvRowsNotWritten()));
  }
  VTL_LOGD(kTag, "done!");
  // Lines not written by their deadline stay unwritten rather than hold the exit back.
  const bool logWritten = finishLogging(shutdownStarted + deadlines.logger);
  if (!allEnded || !logWritten) leaveWithoutWaiting();
}
