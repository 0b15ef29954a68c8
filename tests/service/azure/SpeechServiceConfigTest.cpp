/*
 * Tests how the Azure speech settings are read from the global g_settings document. findSetting
 * walks a key path, createSpeechConfig chooses a host, endpoint or subscription and logs one info
 * line, and the getters turn missing values into empty text. Each test writes g_settings, calls
 * the code under test and checks the returned values and the captured log lines. The fixture
 * resets g_settings after every test and installs a capturing logger for the test's lifetime.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/azure/AzureServices.h"
#include "service/azure/SpeechServiceConfig.h"
#include "speechsdk/SpeechException.h"
#include "support/CapturingLogger.h"

namespace AzureServices {
namespace {

constexpr const char* kRecognitionPath = "/speech/recognition/conversation/cognitiveservices/v1";
constexpr const char* kSynthesisPath = "/cognitiveservices/v1";

// Nests the given object at settings.azure.authentication.speech, the path that the preference and
// getter cases below read from.
nlohmann::json withSpeech(nlohmann::json speech) {
  return {{"settings", {{"azure", {{"authentication", {{"speech", std::move(speech)}}}}}}}};
}

class SpeechServiceConfigTest : public ::testing::Test {
 protected:
  // Assigning nullptr leaves a JSON null, so no test sees the settings document left by an earlier
  // one.
  void TearDown() override { g_settings = nullptr; }
  CapturingLogger logger;
  // Members are built in declaration order and destroyed in reverse, so the logger is installed
  // only while it exists.
  ScopedGlobalLogger installed{&logger};
};

// findSetting walks object keys only: a missing step, or a step that is a string, an array or
// null on the way, gives null; the member at the end is given whatever its kind.
TEST_F(SpeechServiceConfigTest, FindSettingTable) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    const nlohmann::json* expected;  // null: not found
  };
  // These are named locals rather than temporaries so the pointers stored in cases stay valid for
  // the whole loop.
  const nlohmann::json five = 5;
  const nlohmann::json text = "rest";
  const nlohmann::json object = {{"x", 1}};
  const Case cases[] = {
      {"present number", {{"settings", {{"azure", {{"synthesis", {{"limit", 5}}}}}}}}, &five},
      {"present string", {{"settings", {{"azure", {{"synthesis", {{"limit", "rest"}}}}}}}}, &text},
      {"present object",
       {{"settings", {{"azure", {{"synthesis", {{"limit", {{"x", 1}}}}}}}}}},
       &object},
      {"last key missing",
       {{"settings", {{"azure", {{"synthesis", nlohmann::json::object()}}}}}},
       nullptr},
      {"middle key missing", {{"settings", {{"other", 1}}}}, nullptr},
      {"string on the way", {{"settings", {{"azure", "text"}}}}, nullptr},
      {"array on the way", {{"settings", {{"azure", {1, 2}}}}}, nullptr},
      {"null on the way", {{"settings", {{"azure", nullptr}}}}, nullptr},
      {"document not an object", nlohmann::json::array(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the whole document, so no key from an earlier case can satisfy a later
    // lookup.
    g_settings = c.settings;
    // The four-key path lets the middle cases break the walk at "azure" and the last-key case
    // break it at "limit".
    const nlohmann::json* found = findSetting({"settings", "azure", "synthesis", "limit"});
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, *c.expected);
    }
  }
}

// The order of preference: host for the language, any host, endpoint for the language, any
// endpoint, key and region; checked on the URL the configuration reaches and on the info line.
TEST_F(SpeechServiceConfigTest, PreferenceTable) {
  struct Case {
    const char* name;
    nlohmann::json speech;
    const char* kind;
    const char* language;
    std::string url;  // recognition URL for stt, synthesis URL for tts
    std::string line;
    std::string key;
  };
  const nlohmann::json keyAndRegion = {{"key", "k1"}, {"region", "westeurope"}};
  const std::vector<Case> cases = {
      {"key and region only", keyAndRegion, "stt", "en-US",
       std::string("https://westeurope.stt.speech.microsoft.com") + kRecognitionPath,
       "createSpeechConfig for stt using subscription", "k1"},
      {"a general host beats the language's endpoint",
       {{"key", "k1"},
        {"hosts", {{"stt", "https://stt.local:8443"}}},
        {"de-DE", {{"endpoints", {{"stt", "https://de.local/stt"}}}}}},
       "stt",
       "de-DE",
       std::string("https://stt.local:8443") + kRecognitionPath,
       "createSpeechConfig for stt using host 'https://stt.local:8443'",
       "k1"},
      {"the language's endpoint when no host is set",
       {{"key", "k1"},
        {"endpoints", {{"stt", "https://all.local/stt"}}},
        {"de-DE", {{"endpoints", {{"stt", "https://de.local/stt"}}}}}},
       "stt",
       "de-DE",
       "https://de.local/stt",
       "createSpeechConfig for stt using endpoint 'https://de.local/stt'",
       "k1"},
      {"the language's host beats the general host",
       {{"hosts", {{"tts", "http://all.local"}}},
        {"fr-FR", {{"hosts", {{"tts", "http://fr.local"}}}}}},
       "tts",
       "fr-FR",
       std::string("http://fr.local") + kSynthesisPath,
       "createSpeechConfig for tts using host 'http://fr.local'",
       ""},
      {"a tts host does not serve stt",
       {{"key", "k1"}, {"region", "westeurope"}, {"hosts", {{"tts", "http://tts.local"}}}},
       "stt",
       "en-US",
       std::string("https://westeurope.stt.speech.microsoft.com") + kRecognitionPath,
       "createSpeechConfig for stt using subscription",
       "k1"},
      {"the same tts host serves synthesis",
       {{"key", "k1"}, {"region", "westeurope"}, {"hosts", {{"tts", "http://tts.local"}}}},
       "tts",
       "en-US",
       std::string("http://tts.local") + kSynthesisPath,
       "createSpeechConfig for tts using host 'http://tts.local'",
       "k1"},
      {"an empty host of the language falls back to the general host",
       {{"hosts", {{"stt", "http://all.local"}}}, {"en-US", {{"hosts", {{"stt", ""}}}}}},
       "stt",
       "en-US",
       std::string("http://all.local") + kRecognitionPath,
       "createSpeechConfig for stt using host 'http://all.local'",
       ""},
      {"a host given as a number counts as absent",
       {{"key", "k1"}, {"region", "westeurope"}, {"hosts", {{"stt", 42}}}},
       "stt",
       nullptr,
       std::string("https://westeurope.stt.speech.microsoft.com") + kRecognitionPath,
       "createSpeechConfig for stt using subscription",
       "k1"},
      {"no language reads only the general entries",
       {{"endpoints", {{"tts", "https://all.local/tts"}}},
        {"", {{"endpoints", {{"tts", "https://empty.local/tts"}}}}}},
       "tts",
       "",
       "https://all.local/tts",
       "createSpeechConfig for tts using endpoint 'https://all.local/tts'",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    // Resetting this between cases lets every case expect exactly one info line of its own.
    forgetSpeechConfigLogLimit();
    g_settings = withSpeech(c.speech);
    auto config = createSpeechConfig(c.kind, c.language);
    ASSERT_NE(config, nullptr);
    // Only the URL for the requested kind is compared; a tts case never checks the recognition
    // URL.
    EXPECT_EQ(
        std::string(c.kind) == "stt" ? config->getRecognitionUrl() : config->getSynthesisUrl(),
        c.url);
    // The key passes through whichever source wins, including a host or an endpoint. It reads ""
    // when the speech object has no key.
    EXPECT_EQ(config->getSubscriptionKey(), c.key);
    const std::vector<CapturingLogger::Line> lines = logger.lines();
    // Exactly one line is expected per call, at info level with the "Pipeline" tag. Its text names
    // the chosen source.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ILogger::kInfo);
    EXPECT_EQ(lines[0].tag, "Pipeline");
    EXPECT_EQ(lines[0].text, c.line);
  }
}

// Missing or mistyped settings read as empty texts; the speech layer's refusal of what they give
// reaches the caller.
TEST_F(SpeechServiceConfigTest, MissingSettingsReadEmptyAndRefusalsPropagate) {
  // "azure" is a number here, so every lookup stops on a non-object. All three getters then give
  // "", and the speech layer refuses a configuration built from these empty values.
  g_settings = nlohmann::json{{"settings", {{"azure", 3}}}};
  EXPECT_EQ(getSpeechKey(), "");
  EXPECT_EQ(getSpeechRegion(), "");
  EXPECT_EQ(getSpeechServiceUri("hosts", "stt", "en-US"), "");
  EXPECT_THROW(createSpeechConfig("stt", "en-US"),
               Microsoft::CognitiveServices::Speech::SpeechException);

  // A non-string key reads as empty while the string region is still returned, so each setting is
  // typed on its own.
  g_settings = withSpeech({{"key", 5}, {"region", "westeurope"}});
  EXPECT_EQ(getSpeechKey(), "");
  EXPECT_EQ(getSpeechRegion(), "westeurope");
  g_settings = withSpeech({{"hosts", {{"stt", "not a uri"}}}});
  // With no language, only the general hosts entry is read. Its text is not a usable URI, and the
  // exception from the speech layer reaches the caller unchanged.
  EXPECT_THROW(createSpeechConfig("stt", nullptr),
               Microsoft::CognitiveServices::Speech::SpeechException);
}

}  // namespace
}  // namespace AzureServices
