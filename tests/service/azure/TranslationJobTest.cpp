// The translation job against the Translator stub on a loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TextJobFixtures.h"
#include "service/azure/AzureServices.h"
#include "service/azure/SynthesisJob.h"
#include "service/azure/TranslationJob.h"
#include "shared/ReferenceCountedObject.h"
#include "speechsdk/testing/ScriptedSpeechService.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/FakeLogClock.h"
#include "support/TranslatorStub.h"

namespace {

using namespace std::chrono_literals;
using AzureServices::SynthesisJob;
using AzureServices::TranslationJob;
using json = nlohmann::json;
using TestSupport::HttpStubResponse;
using TestSupport::TranslatorStub;
using TextJobs::LiveRecords;
using TextJobs::Outputs;
using TextJobs::RecordingJob;
using TextJobs::TestPipeline;

using Forwarded = std::vector<std::pair<std::string, std::string>>;  // (language, text)

// settings.azure for the Translator; `timeout` is left out when null.
json translatorSettings(const std::string& baseUrl, const std::string& key,
                        const std::string& region, const json& timeout = json()) {
  json settings;
  settings["settings"]["azure"]["authentication"]["translator"] = {
      {"baseUrl", baseUrl}, {"key", key}, {"region", region}};
  if (!timeout.is_null())
    settings["settings"]["azure"]["translation"]["requestTimeoutMs"] = timeout;
  return settings;
}

// A loopback port that nothing listens on.
uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback port";
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

Forwarded forwarded(RecordingJob& target) {
  Forwarded out;
  for (const auto& received : target.received()) out.emplace_back(received.language, received.text);
  return out;
}

class TranslationJobTest : public TextJobs::TextJobTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(TranslationJob::globalInit()); }

  void SetUp() override {
    AzureServices::g_settings = translatorSettings(stub.baseUrl(), "k3y", "westeurope");
    LiveRecords::waitFor(0);
    Outputs::clear();
    // The job's warnings are limited for the whole process: what an earlier test let through
    // must not hold back this one's lines.
    TranslationJob::forgetLogLimits();
  }

  // A started translation job from `source` to `targets`, attached to the pipeline, whose
  // first target is `recorder` (when given).
  TranslationJob& makeJob(const char* source, const std::vector<const char*>& targets,
                          RecordingJob* recorder = nullptr) {
    TranslationJob& job = attach(std::make_unique<TranslationJob>());
    job.setLanguage(source);
    for (const char* target : targets) job.addTargetLanguage(target);
    if (recorder != nullptr) job.addTarget(recorder);
    job.start();
    return job;
  }

  // A job whose worker waits for an answer that never comes (no time limit): its request for
  // "Hello." with `pipetag` has reached the stub.
  TranslationJob& jobWaitingForAnswer(const char* pipetag) {
    AzureServices::g_settings = translatorSettings(stub.baseUrl(), "k3y", "westeurope", 0);
    HttpStubResponse stall;
    stall.stall = true;
    stub.enqueue(stall);
    TranslationJob& job = makeJob("en-US", {"de-DE"});
    job.pushString("Hello.", nullptr, pipetag, nullptr);
    EXPECT_TRUE(stub.waitForRequests(1, 5s));
    return job;
  }

  // A target owned by the fixture, so that it outlives the jobs however a test ends.
  RecordingJob& recorder() {
    recorders.push_back(std::make_unique<RecordingJob>());
    return *recorders.back();
  }

  TranslatorStub stub;
  std::vector<std::unique_ptr<RecordingJob>> recorders;
};

TEST_F(TranslationJobTest, UrlCarriesSourceAndEveryTargetSubtag) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<const char*> targets;
    const char* query;
  };
  const Case cases[] = {
      {"two targets", "en-US", {"de-DE", "fr-FR"}, "api-version=3.0&from=en&to=de&to=fr"},
      {"one language once",
       "en-US",
       {"de-DE", "de-AT", "fr-FR", "DE", "de"},
       "api-version=3.0&from=en&to=de&to=fr"},
      {"codes without '-'", "en", {"de"}, "api-version=3.0&from=en&to=de"},
      {"a code given straight to the job is encoded",
       "en-US",
       {"de&x=1-DE"},
       "api-version=3.0&from=en&to=de%26x%3D1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = stub.requestCount();
    TranslationJob& job = makeJob(c.source, c.targets);
    EXPECT_EQ(job.pushString("Hello.", nullptr, "{tag}", nullptr), 6);
    ASSERT_TRUE(stub.waitForRequests(before + 1, 5s));
    const TestSupport::HttpStubRequest request = stub.requests().back();
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(TestSupport::checkTranslatorRequest(request, "k3y", "westeurope"), "");
  }
}

