// The translation job's request when the Translator is reached by name: the name goes through the
// process's shared lookup, never through libcurl's, so that a name server that does not answer
// holds a request no longer than its limit nor past the pipeline's stop, and a name that answers
// is looked up once for many utterances and still sent as the request's host.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "TextJobFixtures.h"
#include "service/azure/AzureServices.h"
#include "service/azure/TranslationJob.h"
#include "speechsdk/HostLookup.h"
#include "support/ForwardProxyStub.h"
#include "support/ScopedEnvironment.h"
#include "support/TestNameService.h"
#include "support/TranslatorStub.h"

namespace {

using namespace std::chrono_literals;
using AzureServices::TranslationJob;
using json = nlohmann::json;
using TestSupport::TestNameService;
using TestSupport::TranslatorStub;
using TextJobs::LiveRecords;
using TextJobs::Outputs;
using TextJobs::RecordingJob;

class TranslatorLookupTest : public TextJobs::TextJobTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(TranslationJob::globalInit()); }

  void SetUp() override {
    environment.withoutProxies();
    LiveRecords::waitFor(0);
    Outputs::clear();
    // The failure lines are limited process-wide: each test counts its own.
    TranslationJob::forgetLogLimits();
  }

  // The Translator at `host`, on the stub's port; no requestTimeoutMs when `timeoutMs` is null.
  void translatorAt(const std::string& host, const json& timeoutMs = json()) {
    json settings;
    settings["settings"]["azure"]["authentication"]["translator"] = {
        {"baseUrl", "http://" + host + ":" + std::to_string(stub.port()) +
                        TestSupport::kTranslatorPath + TestSupport::kTranslatorQuery},
        {"key", "k3y"},
        {"region", "westeurope"}};
    if (!timeoutMs.is_null()) {
      settings["settings"]["azure"]["translation"]["requestTimeoutMs"] = timeoutMs;
    }
    AzureServices::g_settings = settings;
  }

  TranslationJob& makeJob() {
    TranslationJob& job = attach(std::make_unique<TranslationJob>());
    job.setLanguage("en-US");
    job.addTargetLanguage("de-DE");
    job.addTarget(&target);
    job.start();
    return job;
  }

  // Made before and gone after the jobs, whose requests read it.
  TestSupport::ScopedEnvironment environment;
  TestNameService names;
  TranslatorStub stub;
  RecordingJob target;  // outlives the jobs, which the fixture stops first
};

// Invariant: with the name server holding the Translator's lookup throughout, the request ends
// with its own limit (a warning that says the lookup timed out) and, without a limit, with the
// pipeline's stop (no warning: the stop is no fault), both before the lookup returns; nothing is
// sent.
TEST_F(TranslatorLookupTest, ASlowNameServerHoldsTheRequestNoLongerThanItsLimitOrTheStop) {
  const std::string host = "translator.slow.test";
  names.slow(host);

  translatorAt(host, 300);
  TranslationJob& limited = makeJob();
  limited.pushString("Hello.", nullptr, "{limit}", nullptr);
  ASSERT_TRUE(
      logger.waitFor("translation failure [pipetag={limit}][srcLang=en-US][src='Hello.']"
                     "[res=28]",
                     1, 30s));
  EXPECT_EQ(names.slowReturned(), 0) << "the request waited for the name server";
  EXPECT_EQ(
      logger.count("[pl=p1] translation failed [pipetag={limit}]: Resolving timed out after "), 1u);
  limited.stop();

  // No limit of its own: only the stop can end it (res 42 is a transfer the stop aborted).
  translatorAt(host, 0);
  TranslationJob& unlimited = makeJob();
  unlimited.pushString("Hello.", nullptr, "{stop}", nullptr);
  // The request has begun: the lookup it waits for is the one still held.
  ASSERT_TRUE(logger.waitFor("translating [pipetag={stop}]"));
  pipeline->markStopping();
  ASSERT_TRUE(logger.waitFor(
      "translation failure [pipetag={stop}][srcLang=en-US][src='Hello.'][res=42]", 1, 30s));
  EXPECT_EQ(names.slowReturned(), 0) << "the stop waited for the name server";
  EXPECT_EQ(logger.count("translation failed [pipetag={stop}]"), 0u);
  unlimited.stop();

  EXPECT_EQ(names.lookups(host), 1) << "the second request joins the lookup in flight";
  EXPECT_EQ(stub.requestCount(), 0u);
  EXPECT_TRUE(target.received().empty());

  // The held lookup's thread logs its answer before it hands it on: once a waiter has it, that
  // thread is done with the test's logger, which goes with the fixture.
  names.release();
  const SpeechEngine::HostLookup::Clock::time_point now = SpeechEngine::HostLookup::Clock::now();
  EXPECT_TRUE(SpeechEngine::HostLookup::of(host, std::to_string(stub.port()))
                  ->resolveAndWait(now, now + 60s, {}, 100ms));
}

