// The module's start-up: what it says about the configuration before any client comes.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "service/azure/AzureServices.h"
#include "service/azure/TranscriptionJob.h"
#include "support/CapturingLogger.h"

namespace {

using nlohmann::json;

constexpr const char* kSpeechKeyWarning =
    "settings.azure.authentication.speech.key is empty: recognition and synthesis requests will "
    "be refused unless the configured host or endpoint needs no key";
constexpr const char* kTranslatorKeyWarning =
    "settings.azure.authentication.translator.key is empty: translation requests will be refused, "
    "so transcriptions get no captions or synthesised speech";

// settings.azure.authentication with the two keys; a null key is left out.
json withKeys(const json& speechKey, const json& translatorKey) {
  json config;
  json& authentication = config["settings"]["azure"]["authentication"];
  authentication["speech"] = {{"region", "westeurope"}};
  authentication["translator"] = {{"baseUrl", "https://t.example/translate?api-version=3.0"},
                                  {"region", "westeurope"}};
  if (!speechKey.is_null()) authentication["speech"]["key"] = speechKey;
  if (!translatorKey.is_null()) authentication["translator"]["key"] = translatorKey;
  return config;
}

// The warnings that initialize logs for `config`, in order; every line is checked for `secrets`.
std::vector<std::string> startUpWarnings(const json& config,
                                         const std::vector<std::string>& secrets = {}) {
  CapturingLogger logger;
  std::vector<CapturingLogger::Line> lines;
  {
    ScopedGlobalLogger installed(&logger);
    AzureServices::initialize(nullptr, config);
    EXPECT_TRUE(AzureServices::shutdown());
    lines = logger.take();
  }
  AzureServices::g_settings = json();
  std::vector<std::string> warnings;
  for (const CapturingLogger::Line& line : lines) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
    if (line.level == ILogger::kWarning) warnings.push_back(line.text);
  }
  return warnings;
}

// Each service key that is empty, missing or not a text is one warning at start-up naming its
// setting and what fails without it; a key that is there is not mentioned, and no value is logged.
TEST(AzureServicesStartUp, WarnsOnceForEachKeyThatIsMissing) {
  struct Case {
    const char* name;
    json config;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"both empty", withKeys("", ""), {kSpeechKeyWarning, kTranslatorKeyWarning}},
      {"both missing", withKeys(nullptr, nullptr), {kSpeechKeyWarning, kTranslatorKeyWarning}},
      {"no settings at all", json::object(), {kSpeechKeyWarning, kTranslatorKeyWarning}},
      {"speech key a number", withKeys(42, "tr-s3cret"), {kSpeechKeyWarning}},
      {"translator key empty", withKeys("sp-s3cret", ""), {kTranslatorKeyWarning}},
      {"both there", withKeys("sp-s3cret", "tr-s3cret"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startUpWarnings(c.config, {"sp-s3cret", "tr-s3cret"}), c.warnings);
  }
}

// The example configuration shipped with the daemon: its empty keys are said at start-up, and its
// silence after a burst is the default 50 blocks of 10 ms (500 ms), not 5 s.
TEST(AzureServicesStartUp, ExampleConfiguration) {
  std::ifstream file(VTL_EXAMPLE_CONFIG);
  ASSERT_TRUE(file.is_open()) << VTL_EXAMPLE_CONFIG;
  std::stringstream text;
  text << file.rdbuf();
  const json config = json::parse(text.str());
  EXPECT_EQ(startUpWarnings(config),
            (std::vector<std::string>{kSpeechKeyWarning, kTranslatorKeyWarning}));
  AzureServices::g_settings = config;
  EXPECT_EQ(AzureServices::TranscriptionJob::getSilenceAppendMs(), 50u);
  AzureServices::g_settings = json();
}

}  // namespace