TEST_F(TranslationJobTest, NoTextQueuesNothing) {
  FakeLogClock logClock;
  TranslationJob& job = makeJob("en-US", {"de-DE"});
  EXPECT_EQ(job.pushString(nullptr, nullptr, "{t}", nullptr), -1);
  EXPECT_EQ(job.pushString("", nullptr, "{t}", nullptr), -1);
  EXPECT_EQ(logger.count("[pl=p1] No text to translate"), 1u) << "limited for the process";
  logClock.advance(LogLimiter::kDefaultIntervalMs);
  EXPECT_EQ(job.pushString("", nullptr, "{t}", nullptr), -1);
  EXPECT_EQ(logger.count("[pl=p1] No text to translate (1 more like this left out)"), 1u);
  job.stop();
  EXPECT_EQ(stub.requestCount(), 0u);
}

// A pipeline without targets (none given, or all switched off) has nothing to translate into:
// the Translator, which refuses a request that names no target, is not asked, and nothing is
// forwarded; the job still takes every utterance. With targets each utterance is one request.
TEST_F(TranslationJobTest, AsksTheTranslatorOnlyWithSomethingToTranslateInto) {
  struct Case {
    const char* name;
    std::vector<const char*> targets;
    size_t requests;  // for three utterances
  };
  const Case cases[] = {
      {"no targets", {}, 0},
      {"one target", {"de-DE"}, 3},
      {"two targets of one language", {"de-DE", "de-AT"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    const size_t before = stub.requestCount();
    RecordingJob& target = recorder();
    TranslationJob& job = makeJob("en-US", c.targets, &target);
    for (const char* text : {"One.", "Two.", "Three."}) {
      EXPECT_EQ(job.pushString(text, nullptr, "{n}", nullptr),
                static_cast<int64_t>(std::strlen(text)));
    }
    // Every utterance has been handled, by a request that has ended or by none.
    ASSERT_TRUE(eventually([&] {
      return logger.count("[TIMING] translation took") + logger.count("nothing to translate") == 3;
    }));
    ASSERT_TRUE(target.waitFor(c.requests));
    job.stop();
    EXPECT_EQ(stub.requestCount() - before, c.requests);
    EXPECT_EQ(target.received().size(), c.requests);
    for (const TestSupport::HttpStubRequest& request : stub.requests()) {
      EXPECT_FALSE(TestSupport::queryParams(request, "to").empty()) << request.query;
    }
  }
}

TEST_F(TranslationJobTest, HeadersInOrderAndBodyEscaped) {
  // Empty key and region still send their headers, empty.
  AzureServices::g_settings = translatorSettings(stub.baseUrl(), "", "");
  struct Case {
    const char* name;
    std::string text;
    std::string body;  // "" when only the round trip is checked
  };
  const Case cases[] = {
      {"quote and backslash", "say \"hi\" \\ now", R"([{"Text":"say \"hi\" \\ now"}])"},
      {"control characters", std::string("a\tb\nc\x01") + "d", R"([{"Text":"a\tb\nc\u0001d"}])"},
      {"non-ASCII stays UTF-8", "Grüße, 日本", "[{\"Text\":\"Grüße, 日本\"}]"},
      {"JSON-looking text", "\"}],[{\"Text\":\"x", ""},
  };
  TranslationJob& job = makeJob("en-US", {"de-DE"});
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.pushString(c.text.c_str(), nullptr, "{t}", nullptr);
    ASSERT_TRUE(stub.waitForRequests(++expected, 5s));
    const TestSupport::HttpStubRequest request = stub.requests().back();
    EXPECT_EQ(TestSupport::checkTranslatorRequest(request, "", ""), "");
    std::string text;
    ASSERT_TRUE(TestSupport::translatorSourceText(request.body, &text)) << request.body;
    EXPECT_EQ(text, c.text);
    if (!c.body.empty()) {
      EXPECT_EQ(request.body, c.body);
    }
  }
}

