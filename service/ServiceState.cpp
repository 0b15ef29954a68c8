#include "service/ServiceState.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

nlohmann::json g_config;
std::atomic<bool> running{false};
std::atomic<bool> shuttingDown{false};
bool metricsEnabled = false;
char metricsDirectory[kMetricsDirectorySize] = {};
uint16_t metricsIntervalSecs = 30;
uint16_t metricsMaxFileAgeDays = 30;
uint64_t lastPruneMs = 0;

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

}  // namespace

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
