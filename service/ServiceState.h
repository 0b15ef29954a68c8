#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

class TaskExecutor;

// The service's process-wide state.
//
// Threads: the metrics settings and g_config are written once by start-up, before any other
// thread of the service starts, and only read afterwards. `running` and `shuttingDown` are
// lock-free atomics written by the main thread or the signal handler and read everywhere.
// g_mainExecutor is reached only through submitToMainExecutor (ClientConnections.h), which guards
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
};

// Parses a configuration text strictly (RFC 8259: no comments, nothing but white space after the
// value). False, with the parser's message in *error, when it is not JSON.
bool parseConfigurationText(const std::string& text, nlohmann::json* out, std::string* error);

// Reads the service core's settings from a parsed configuration. The required keys
// settings.general.maxRunSecs and settings.networking.listenPort must be whole numbers in the
// range of their types (0..4294967295 and 0..65535); otherwise the result is false, with the
// reason in *error. Optional keys that are missing or of the wrong kind take their defaults:
// enabled false (only a JSON boolean counts), directory "", interval 30, age 30 (0 also gives 30).
// Metrics are off whenever the directory is empty.
bool readServiceSettings(const nlohmann::json& config, ServiceSettings* out, std::string* error);

// Publishes the metrics settings into the process-wide variables above.
void applyServiceSettings(const ServiceSettings& settings);
