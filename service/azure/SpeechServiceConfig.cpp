#include "service/azure/SpeechServiceConfig.h"

#include <initializer_list>

#include "service/azure/AzureServices.h"
#include "shared/ILogger.h"
#include "shared/LogLimiter.h"

namespace AzureServices {

namespace {

// A configuration is made for every recogniser and synthesiser the jobs start, and a job starts a
// new recogniser after every failure: while the service fails, thousands a second. One limiter for
// the process keeps the lines to about one a second, with the count of those left out.
LogLimiter configLines;
LogLimiter engineLines;

using Microsoft::CognitiveServices::Speech::SpeechConfig;

constexpr const char* kTag = "Pipeline";

// The string at settings.azure.authentication.speech followed by `path`; "" when a member is
// missing, is not an object on the way, or the value is not a string.
std::string speechSetting(std::initializer_list<const char*> path) {
  const nlohmann::json* node = &g_settings;
  for (const char* key : {"settings", "azure", "authentication", "speech"}) {
    if (!node->is_object()) return "";
    auto found = node->find(key);
    if (found == node->end()) return "";
    node = &*found;
  }
  for (const char* key : path) {
    if (key == nullptr || !node->is_object()) return "";
    auto found = node->find(key);
    if (found == node->end()) return "";
    node = &*found;
  }
  return node->is_string() ? node->get<std::string>() : std::string();
}

// settings.azure.transcription.engine: "streaming" (also when missing) or "rest".
Microsoft::CognitiveServices::Speech::RecognitionEngine recognitionEngine() {
  using Microsoft::CognitiveServices::Speech::RecognitionEngine;
  const nlohmann::json::json_pointer path("/settings/azure/transcription/engine");
  const nlohmann::json* value = nullptr;
  try {
    if (g_settings.contains(path)) value = &g_settings.at(path);
  } catch (const nlohmann::json::exception&) {
    value = nullptr;  // a member on the way is not an object
  }
  if (value == nullptr) return RecognitionEngine::Streaming;
  if (value->is_string() && value->get<std::string>() == "rest") return RecognitionEngine::Rest;
  if (value->is_string() && value->get<std::string>() == "streaming") {
    return RecognitionEngine::Streaming;
  }
  VTL_LOGW_LIMITED(engineLines, kTag, "unknown settings.azure.transcription.engine; using streaming");
  return RecognitionEngine::Streaming;
}

std::shared_ptr<SpeechConfig> withEngine(std::shared_ptr<SpeechConfig> config, const char* kind) {
  if (kind != nullptr && std::string(kind) == "stt") {
    config->setRecognitionEngine(recognitionEngine());
  }
  return config;
}

}  // namespace

void forgetSpeechConfigLogLimit() {
  configLines.reset();
  engineLines.reset();
}

std::string getSpeechKey() { return speechSetting({"key"}); }

std::string getSpeechRegion() { return speechSetting({"region"}); }

std::string getSpeechServiceUri(const char* section, const char* kind, const char* language) {
  if (language != nullptr && language[0] != '\0') {
    std::string uri = speechSetting({language, section, kind});
    if (!uri.empty()) return uri;
  }
  return speechSetting({section, kind});
}

std::shared_ptr<SpeechConfig> createSpeechConfig(const char* kind, const char* language) {
  const std::string key = getSpeechKey();
  const std::string host = getSpeechServiceUri("hosts", kind, language);
  if (!host.empty()) {
    VTL_LOGI_LIMITED(configLines, kTag, "createSpeechConfig for %s using host '%s'", kind, host.c_str());
    return withEngine(SpeechConfig::fromHost(host, key), kind);
  }
  const std::string endpoint = getSpeechServiceUri("endpoints", kind, language);
  if (!endpoint.empty()) {
    VTL_LOGI_LIMITED(configLines, kTag, "createSpeechConfig for %s using endpoint '%s'", kind, endpoint.c_str());
    return withEngine(SpeechConfig::fromEndpoint(endpoint, key), kind);
  }
  VTL_LOGI_LIMITED(configLines, kTag, "createSpeechConfig for %s using subscription", kind);
  return withEngine(SpeechConfig::fromSubscription(key, getSpeechRegion()), kind);
}

}  // namespace AzureServices