TEST_F(TranslationJobTest, RequestTimeoutSetting) {
  struct Case {
    const char* name;
    json value;  // null: the key is absent
    int64_t ms;
  };
  const Case cases[] = {
      {"absent", json(), 5000}, {"a string", "2500", 5000}, {"true", true, 5000},
      {"2500.9", 2500.9, 2500}, {"-1", -1, 5000},           {"0: no limit", 0, 0},
      {"7000", 7000u, 7000},    {"-0.5", -0.5, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AzureServices::g_settings = translatorSettings("x", "k", "r", c.value);
    EXPECT_EQ(AzureServices::Translator::requestTimeoutMs(), c.ms);
  }
  AzureServices::g_settings = json::array();  // no object on the path at all
  EXPECT_EQ(AzureServices::Translator::requestTimeoutMs(), 5000);
}

// An answer that would give "Hallo" for German, with `arrays` arrays inside one another beside
// the text: the answer nests 4 levels deeper than that.
std::string nestedTranslation(size_t arrays) {
  return R"([{"translations":[{"text":"Hallo","to":"de","x":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}]}]";
}

// Each case: one utterance answered as scripted, then a normal one. What the first forwards,
// its log line, and that the second goes through as usual.
TEST_F(TranslationJobTest, ResponseTable) {
  const std::string huge(TranslationJob::kMaxResponseBytes + 1, 'x');
  HttpStubResponse chunkedHuge = HttpStubResponse::json(200, "");
  chunkedHuge.chunked = true;
  chunkedHuge.parts = {std::string(600 * 1024, ' '), std::string(600 * 1024, ' ')};
  HttpStubResponse stall;
  stall.stall = true;
  const uint16_t refusedPort = closedPort();

  struct Case {
    const char* name;
    HttpStubResponse response;
    bool refused;  // the request goes to a closed port instead
    json timeout;
    Forwarded expected;
    std::string line;
  };
  const Case cases[] = {
      {"normal",
       TranslatorStub::translations({{"de", "Hallo"}, {"fr", "Bonjour"}}),
       false,
       json(),
       {{"de", "Hallo"}, {"fr", "Bonjour"}},
       "TRANSLATED [pipetag={a}][srcLang=en-US]"},
      {"element without to",
       HttpStubResponse::json(
           200, R"([{"translations":[{"text":"Hallo"},{"text":"Salut","to":"fr"}]}])"),
       false,
       json(),
       {{"fr", "Salut"}},
       "translation response not usable [pipetag={a}]"},
      {"to a number",
       HttpStubResponse::json(200, R"([{"translations":[{"text":"Hallo","to":7}]}])"),
       false,
       json(),
       {},
       "translation response not usable [pipetag={a}]"},
      {"text not a string",
       HttpStubResponse::json(200, R"([{"translations":[{"text":null,"to":"de"},7]}])"),
       false,
       json(),
       {},
       "translation response not usable [pipetag={a}]"},
      {"empty array",
       HttpStubResponse::json(200, "[]"),
       false,
       json(),
       {},
       "translation response not usable [pipetag={a}]"},
      {"error object with 200",
       HttpStubResponse::json(200, R"({"error":{"code":400036,"message":"bad to"}})"),
       false,
       json(),
       {},
       "translation response not usable [pipetag={a}]"},
      {"deeply nested",
       HttpStubResponse::json(200, std::string(100000, '[')),
       false,
       json(),
       {},
       "translation response not usable [pipetag={a}]"},
      {"nested as deep as taken",
       HttpStubResponse::json(200, nestedTranslation(60)),
       false,
       json(),
       {{"de", "Hallo"}},
       "TRANSLATED [pipetag={a}][srcLang=en-US]"},
      {"a usable answer nested a level deeper",
       HttpStubResponse::json(200, nestedTranslation(61)),
       false,
       json(),
       {},
       "translation response not usable [pipetag={a}]"},
      {"a usable answer nested 100,000 deep",
       HttpStubResponse::json(200, nestedTranslation(100000)),
       false,
       json(),
       {},
       "translation response not usable [pipetag={a}]"},
      {"500 with a valid body",
       HttpStubResponse::json(500, TestSupport::translatorBody({{"de", "Hallo"}})),
       false,
       json(),
       {},
       "translation failure [pipetag={a}][srcLang=en-US][src='Hello.'][res=0][status=500]"},
      {"not JSON",
       HttpStubResponse::json(200, "<html>busy</html>"),
       false,
       json(),
       {},
       "translation response not usable [pipetag={a}]"},
      {"over 1 MiB",
       HttpStubResponse::json(200, huge),
       false,
       json(),
       {},
       "translation failure [pipetag={a}][srcLang=en-US][src='Hello.'][res=63][status=200]"},
      {"over 1 MiB, chunked",
       chunkedHuge,
       false,
       json(),
       {},
       "translation failure [pipetag={a}][srcLang=en-US][src='Hello.'][res=23][status=200]"},
      {"a stall past the limit",
       stall,
       false,
       300,
       {},
       "translation failure [pipetag={a}][srcLang=en-US][src='Hello.'][res=28][status=0]"},
      {"a refused connection",
       HttpStubResponse(),
       true,
       json(),
       {},
       "translation failure [pipetag={a}][srcLang=en-US][src='Hello.'][res=7][status=0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    const std::string base = c.refused
                                 ? "http://127.0.0.1:" + std::to_string(refusedPort) +
                                       TestSupport::kTranslatorPath + TestSupport::kTranslatorQuery
                                 : stub.baseUrl();
    AzureServices::g_settings = translatorSettings(base, "k3y", "westeurope", c.timeout);
    if (!c.refused) stub.enqueue(c.response);
    RecordingJob& target = recorder();
    TranslationJob& job = makeJob("en-US", {"de-DE", "fr-FR"}, &target);
    job.pushString("Hello.", nullptr, "{a}", nullptr);
    ASSERT_TRUE(logger.waitFor(c.line)) << c.line;

    // The first utterance has been handled whole once its line is out: the next one may use
    // other settings. It gets the stub's own translations.
    AzureServices::g_settings = translatorSettings(stub.baseUrl(), "k3y", "westeurope");
    job.pushString("Next.", nullptr, "{b}", nullptr);
    ASSERT_TRUE(target.waitFor(c.expected.size() + 2));
    Forwarded expected = c.expected;
    expected.insert(expected.end(), {{"de", "de:Next."}, {"fr", "fr:Next."}});
    EXPECT_EQ(forwarded(target), expected);
    job.stop();
    jobs.clear();
  }
}

// A failed request is a warning that says what went wrong (libcurl's text or the status), never
// the key, even when the service echoes it; limited for the process, since a Translator that is
// down fails every utterance of every pipeline: with the log's clock standing still one line
// passes, and the next after the interval says how many were left out. Each utterance's debug line
// marks it handled.
TEST_F(TranslationJobTest, FailedRequestsAreLimitedWarningsWithoutTheKey) {
  FakeLogClock logClock;
  const uint16_t refusedPort = closedPort();
  const std::string port = std::to_string(refusedPort);
  struct Case {
    const char* name;
    bool refused;  // the requests go to a closed port; else the stub answers `status`
    int status;
    std::string key;
    std::string reason;
  };
  const Case cases[] = {
      {"a 5xx answer", false, 503, "s3cr3t-translator-k3y", "HTTP status 503"},
      {"a refused connection", true, 0, "s3cr3t-translator-k3y",
       "Failed to connect to 127.0.0.1 port " + port},
      {"a failure text that holds the key", true, 0, "127.0.0.1",
       "Failed to connect to [key] port " + port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    TranslationJob::forgetLogLimits();
    const std::string base = c.refused ? "http://127.0.0.1:" + port + TestSupport::kTranslatorPath +
                                             TestSupport::kTranslatorQuery
                                       : stub.baseUrl();
    const std::string& key = c.key;
    AzureServices::g_settings = translatorSettings(base, key, "westeurope");
    TranslationJob& job = makeJob("en-US", {"de-DE"});
    auto fail = [&](const std::string& pipetag) {
      if (!c.refused) {
        stub.enqueue(HttpStubResponse::json(c.status, R"({"error":"key )" + key + R"("})"));
      }
      job.pushString("Hello.", nullptr, pipetag.c_str(), nullptr);
      ASSERT_TRUE(logger.waitFor("translation failure [pipetag=" + pipetag + "]"));
    };
    for (int i = 0; i < 5; ++i) fail("{f" + std::to_string(i) + "}");
    logClock.advance(LogLimiter::kDefaultIntervalMs);
    fail("{g}");

    std::vector<std::string> warnings;
    for (const auto& line : logger.lines()) {
      EXPECT_EQ(line.text.find(key), std::string::npos) << line.text;
      if (line.level == ILogger::kWarning) warnings.push_back(line.text);
    }
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("[pl=p1] translation failed [pipetag={f0}]: " + c.reason, 0), 0u)
        << warnings[0];
    EXPECT_EQ(warnings[1].rfind("[pl=p1] translation failed [pipetag={g}]: " + c.reason, 0), 0u)
        << warnings[1];
    EXPECT_NE(warnings[1].find(" (4 more like this left out)"), std::string::npos) << warnings[1];
    job.stop();
    jobs.clear();
  }
}

// The job keeps one connection to the Translator across utterances, and still sends each request
// whole (headers, body, query) after the options were reset; an answer that closes the
// connection, or a stop and a start, makes the next request open a new one.
TEST_F(TranslationJobTest, ReusesOneConnectionAcrossUtterances) {
  RecordingJob& target = recorder();
  TranslationJob& job = makeJob("en-US", {"de-DE"}, &target);
  const char* const texts[] = {"One.", "Two \"quoted\".", "Three."};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const size_t before = target.received().size();
    job.pushString(text, nullptr, "{r}", nullptr);
    ASSERT_TRUE(target.waitFor(before + 1));
  }
  EXPECT_EQ(stub.connectionCount(), 1u);
  std::vector<std::string> sources;
  for (const TestSupport::HttpStubRequest& request : stub.requests()) {
    EXPECT_EQ(TestSupport::checkTranslatorRequest(request, "k3y", "westeurope"), "");
    EXPECT_EQ(request.query, "api-version=3.0&from=en&to=de");
    EXPECT_EQ(request.connection, 1u);
    std::string source;
    EXPECT_TRUE(TestSupport::translatorSourceText(request.body, &source));
    sources.push_back(source);
  }
  EXPECT_EQ(sources, std::vector<std::string>(std::begin(texts), std::end(texts)));

  struct Case {
    const char* name;
    std::function<void()> breakConnection;
  };
  const Case cases[] = {
      {"the answer closes the connection",
       [&] {
         HttpStubResponse closing = TranslatorStub::translations({{"de", "Zu."}});
         closing.close = true;
         stub.enqueue(closing);
         const size_t before = target.received().size();
         job.pushString("Closed.", nullptr, "{c}", nullptr);
         ASSERT_TRUE(target.waitFor(before + 1));
       }},
      {"stop and start",
       [&] {
         job.stop();
         job.start();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t connections = stub.connectionCount();
    c.breakConnection();
    const size_t before = target.received().size();
    job.pushString("After.", nullptr, "{a}", nullptr);
    ASSERT_TRUE(target.waitFor(before + 1));
    EXPECT_EQ(stub.connectionCount(), connections + 1);
    EXPECT_EQ(forwarded(target).back(), (std::pair<std::string, std::string>("de", "de:After.")));
  }
  job.stop();
}

TEST_F(TranslationJobTest, ForwardsWithRecordAndCounts) {
  RecordingJob& target = recorder();
  TranslationJob& job = makeJob("en-US", {"de-DE"}, &target);
  stub.enqueue(TranslatorStub::translations({{"de", "Grüße"}}));
  job.pushString("café", nullptr, "{p}", nullptr);
  ASSERT_TRUE(target.waitFor(1));
  const RecordingJob::Received received = target.received()[0];
  EXPECT_EQ(received.pipetag, "{p}");
  EXPECT_EQ(
      received.record,
      R"({"translation":{"source":{"languageCode":"en-US","processor":"microsoft","text":"café"}}})");
  job.stop();
  std::string row;
  ASSERT_TRUE(job.writeMetrics(row));
  // textBytesRead 7 (Grüße), textBytesWritten 5 (café), charsRead 5, charsWritten 4, one op.
  EXPECT_EQ(row.substr(0, row.rfind(',', row.rfind(',') - 1)),
            "translation,\"p1\",0.000,0.000,5,4,0,0,7,5");
  EXPECT_EQ(row.substr(row.rfind(',')), ",1");
}

// The fan-out attack: 32 targets of one language ask for it once, and each target speaks and
// captions exactly once per utterance, from the translation for its language; an answer with
// 20,000 translations (repeats and languages not asked for) gives no more.
TEST_F(TranslationJobTest, EachTargetSpeaksAndCaptionsOncePerUtterance) {
  SpeechEngine::Testing::ScriptedSpeechService speech;
  AzureServices::g_settings["settings"]["azure"]["authentication"]["speech"] = {
      {"key", "k"}, {"region", "westeurope"}};
  std::vector<TestSupport::Translation> hostile;
  for (int i = 0; i < 20000; ++i) {
    hostile.push_back({i % 3 == 0 ? "fr" : (i % 3 == 1 ? "DE" : "de"), "t" + std::to_string(i)});
  }
  struct Case {
    const char* name;
    std::vector<HttpStubResponse> script;  // none: the stub translates
    std::string spoken;                    // what every target speaks
    std::string ignored;                   // the debug line, "" when none
  };
  const Case cases[] = {
      {"the stub's answer", {}, "de:Hello.", ""},
      {"20,000 translations",
       {TranslatorStub::translations(hostile)},
       "t1",
       "translations ignored [pipetag={u}]: 19999 for languages not asked for or answered "
       "already"},
  };
  constexpr unsigned short kTargets = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    Outputs::clear();
    const size_t spokenBefore = speech.spokenTexts().size();
    const size_t requestsBefore = stub.requestCount();
    for (const HttpStubResponse& response : c.script) stub.enqueue(response);
    TranslationJob& translation = makeJob("en-US", {});
    for (unsigned short idx = 0; idx < kTargets; ++idx) {
      SynthesisJob& synthesis = attach(std::make_unique<SynthesisJob>());
      synthesis.setLanguage("de-DE");
      synthesis.setConsumer(&Outputs::consumer, idx);
      synthesis.setWantAudio(true);
      synthesis.setWantText(true);
      synthesis.start();
      translation.addTargetLanguage("de-DE");
      translation.addTarget(&synthesis);
    }
    translation.pushString("Hello.", nullptr, "{u}", nullptr);
    ASSERT_TRUE(stub.waitForRequests(requestsBefore + 1, 5s));
    translation.stop();  // waits for the utterance in hand: its request and every synthesis
    ASSERT_TRUE(pipeline->getTaskExecutor()->submitAndWait("flush", [] {}));  // the captions

    const TestSupport::HttpStubRequest request = stub.requests().back();
    EXPECT_EQ(TestSupport::queryParams(request, "to"), std::vector<std::string>{"de"});
    const std::vector<std::string> spoken = speech.spokenTexts();
    ASSERT_EQ(spoken.size() - spokenBefore, kTargets);
    for (size_t i = spokenBefore; i < spoken.size(); ++i) EXPECT_EQ(spoken[i], c.spoken);
    std::vector<int> captions(kTargets, 0);
    std::vector<int> audio(kTargets, 0);
    for (const TextJobs::Output& output : Outputs::all()) {
      ASSERT_LT(output.tag, kTargets);
      (output.op == 9 ? captions : audio)[output.tag] += 1;
    }
    for (unsigned short idx = 0; idx < kTargets; ++idx) {
      EXPECT_EQ(captions[idx], 1) << "target " << idx;
      EXPECT_GT(audio[idx], 0) << "target " << idx;
    }
    EXPECT_EQ(logger.count("translations ignored"), c.ignored.empty() ? 0u : 1u);
    if (!c.ignored.empty()) {
      EXPECT_EQ(logger.count(c.ignored), 1u);
    }
    for (auto& job : jobs) job->stop();
    jobs.clear();
  }
}

TEST_F(TranslationJobTest, RedirectsStayWithTheOrigin) {
  TranslatorStub other;
  const std::string path =
      std::string(TestSupport::kTranslatorPath) + TestSupport::kTranslatorQuery + "&from=en&to=de";
  const std::string port = std::to_string(stub.port());
  struct Case {
    const char* name;
    std::vector<HttpStubResponse> script;
    bool followed;
    size_t requests;  // seen by the stub
  };
  const Case cases[] = {
      {"same origin", {TranslatorStub::redirect(307, stub.url() + path)}, true, 2},
      {"relative location", {TranslatorStub::redirect(302, path)}, true, 2},
      {"three hops",
       {TranslatorStub::redirect(307, path), TranslatorStub::redirect(308, path),
        TranslatorStub::redirect(301, path)},
       true,
       4},
      {"four hops",
       {TranslatorStub::redirect(307, path), TranslatorStub::redirect(307, path),
        TranslatorStub::redirect(307, path), TranslatorStub::redirect(307, path)},
       false,
       4},
      {"another port", {TranslatorStub::redirect(307, other.url() + path)}, false, 1},
      {"another host",
       {TranslatorStub::redirect(307, "http://localhost:" + std::to_string(other.port()) + path)},
       false,
       1},
      {"another scheme",
       {TranslatorStub::redirect(307, "https://127.0.0.1:" + port + path)},
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    const size_t before = stub.requestCount();
    for (const HttpStubResponse& response : c.script) stub.enqueue(response);
    RecordingJob& target = recorder();
    TranslationJob& job = makeJob("en-US", {"de-DE"}, &target);
    job.pushString("Hello.", nullptr, "{r}", nullptr);
    if (c.followed) {
      ASSERT_TRUE(target.waitFor(1));
      EXPECT_EQ(forwarded(target), (Forwarded{{"de", "de:Hello."}}));
    } else {
      ASSERT_TRUE(logger.waitFor("translation failure [pipetag={r}]"));
      EXPECT_EQ(logger.count("translation redirect not followed [pipetag={r}]"), 1u);
      EXPECT_TRUE(target.received().empty());
    }
    const std::vector<TestSupport::HttpStubRequest> requests = stub.requests();
    ASSERT_EQ(requests.size() - before, c.requests);
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(TestSupport::checkTranslatorRequest(requests[i], "k3y", "westeurope"), "");
    }
    job.stop();
    jobs.clear();
  }
  // The key never reached the other origin.
  EXPECT_EQ(other.requestCount(), 0u);
}

TEST(TranslatorOrigin, SameSchemeHostAndPort) {
  struct Case {
    const char* from;
    const char* to;
    bool same;
  };
  const Case cases[] = {
      {"https://t.example/translate?a=1", "https://t.example/other", true},
      {"https://t.example/x", "https://t.example:443/y", true},
      {"t.example/x", "https://t.example/y", true},  // https when no scheme is named
      {"https://T.Example/x", "https://t.example/y", true},
      {"https://t.example/x", "http://t.example/y", false},
      {"https://t.example/x", "http://t.example:443/y", false},
      {"http://t.example/x", "https://t.example/y", false},
      {"https://t.example/x", "https://t.example:8443/y", false},
      {"https://t.example/x", "https://evil.example/y", false},
      {"https://t.example/x", "https://t.example.evil.example/y", false},
      {"https://t.example/x", "ftp://t.example/y", false},
      {"https://t.example/x", "http://[::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(AzureServices::Translator::sameOrigin(c.from, c.to), c.same);
  }
}

TEST(TranslatorSubtag, PrimarySubtag) {
  EXPECT_EQ(AzureServices::Translator::primarySubtag("en-US"), "en");
  EXPECT_EQ(AzureServices::Translator::primarySubtag("de"), "de");
  EXPECT_EQ(AzureServices::Translator::primarySubtag(""), "");
  EXPECT_EQ(AzureServices::Translator::primarySubtag("zh-Hant-TW"), "zh");
  // Only the first 63 characters count.
  EXPECT_EQ(AzureServices::Translator::primarySubtag(std::string(80, 'a')), std::string(63, 'a'));
}

// Teardown stays bounded: once the pipeline is stopping, a transfer that waits for an answer
// with no time limit ends within about a second, and no new request starts.
TEST_F(TranslationJobTest, StoppingEndsTransferInFlight) {
  TranslationJob& job = jobWaitingForAnswer("{s}");
  pipeline->markStopping();
  job.pushString("Later.", nullptr, "{l}", nullptr);
  // The transfer has no time limit of its own: only the stop can have ended it (res 42 is the
  // transfer aborted by its progress callback).
  ASSERT_TRUE(
      logger.waitFor("translation failure [pipetag={s}][srcLang=en-US][src='Hello.'][res=42]"));
  job.stop();
  EXPECT_EQ(stub.requestCount(), 1u);
  EXPECT_EQ(logger.count("translating [pipetag={l}]"), 0u);
}

// The queue of waiting utterances is bounded: with the worker held by a stalled request, the
// queue takes kMaxQueuedUtterances and drops the rest, with a warning limited for the process:
// the first passes, and the next after the interval counts those left out.
TEST_F(TranslationJobTest, FloodedQueueDropsBeyondItsBound) {
  FakeLogClock logClock;
  TranslationJob& job = jobWaitingForAnswer("{first}");
  const size_t extra = 100;
  for (size_t i = 0; i < TranslationJob::kMaxQueuedUtterances + extra; ++i) {
    EXPECT_EQ(job.pushString("More.", nullptr, "{more}", nullptr), 5);
  }
  EXPECT_EQ(logger.count("translation queue full - utterance dropped [pipetag={more}]"), 1u);
  logClock.advance(LogLimiter::kDefaultIntervalMs);
  EXPECT_EQ(job.pushString("Last.", nullptr, "{last}", nullptr), 5);
  EXPECT_EQ(logger.count("translation queue full - utterance dropped [pipetag={last}] (" +
                         std::to_string(extra - 1) + " more like this left out)"),
            1u);
  pipeline->markStopping();
  job.stop();
  EXPECT_EQ(stub.requestCount(), 1u);
}

// Records live as long as their last holder: the forwarding, then each caption until it has
// been handed over (or dropped). Checked by counting live records.
TEST_F(TranslationJobTest, RecordLifetime) {
  auto synthesis = [&](const char* language, unsigned short idx, bool wantText) {
    SynthesisJob& job = attach(std::make_unique<SynthesisJob>());
    job.setLanguage(language);
    job.setConsumer(&Outputs::consumer, idx);
    job.setWantAudio(false);
    job.setWantText(wantText);
    job.start();
    return &job;
  };
  struct Case {
    const char* name;
    bool wantText;
    bool dropCaptions;
    size_t captions;
  };
  const Case cases[] = {
      {"no captions", false, false, 0},
      {"two captions", true, false, 2},
      {"captions dropped unrun", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outputs::clear();
    pipeline = ReferenceHolder<TestPipeline>(new TestPipeline());
    RecordingJob& last = recorder();
    TranslationJob& translation = makeJob("en-US", {"de-DE", "de-AT"});
    translation.addTarget(synthesis("de-DE", 1, c.wantText));
    translation.addTarget(synthesis("de-AT", 2, c.wantText));
    translation.addTarget(&last);

    // Hold the pipeline's worker so that the captions wait in its queue.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    pipeline->getTaskExecutor()->submit("hold", [&holding, released] {
      holding.set_value();
      released.wait();
    });
    holding.get_future().wait();

    stub.enqueue(TranslatorStub::translations({{"de", "Hallo"}}));
    translation.pushString("Hello.", nullptr, "{x}", nullptr);
    ASSERT_TRUE(last.waitFor(1));
    translation.stop();  // forwarding has returned
    if (c.captions == 0 && !c.dropCaptions) {
      EXPECT_TRUE(LiveRecords::waitFor(0)) << "the record outlived its forwarding";
    } else {
      EXPECT_EQ(LiveRecords::now(), 1) << "the captions hold the record";
    }
    if (c.dropCaptions) {
      pipeline->getTaskExecutor()->clear();  // the queued captions, unrun
      release.set_value();
    } else {
      release.set_value();
      ASSERT_TRUE(Outputs::waitFor(9, c.captions));
    }
    EXPECT_TRUE(LiveRecords::waitFor(0));
    EXPECT_EQ(Outputs::all().size(), c.captions);
    for (const TextJobs::Output& output : Outputs::all()) {
      EXPECT_NE(output.data.find(R"("translation":{"source":{"languageCode":"en-US")"),
                std::string::npos);
    }
    for (auto& job : jobs) job->stop();
    pipeline->stopExecutor();
    jobs.clear();
  }
}

}  // namespace
