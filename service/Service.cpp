#include "service/Service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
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
#include "shared/ConsoleLogger.h"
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
// Connection threads end within one poll once their sockets are shut down; this bound leaves the
// rest of the shutdown well inside the watchdog's 5 seconds.
constexpr std::chrono::milliseconds kConnectionEndBound{3000};
// What the shutdown keeps of its watchdog's time for the steps after the module's.
constexpr std::chrono::milliseconds kShutdownMargin{500};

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
  ILogger* logger = g_logger;
  g_logger = nullptr;
  delete logger;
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
  ILogger* logger = g_logger;
  g_logger = nullptr;
  delete logger;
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
  // A peer that goes away must give a failed send, never end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string banner = bannerText();
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);

  g_logger = new ConsoleLogger(kAppId);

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
    if (g_logger) g_logger->f(kTag, "unable to start the main executor");
    return 1;
  }
  submitToMainExecutorAndWait("main", [] {
    AzureServices::initialize(TaskExecutor::current, g_config);
  });
  // Everything the shutdown needs exists before the first client can use up threads or memory:
  // arming the watchdog later makes nothing.
  if (!startShutdownWatchdog()) {
    if (g_logger) g_logger->f(kTag, "unable to start the shutdown watchdog");
    return abandonStartUp();
  }
  running.store(true);
  installHandler(SIGINT, sigHandler);
  installHandler(SIGTERM, sigHandler);
  std::thread acceptThread;
  try {
    acceptThread = std::thread(serverThread);
  } catch (const std::exception&) {
    if (g_logger) g_logger->f(kTag, "unable to start the accept thread");
    running.store(false);
    return abandonStartUp();
  }

  runMainLoop(maxRunSecs);

  armShutdownWatchdog();
  const auto shutdownStarted = std::chrono::steady_clock::now();
  VTL_LOGD(kTag, "shutting down");
  acceptThread.join();
  if (!endClientConnections(kConnectionEndBound)) {
    // A connection thread may still use the executor and the logger: keep both, leave at once.
    std::printf("shutdown: %zu connection threads did not end\n", liveConnectionThreads());
    std::fflush(stdout);
    std::_Exit(1);
  }
  bool moduleDown = false;
  // The pipelines' teardowns get what the connections left of the watchdog's time, less a margin
  // for the rest of the shutdown: right after many clients left, the reaper may still be busy.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - shutdownStarted);
  const auto moduleBound = std::max(AzureServices::kShutdownBound,
                                    std::chrono::milliseconds(kShutdownTimeoutSecs * 1000) -
                                        kShutdownMargin - spent);
  submitToMainExecutorAndWait("main", [&moduleDown, moduleBound] {
    moduleDown = AzureServices::shutdown(moduleBound);
  });
  if (!moduleDown) {
    // A pipeline's teardown is still running and holds its jobs: leave at once.
    std::printf("shutdown: speech pipelines did not end\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  stopMainExecutor();
  closeCsvFile();
  VTL_LOGD(kTag, "done!");
  ILogger* logger = g_logger;
  g_logger = nullptr;
  delete logger;
  shuttingDown.store(false);
  return 0;
}