// A name that answers: the utterances share one lookup (the answer is kept between them) and one
// connection, the request still names the host, and the translations arrive. A name that is not
// found fails the request with a warning that says so, and is asked again next time.
TEST_F(TranslatorLookupTest, ANameIsLookedUpOnceForManyUtterancesAndKeptInTheRequest) {
  const std::string host = "translator.prompt.test";
  translatorAt(host);
  TranslationJob& job = makeJob();
  const char* const texts[] = {"One.", "Two.", "Three."};
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    job.pushString(texts[i], nullptr, "{p}", nullptr);
    ASSERT_TRUE(target.waitFor(i + 1));
    EXPECT_EQ(target.received().back().text, std::string("de:") + texts[i]);
  }
  EXPECT_EQ(names.lookups(host), 1);
  EXPECT_EQ(stub.connectionCount(), 1u);
  for (const TestSupport::HttpStubRequest& request : stub.requests()) {
    EXPECT_EQ(request.header("Host"), host + ":" + std::to_string(stub.port()));
    EXPECT_EQ(TestSupport::checkTranslatorRequest(request, "k3y", "westeurope"), "");
  }
  job.stop();

  const std::string unknown = "translator.unknown.test";
  names.unknown(unknown);
  translatorAt(unknown);
  TranslationJob& failing = makeJob();
  for (const char* pipetag : {"{u1}", "{u2}"}) {
    SCOPED_TRACE(pipetag);
    failing.pushString("Hello.", nullptr, pipetag, nullptr);
    ASSERT_TRUE(logger.waitFor(std::string("translation failure [pipetag=") + pipetag + "]"));
  }
  EXPECT_EQ(logger.count("[pl=p1] translation failed [pipetag={u1}]: Could not resolve host: " +
                         unknown + " (Name or service not known)"),
            1u);
  EXPECT_EQ(names.lookups(unknown), 2) << "a failed lookup is not kept";
  EXPECT_EQ(stub.requestCount(), std::size(texts));
}

// Behind a proxy that the environment names, in a network where only the proxy resolves the
// Translator's name: that name is never looked up here, the proxy's is, once for many utterances,
// and each request reaches the Translator through the proxy and its translation arrives. A
// Translator that no_proxy names is reached directly, and the proxy sees nothing of it. A proxy
// whose name is not found fails the request in libcurl's words, without the proxy's credentials.
TEST_F(TranslatorLookupTest, BehindAProxyItsNameIsLookedUpAndHostsInNoProxyGoDirect) {
  const std::string host = "translator.behind-proxy.test";
  const std::string proxyName = "proxy.corp-t.test";
  const std::string direct = "translator.direct.test";
  names.unknown(host);
  TestSupport::ForwardProxyStub proxy;
  proxy.route(host, stub.port());
  environment.set("http_proxy", "http://" + proxyName + ":" + std::to_string(proxy.port()));
  environment.set("no_proxy", "localhost," + direct);

  translatorAt(host);
  TranslationJob& job = makeJob();
  const char* const texts[] = {"One.", "Two."};
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    job.pushString(texts[i], nullptr, "{p}", nullptr);
    ASSERT_TRUE(target.waitFor(i + 1));
    EXPECT_EQ(target.received().back().text, std::string("de:") + texts[i]);
  }
  job.stop();
  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), std::size(texts));
  for (const auto& request : asked) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.authority, host + ":" + std::to_string(stub.port()));
  }
  EXPECT_EQ(names.lookups(host), 0);
  EXPECT_EQ(names.lookups(proxyName), 1);

  translatorAt(direct);
  TranslationJob& directJob = makeJob();
  directJob.pushString("Three.", nullptr, "{d}", nullptr);
  ASSERT_TRUE(target.waitFor(3));
  EXPECT_EQ(target.received().back().text, "de:Three.");
  directJob.stop();
  EXPECT_EQ(proxy.requestCount(), std::size(texts));
  EXPECT_EQ(names.lookups(direct), 1);
  EXPECT_EQ(stub.requestCount(), std::size(texts) + 1);

  names.unknown("proxy.unknown-t.test");
  environment.set("http_proxy", "http://user:pr0xy-pass@proxy.unknown-t.test:3128");
  translatorAt(host);
  TranslationJob& failing = makeJob();
  failing.pushString("Four.", nullptr, "{u}", nullptr);
  ASSERT_TRUE(logger.waitFor("translation failure [pipetag={u}]"));
  failing.stop();
  EXPECT_EQ(logger.count("[pl=p1] translation failed [pipetag={u}]: Could not resolve proxy: "
                         "proxy.unknown-t.test (Name or service not known)"),
            1u);
  EXPECT_EQ(logger.count("pr0xy-pass"), 0u);
  EXPECT_EQ(names.lookups(host), 0);
}

}  // namespace
