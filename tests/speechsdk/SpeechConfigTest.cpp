/*
 * Tests how a SpeechConfig turns into the addresses the REST engines use, and which inputs it
 * refuses with which error code without repeating the key. It also covers properties and options,
 * the default voice lookup, SSML escaping, and how a connection history given to a configuration
 * reaches the engine settings. Each test builds its own configurations, so none depends on
 * another.
 */
#include <gtest/gtest.h>

#include "speechsdk/ConnectionHistory.h"
#include "speechsdk/EngineHooks.h"
#include "speechsdk/RestSynthesisEngine.h"
#include "speechsdk/SpeechConfig.h"
#include "speechsdk/SpeechException.h"

namespace {

namespace Speech = Microsoft::CognitiveServices::Speech;
using Speech::SpeechConfig;

// A host-based configuration appends these paths to the host; an endpoint configuration uses its
// address unchanged for both recognition and synthesis.
constexpr const char* kSttPath = "/speech/recognition/conversation/cognitiveservices/v1";
constexpr const char* kTtsPath = "/cognitiveservices/v1";

TEST(SpeechConfigTest, AddressesOfEachKindOfConfiguration) {
  struct Case {
    const char* name;
    std::shared_ptr<SpeechConfig> config;
    std::string recognition;
    std::string synthesis;
  };
  const Case cases[] = {
      {"subscription", SpeechConfig::fromSubscription("k", "westeurope"),
       std::string("https://westeurope.stt.speech.microsoft.com") + kSttPath,
       std::string("https://westeurope.tts.speech.microsoft.com") + kTtsPath},
      {"http host with port", SpeechConfig::fromHost("http://127.0.0.1:8080"),
       std::string("http://127.0.0.1:8080") + kSttPath,
       std::string("http://127.0.0.1:8080") + kTtsPath},
      {"wss host reads as https", SpeechConfig::fromHost("wss://speech.example.net/", "k"),
       std::string("https://speech.example.net") + kSttPath,
       std::string("https://speech.example.net") + kTtsPath},
      {"ws host reads as http", SpeechConfig::fromHost("WS://localhost:9"),
       std::string("http://localhost:9") + kSttPath, std::string("http://localhost:9") + kTtsPath},
      {"endpoint as given", SpeechConfig::fromEndpoint("wss://h.example/custom/v1?cid=7"),
       "https://h.example/custom/v1?cid=7", "https://h.example/custom/v1?cid=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config->getRecognitionUrl(), c.recognition);
    EXPECT_EQ(c.config->getSynthesisUrl(), c.synthesis);
  }
}

// Every refusal carries a code and a message, and never the key it was given.
TEST(SpeechConfigTest, RefusalsCarryCodeAndNeverTheKey) {
  const std::string key = "SECRET-KEY-0123456789";
  struct Case {
    const char* name;
    std::function<void()> call;
    Speech::SpeechErrorCode code;
  };
  // Each construction runs inside its own lambda, so only the call under test can throw; the key
  // is captured so its absence from the message can be checked afterwards.
  const Case cases[] = {
      {"empty key", [] { SpeechConfig::fromSubscription("", "westus"); },
       Speech::SpeechErrorCode::InvalidArgument},
      {"empty region", [&] { SpeechConfig::fromSubscription(key, ""); },
       Speech::SpeechErrorCode::InvalidArgument},
      {"region that would change the host",
       [&] { SpeechConfig::fromSubscription(key, "evil.example/x"); },
       Speech::SpeechErrorCode::InvalidArgument},
      {"key with a line break", [] { SpeechConfig::fromSubscription("a\r\nX-Evil: 1", "westus"); },
       Speech::SpeechErrorCode::InvalidArgument},
      {"host without scheme", [&] { SpeechConfig::fromHost("127.0.0.1:80", key); },
       Speech::SpeechErrorCode::InvalidArgument},
      {"host with a path", [&] { SpeechConfig::fromHost("http://h/path", key); },
       Speech::SpeechErrorCode::InvalidArgument},
      {"ftp endpoint", [&] { SpeechConfig::fromEndpoint("ftp://h/x", key); },
       Speech::SpeechErrorCode::InvalidArgument},
      {"endpoint with user info", [&] { SpeechConfig::fromEndpoint("https://u:p@h/x", key); },
       Speech::SpeechErrorCode::InvalidArgument},
      {"endpoint with a space", [&] { SpeechConfig::fromEndpoint("https://h/a b", key); },
       Speech::SpeechErrorCode::InvalidArgument},
      {"unsupported output format",
       [&] {
         // Value 5 is cast in from an integer; an output format the configuration does not support
         // is reported as NotSupported, not InvalidArgument.
         SpeechConfig::fromHost("http://h", key)
             ->setSpeechSynthesisOutputFormat(static_cast<Speech::SpeechSynthesisOutputFormat>(5));
       },
       Speech::SpeechErrorCode::NotSupported},
      {"unknown property",
       [&] { SpeechConfig::fromHost("http://h", key)->setProperty(Speech::PropertyId(42), "x"); },
       Speech::SpeechErrorCode::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Reached only when the call returns normally; an exception that is not a SpeechException is
      // not caught here and fails the test.
      ADD_FAILURE() << "no exception";
    } catch (const Speech::SpeechException& e) {
      EXPECT_EQ(e.errorCode(), c.code);
      EXPECT_NE(std::string(e.what()), "");
      // The message is checked as well as the code, because a refusal could name its input.
      EXPECT_EQ(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

TEST(SpeechConfigTest, PropertiesAndOptions) {
  // An empty key is accepted for a host configuration, unlike fromSubscription, where the empty
  // key is refused.
  auto config = SpeechConfig::fromHost("http://127.0.0.1:1", "");
  EXPECT_EQ(config->getProperty(Speech::PropertyId::SynthesisVoice), "");
  config->setProperty(Speech::PropertyId::RecognitionLanguage, "de-DE");
  config->setProperty(Speech::PropertyId::SynthesisLanguage, "fr-FR");
  config->setProperty(Speech::PropertyId::SynthesisVoice, "");
  config->setProfanity(Speech::ProfanityOption::Raw);
  config->setSpeechSynthesisOutputFormat(Speech::SpeechSynthesisOutputFormat::Riff8Khz16BitMonoPcm);
  EXPECT_EQ(config->getProperty(Speech::PropertyId::RecognitionLanguage), "de-DE");
  EXPECT_EQ(config->getProperty(Speech::PropertyId::SynthesisLanguage), "fr-FR");
  // ProfanityOption::Raw reads back through its underlying value, 2.
  EXPECT_EQ(static_cast<int>(config->getProfanity()), 2);
  EXPECT_EQ(config->getSubscriptionKey(), "");
  // A zero connect timeout is refused with an exception rather than stored.
  EXPECT_THROW(config->setRequestTimeouts(std::chrono::milliseconds(0), std::chrono::seconds(1)),
               Speech::SpeechException);
}

TEST(SpeechConfigTest, DefaultVoiceTable) {
  using SpeechEngine::RestSynthesisEngine;
  struct Case {
    const char* language;
    const char* voice;
  };
  // Lookup order, traced by the cases: an exact match in any letter case ("en-us"), then a voice
  // of the same primary language ("de-AT" gives de-DE), a bare language taking that language's
  // first voice, and the multilingual voice for an unknown or empty language.
  const Case cases[] = {{"de-DE", "de-DE-KatjaNeural"},
                        {"en-us", "en-US-JennyNeural"},
                        {"de-AT", "de-DE-KatjaNeural"},  // same primary language
                        {"fr", "fr-CA-SylvieNeural"},    // first voice of the language
                        {"xx-YY", "en-US-JennyMultilingualNeural"},
                        {"", "en-US-JennyMultilingualNeural"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(RestSynthesisEngine::defaultVoiceFor(c.language), c.voice);
  }
}

TEST(SpeechConfigTest, SsmlEscapesTextVoiceAndLanguage) {
  // The apostrophe in the voice becomes &apos;, the text's <, & and " are escaped, and the control
  // character \x01 is left out of the output.
  EXPECT_EQ(SpeechEngine::RestSynthesisEngine::buildSsml("de-DE", "v'1", "a<b & \"c\"\x01"),
            "<speak version='1.0' xml:lang='de-DE'><voice name='v&apos;1'>a&lt;b &amp; "
            "&quot;c&quot;</voice></speak>");
}

// A stream's history reaches every engine made from the configurations it was given to; none is
// made up when none was given.
TEST(SpeechConfigTest, ConnectionHistoryReachesTheEngineSettings) {
  auto config = SpeechConfig::fromHost("http://127.0.0.1:9");
  // No history is invented when none was set.
  EXPECT_EQ(SpeechEngine::ServiceSettings::from(*config).connectionHistory, nullptr);
  const std::shared_ptr<Speech::ConnectionHistory> history = Speech::ConnectionHistory::create();
  ASSERT_NE(history, nullptr);
  auto again = SpeechConfig::fromHost("http://127.0.0.1:9");
  config->setConnectionHistory(history);
  again->setConnectionHistory(history);
  EXPECT_EQ(config->getConnectionHistory(), history);
  // The same shared history is passed on, compared by pointer, to the settings of both
  // configurations.
  EXPECT_EQ(SpeechEngine::ServiceSettings::from(*config).connectionHistory, history);
  EXPECT_EQ(SpeechEngine::ServiceSettings::from(*again).connectionHistory, history);
  // Each create() makes a new history, so the equalities above cannot come from a shared default.
  EXPECT_NE(Speech::ConnectionHistory::create(), history);
}

}  // namespace
