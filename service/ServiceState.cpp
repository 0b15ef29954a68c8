#include "service/ServiceState.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "shared/Platform.h"

nlohmann::json g_config;
std::atomic<bool> running{false};
std::atomic<bool> shuttingDown{false};
bool metricsEnabled = false;
char metricsDirectory[kMetricsDirectorySize] = {};
uint16_t metricsIntervalSecs = 30;
uint16_t metricsMaxFileAgeDays = 30;
uint64_t lastPruneMs = 0;
std::atomic<uint64_t> maxConnections{std::numeric_limits<uint64_t>::max()};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler writes `running`");

void pauseWhileRunning() {
  for (int step = 0; step < 10 && running.load(); ++step) usleep(100 * 1000);
}

namespace {

using json = nlohmann::json;

// The value at settings.<section>.<key>, or null when a member on the way is missing or the
// document is not shaped as objects.
const json* findSetting(const json& config, const char* section, const char* key) {
  const json* node = &config;
  for (const char* name : {"settings", section, key}) {
    if (!node->is_object()) return nullptr;
    const auto it = node->find(name);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// A required whole number in 0..max. Floats, negative numbers, booleans and texts are refused.
bool readRequiredUnsigned(const json& config, const char* section, const char* key, uint64_t max,
                          uint64_t* out, std::string* error) {
  const json* value = findSetting(config, section, key);
  const std::string name = std::string("settings.") + section + "." + key;
  if (value == nullptr) {
    *error = name + " is missing";
    return false;
  }
  // A document built in code holds signed integers where a parsed one holds unsigned ones.
  if (!value->is_number_integer() || (!value->is_number_unsigned() && value->get<int64_t>() < 0)) {
    *error = name + " is not a whole number of 0 or more";
    return false;
  }
  const uint64_t number = value->get<uint64_t>();
  if (number > max) {
    *error = name + " is larger than " + std::to_string(max);
    return false;
  }
  *out = number;
  return true;
}

// An optional unsigned 16-bit setting, converted as the JSON library converts: a whole number is
// truncated to 16 bits, a boolean gives 0 or 1, a fraction is cut. A fraction outside 0..65535
// (whose conversion would be undefined), a text, any other kind or a missing key gives 0.
uint16_t readOptionalU16(const json& config, const char* section, const char* key) {
  const json* value = findSetting(config, section, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return static_cast<uint16_t>(value->get<uint64_t>());
  if (value->is_number_integer()) return static_cast<uint16_t>(value->get<int64_t>());
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_float()) {
    const double number = value->get<double>();
    return number >= 0 && number < 65536 ? static_cast<uint16_t>(number) : 0;
  }
  return 0;
}

// An optional whole number in 0..max; missing gives 0. False with the reason otherwise.
bool readOptionalUnsigned(const json& config, const char* section, const char* key, uint64_t max,
                          uint64_t* out, std::string* error) {
  *out = 0;
  if (findSetting(config, section, key) == nullptr) return true;
  return readRequiredUnsigned(config, section, key, max, out, error);
}

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

uint64_t limitOf(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return static_cast<uint64_t>(limit.rlim_cur);
}

// The first number of a /proc file, or kUnlimited.
uint64_t procNumber(const char* path) {
  std::ifstream in(path);
  uint64_t value = 0;
  return in >> value ? value : kUnlimited;
}

// A field of /proc/self/status in KiB ("VmSize:"), as bytes; 0 when it cannot be read.
uint64_t statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  const size_t length = std::strlen(field);
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, length, field) == 0) {
      return std::strtoull(line.c_str() + length, nullptr, 10) * 1024;
    }
  }
  return 0;
}

uint64_t budget(uint64_t limit, uint64_t reserved) {
  if (limit == kUnlimited) return kUnlimited;
  return limit > reserved ? limit - reserved : 0;
}

uint64_t share(uint64_t amount, uint64_t cost) {
  if (amount == kUnlimited) return kUnlimited;
  return cost == 0 ? kUnlimited : amount / cost;
}

}  // namespace

ProcessLimits readProcessLimits() {
  ProcessLimits limits;
  // RLIMIT_NPROC counts the threads of every process of the user, and binds no privileged process.
  if (geteuid() != 0) limits.threads = limitOf(RLIMIT_NPROC);
  limits.threads = std::min(limits.threads, procNumber("/proc/sys/kernel/threads-max"));
  const uint64_t addressSpace = limitOf(RLIMIT_AS);
  if (addressSpace != kUnlimited) {
    // Every thread maps a stack of the process's default size (RLIMIT_STACK's unless start-up
    // set one), plus a guard page.
    uint64_t stack = defaultThreadStackBytes();
    if (stack == 0) stack = limitOf(RLIMIT_STACK);
    if (stack == kUnlimited || stack == 0) stack = 8u << 20;
    const uint64_t used = statusBytes("VmSize:");
    uint64_t left = addressSpace > used ? addressSpace - used : 0;
    // glibc's malloc gives threads arenas of their own, each reserving 64 MiB of address space, up
    // to 8 per processor: under a tight limit those, not the stacks, run out first.
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    const uint64_t arenas =
        8 * static_cast<uint64_t>(processors > 0 ? processors : 1) * (64u << 20);
    left = left > arenas ? left - arenas : 0;
    // The threads that exist already have their stacks inside `used`.
    limits.threads = std::min(limits.threads, left / (stack + 4096));
  }
  limits.descriptors = limitOf(RLIMIT_NOFILE);
  return limits;
}

