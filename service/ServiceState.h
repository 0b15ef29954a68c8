#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

class TaskExecutor;

// The service's process-wide state.
//
// Threads: the metrics settings and g_config are written once by start-up, before any other
// thread of the service starts, and only read afterwards. `running` and `shuttingDown` are
// lock-free atomics written by the main thread or the signal handler and read everywhere.
// g_mainExecutor is reached only through submitToMainExecutor (MainExecutor.h), which guards
// it against the shutdown that stops and deletes it.

// Room of metricsDirectory: at most 4095 characters and the terminating NUL.
constexpr size_t kMetricsDirectorySize = 4096;

extern nlohmann::json g_config;
extern std::atomic<bool> running;
extern std::atomic<bool> shuttingDown;
extern bool metricsEnabled;
extern char metricsDirectory[kMetricsDirectorySize];
extern uint16_t metricsIntervalSecs;
extern uint16_t metricsMaxFileAgeDays;
// Sleeps up to one second, in short steps, leaving early once `running` is cleared.
void pauseWhileRunning();
// When housekeeping last pruned the metrics directory (Utils::nowMs); 0 means never.
extern uint64_t lastPruneMs;

// The settings of the service core, as read from the configuration document.
struct ServiceSettings {
  uint32_t maxRunSecs = 0;  // 0: no limit
  uint16_t listenPort = 0;  // 0: a port of the system's choice (logged at start)
  bool metricsEnabled = false;
  std::string metricsDirectory;  // at most 4095 characters; "" turns metrics off
  uint16_t metricsIntervalSecs = 30;
  uint16_t metricsMaxFileAgeDays = 30;
  uint32_t maxConnections = 0;  // 0: derived from the process's limits (deriveServiceCaps)
  uint32_t maxPipelines = 0;    // 0: derived from the process's limits
};

// What a client can make the service hold, as measured on the daemon. A connection is its thread,
// its socket and its wake-up eventfd. A pipeline is its executor and the translation job's
// executor whatever its targets: recognisers and synthesisers run on the speech layer's shared
// workers and its one HTTP thread, whose connections are shared and bounded (HttpMulti:
// kMaxConnections). A pipeline of the largest definition (32 targets) with audio flowing measured
// 2 threads and 6 descriptors: 3 of its own (its kept-alive Translator connection and the wake-up
// pair of its libcurl handle) and 3 of the speech layer's shared ones, which the first pipeline
// opens; the costs below leave room
// for curl's resolver thread, a streaming recogniser's WebSocket and a reconnect in progress. The
// daemon's own threads (main, accept, "vtlMainQ", "azsMainQ", the reapers, the watchdog, the
// logger, the speech layer's shared threads) and descriptors (standard streams, listener, metrics,
// the shared HTTP connections) are kept aside.
struct ResourceCosts {
  uint64_t threadsPerConnection = 1;
  uint64_t descriptorsPerConnection = 2;
  uint64_t threadsPerPipeline = 4;
  uint64_t descriptorsPerPipeline = 6;
  uint64_t reservedThreads = 64;
  uint64_t reservedDescriptors = 64 + 2 * 256;
};

// Threads and descriptors the process may have in all; UINT64_MAX when nothing limits them.
struct ProcessLimits {
  uint64_t threads = UINT64_MAX;
  uint64_t descriptors = UINT64_MAX;
};

// The limits of this process now: threads from RLIMIT_NPROC (which does not bind root),
// /proc/sys/kernel/threads-max and what RLIMIT_AS leaves for thread stacks of the default size
// beyond the address space in use and the malloc arenas threads may reserve; descriptors from
// RLIMIT_NOFILE.
ProcessLimits readProcessLimits();

// Raises the soft descriptor limit to the hard one (the service waits with poll(), never select(),
// so descriptors above 1023 are fine). False when it could not.
bool raiseDescriptorLimit();

// The caps on connections and pipelines.
struct ServiceCaps {
  uint64_t maxConnections = 0;
  uint64_t maxPipelines = 0;
};

// Caps for these limits. An explicit setting (not 0) is taken as given: the operator knows the
// size of the definitions the clients send, the defaults assume the largest. A default gives half
// of the threads and descriptors left after the reserve to pipelines of the largest size, the rest
// to connections, so that every connection may hold one pipeline at the caps; each default is at
// least 1.
ServiceCaps deriveServiceCaps(const ProcessLimits& limits, uint32_t maxConnectionsSetting,
                              uint32_t maxPipelinesSetting, const ResourceCosts& costs = {});

// The caps in force, set at start-up before the accept thread starts; read by the accept thread
// (connections) and the speech module (pipelines, AzureServices::setMaxPipelines).
extern std::atomic<uint64_t> maxConnections;

// Parses a configuration text strictly (RFC 8259: no comments, nothing but white space after the
// value). False, with the parser's message in *error, when it is not JSON.
bool parseConfigurationText(const std::string& text, nlohmann::json* out, std::string* error);

// Reads the service core's settings from a parsed configuration. The required keys
// settings.general.maxRunSecs and settings.networking.listenPort must be whole numbers in the
// range of their types (0..4294967295 and 0..65535); otherwise the result is false, with the
// reason in *error. Optional keys that are missing or of the wrong kind take their defaults:
// enabled false (only a JSON boolean counts), directory "", interval 30, age 30 (0 also gives 30).
// Metrics are off whenever the directory is empty. The caps settings.networking.maxConnections and
// maxPipelines are optional whole numbers in 0..4294967295 (0 or missing: derived); any other value
// is refused like a bad required key, since a cap that silently fell back would not be the one
// the operator chose.
bool readServiceSettings(const nlohmann::json& config, ServiceSettings* out, std::string* error);

// Publishes the metrics settings into the process-wide variables above.
void applyServiceSettings(const ServiceSettings& settings);