bool raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

ServiceCaps deriveServiceCaps(const ProcessLimits& limits, uint32_t maxConnectionsSetting,
                              uint32_t maxPipelinesSetting, const ResourceCosts& costs) {
  const uint64_t threads = budget(limits.threads, costs.reservedThreads);
  const uint64_t descriptors = budget(limits.descriptors, costs.reservedDescriptors);
  // Half of each to pipelines of the largest size.
  const uint64_t pipelineThreads = threads == kUnlimited ? kUnlimited : threads / 2;
  const uint64_t pipelineDescriptors = descriptors == kUnlimited ? kUnlimited : descriptors / 2;
  ServiceCaps caps;
  caps.maxPipelines = std::min(share(pipelineThreads, costs.threadsPerPipeline),
                               share(pipelineDescriptors, costs.descriptorsPerPipeline));
  // The rest to connections; a connection that holds a pipeline is paid from both halves.
  auto rest = [](uint64_t amount, uint64_t pipelines, uint64_t cost) {
    if (amount == kUnlimited) return kUnlimited;
    const uint64_t spent = pipelines == kUnlimited ? amount : std::min(amount, pipelines * cost);
    return amount - spent;
  };
  caps.maxConnections = std::min(
      share(rest(threads, caps.maxPipelines, costs.threadsPerPipeline), costs.threadsPerConnection),
      share(rest(descriptors, caps.maxPipelines, costs.descriptorsPerPipeline),
            costs.descriptorsPerConnection));
  caps.maxConnections = std::max<uint64_t>(caps.maxConnections, 1);
  caps.maxPipelines = std::max<uint64_t>(caps.maxPipelines, 1);
  if (maxConnectionsSetting != 0) caps.maxConnections = maxConnectionsSetting;
  if (maxPipelinesSetting != 0) caps.maxPipelines = maxPipelinesSetting;
  return caps;
}

bool parseConfigurationText(const std::string& text, json* out, std::string* error) {
  try {
    *out = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    return true;
  } catch (const json::exception& e) {
    *error = e.what();
    return false;
  }
}

bool readServiceSettings(const json& config, ServiceSettings* out, std::string* error) {
  ServiceSettings settings;
  uint64_t number = 0;
  if (!readRequiredUnsigned(config, "general", "maxRunSecs", std::numeric_limits<uint32_t>::max(),
                            &number, error)) {
    return false;
  }
  settings.maxRunSecs = static_cast<uint32_t>(number);
  if (!readRequiredUnsigned(config, "networking", "listenPort",
                            std::numeric_limits<uint16_t>::max(), &number, error)) {
    return false;
  }
  settings.listenPort = static_cast<uint16_t>(number);
  if (!readOptionalUnsigned(config, "networking", "maxConnections",
                            std::numeric_limits<uint32_t>::max(), &number, error)) {
    return false;
  }
  settings.maxConnections = static_cast<uint32_t>(number);
  if (!readOptionalUnsigned(config, "networking", "maxPipelines",
                            std::numeric_limits<uint32_t>::max(), &number, error)) {
    return false;
  }
  settings.maxPipelines = static_cast<uint32_t>(number);

  const json* enabled = findSetting(config, "metrics", "enabled");
  settings.metricsEnabled = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
  const json* directory = findSetting(config, "metrics", "directory");
  if (directory != nullptr && directory->is_string()) {
    settings.metricsDirectory = directory->get<std::string>();
  }
  if (settings.metricsDirectory.size() > kMetricsDirectorySize - 1) {
    settings.metricsDirectory.resize(kMetricsDirectorySize - 1);
  }
  if (settings.metricsDirectory.empty()) settings.metricsEnabled = false;
  settings.metricsIntervalSecs = readOptionalU16(config, "metrics", "intervalSecs");
  if (settings.metricsIntervalSecs == 0) settings.metricsIntervalSecs = 30;
  settings.metricsMaxFileAgeDays = readOptionalU16(config, "metrics", "maxFileAgeDays");
  if (settings.metricsMaxFileAgeDays == 0) settings.metricsMaxFileAgeDays = 30;
  *out = std::move(settings);
  return true;
}

void applyServiceSettings(const ServiceSettings& settings) {
  metricsEnabled = settings.metricsEnabled;
  std::memset(metricsDirectory, 0, sizeof metricsDirectory);
  std::memcpy(metricsDirectory, settings.metricsDirectory.data(),
              std::min(settings.metricsDirectory.size(), kMetricsDirectorySize - 1));
  metricsIntervalSecs = settings.metricsIntervalSecs;
  metricsMaxFileAgeDays = settings.metricsMaxFileAgeDays;
}
