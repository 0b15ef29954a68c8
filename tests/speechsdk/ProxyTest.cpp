// The REST path behind a forward proxy that the environment names, in a network where only the
// proxy resolves the cloud's names: the engine looks up the proxy's name, never the cloud's, and
// recognition and synthesis are answered through the proxy (absolute-form requests for http, a
// CONNECT tunnel for https); a host that no_proxy names goes direct.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HttpTransferProbe.h"
#include "SpeechTestUtil.h"
#include "speechsdk/HttpMulti.h"
#include "speechsdk/SpeechSdk.h"
#include "speechsdk/testing/ScriptedSpeechService.h"
#include "support/ForwardProxyStub.h"
#include "support/HttpStub.h"
#include "support/LoopbackListener.h"
#include "support/ScopedEnvironment.h"
#include "support/TestNameService.h"

namespace {

using namespace std::chrono_literals;
using namespace SpeechTest;
using SpeechEngine::HttpMulti;
using TestSupport::ForwardProxyStub;
using TestSupport::HttpStub;
using TestSupport::HttpStubRequest;
using TestSupport::HttpStubResponse;
using TestSupport::ScopedEnvironment;
using TestSupport::TestNameService;

constexpr const char* kKey = "PROXY-KEY-31d7";

using HttpTest::request;
using HttpTest::Seen;

HttpMulti::Result post(HttpMulti& engine, const std::string& url, const std::string& body,
                       std::string* answer = nullptr) {
  Seen seen;
  engine.start(request(url, body), seen.sink(), seen.done());
  HttpMulti::Result result = seen.wait();
  if (answer != nullptr) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    *answer = seen.body;
  }
  return result;
}

// The environment of a company network: every proxy variable unset but the test's own.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { environment.withoutProxies(); }

  // "http://<name>:<port>" of the proxy stub, as http_proxy names it; the name answers 127.0.0.1.
  std::string proxyUrl(const std::string& name, const std::string& credentials = "") const {
    return "http://" + credentials + name + ":" + std::to_string(proxy.port());
  }

  ScopedEnvironment environment;  // first made, last gone: no thread of the test reads it then
  TestNameService names;
  HttpStub stub;
  ForwardProxyStub proxy;
};

// Invariant: the cloud's name, unknown to this process, is never looked up; the proxy's name is,
// once for many transfers; each transfer reaches the service through the proxy (one absolute-form
// request each, for the name and port asked), and a host that no_proxy names is reached
// directly, with its own lookup and nothing at the proxy.
TEST_F(ProxyTest, PlainHttpGoesThroughTheProxyAndNoProxyHostsGoDirect) {
  const std::string cloud = "speech.behind-proxy-1.test";
  const std::string proxyName = "proxy.corp-1.test";
  const std::string direct = "speech.direct-1.test";
  names.unknown(cloud);
  proxy.route(cloud, stub.port());
  stub.setHandler([](const HttpStubRequest& r) {
    return HttpStubResponse::withStatus(200, r.path + ":" + r.body);
  });
  environment.set("http_proxy", proxyUrl(proxyName, "user:pr0xy-pass@"));
  environment.set("NO_PROXY", "localhost," + direct);

  const auto engine = HttpMulti::acquire();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string answer;
    const HttpMulti::Result result =
        post(*engine, "http://" + cloud + ":8080/stt", "n" + std::to_string(i), &answer);
    EXPECT_EQ(result.outcome, HttpMulti::Outcome::Completed) << result.error;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(answer, "/stt:n" + std::to_string(i));
  }
  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& request : asked) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.authority, cloud + ":8080");
  }
  EXPECT_EQ(names.lookups(cloud), 0);
  EXPECT_EQ(names.lookups(proxyName), 1);
  // The service saw the request as it would have directly, with the proxy's headers left out.
  const auto served = stub.requests();
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[0].header("Host"), cloud + ":8080");
  EXPECT_FALSE(served[0].hasHeader("Proxy-Authorization"));

  std::string answer;
  const HttpMulti::Result result =
      post(*engine, "http://" + direct + ":" + std::to_string(stub.port()) + "/d", "x", &answer);
  EXPECT_EQ(result.outcome, HttpMulti::Outcome::Completed) << result.error;
  EXPECT_EQ(answer, "/d:x");
  EXPECT_EQ(proxy.requestCount(), 3u);
  EXPECT_EQ(names.lookups(direct), 1);
  EXPECT_EQ(stub.requestCount(), 4u);
}

// Invariant: an https transfer through the proxy asks for a tunnel to the cloud's name and port,
// and the TLS handshake that goes through the tunnel still carries the cloud's name (so the
// service's certificate is checked against it). A listener that reads the client's first flight
// and hangs up stands for the service.
TEST_F(ProxyTest, HttpsGoesThroughATunnelThatStillCarriesTheName) {
  const std::string cloud = "speech.behind-proxy-2.test";
  const std::string proxyName = "proxy.corp-2.test";
  names.unknown(cloud);
  TestSupport::HelloCatcher service(cloud);
  proxy.route(cloud, service.port());
  environment.set("https_proxy", proxyUrl(proxyName));
  // http_proxy is for http alone: were it used, the proxy would see no CONNECT.
  environment.set("http_proxy", "http://unused.corp-2.test:9");

  const auto engine = HttpMulti::acquire();
  const HttpMulti::Result result = post(*engine, "https://" + cloud + "/tls", "tls");
  service.join();
  EXPECT_NE(result.outcome, HttpMulti::Outcome::Completed);
  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "CONNECT");
  EXPECT_EQ(asked[0].authority, cloud + ":443");
  EXPECT_NE(service.hello().find(cloud), std::string::npos)
      << "the handshake did not carry the name";
  EXPECT_EQ(names.lookups(cloud), 0);
  EXPECT_EQ(names.lookups(proxyName), 1);
  EXPECT_EQ(names.lookups("unused.corp-2.test"), 0);
}

// Invariant: a proxy whose name does not resolve fails the transfer in libcurl's words for it,
// without the proxy's credentials; a proxy that refuses connections makes the next transfer look
// its name up again (the answer used was the proxy's), and the cloud's name is never looked up.
TEST_F(ProxyTest, AProxyThatCannotBeReachedFailsTheTransferAndItsAnswerIsForgotten) {
  const std::string cloud = "speech.behind-proxy-3.test";
  names.unknown(cloud);
  names.unknown("proxy.unknown-3.test");
  environment.set("http_proxy", "http://user:pr0xy-pass@proxy.unknown-3.test:3128");
  const auto engine = HttpMulti::acquire();
  HttpMulti::Result result = post(*engine, "http://" + cloud + "/stt", "x");
  EXPECT_EQ(result.outcome, HttpMulti::Outcome::ConnectFailed);
  EXPECT_EQ(result.error,
            "Could not resolve proxy: proxy.unknown-3.test (Name or service not known)");

  // A port that refuses: bound, never listening.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  environment.set("http_proxy", "http://user:pr0xy-pass@proxy.refusing-3.test:" +
                                    std::to_string(ntohs(address.sin_port)));
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    result = post(*engine, "http://" + cloud + "/stt", "x");
    EXPECT_EQ(result.outcome, HttpMulti::Outcome::ConnectFailed);
    EXPECT_EQ(result.error.find("pr0xy-pass"), std::string::npos) << result.error;
    EXPECT_EQ(names.lookups("proxy.refusing-3.test"), i);
  }
  ::close(closed);
  EXPECT_EQ(names.lookups(cloud), 0);
}

// Invariant: the REST recognition engine behind the proxy gets the utterance's transcription, and
// the synthesis engine its audio, each from the service through the proxy.
TEST_F(ProxyTest, RecognitionAndSynthesisAreAnsweredThroughTheProxy) {
  const std::string cloud = "speech.behind-proxy-4.test";
  const std::string proxyName = "proxy.corp-4.test";
  names.unknown(cloud);
  proxy.route(cloud, stub.port());
  environment.set("http_proxy", proxyUrl(proxyName));
  const std::string audio = SpeechEngine::Testing::silentWav(0) + std::string(4000, 'a');
  stub.setHandler([&audio](const HttpStubRequest& r) {
    if (r.path == TestSupport::kRecognitionPath) {
      return HttpStubResponse::json(
          200, R"({"RecognitionStatus":"Success","DisplayText":"Hallo Welt.","Offset":0,)"
               R"("Duration":5000000})");
    }
    HttpStubResponse response = HttpStubResponse::withStatus(200, audio);
    response.headers = {{"Content-Type", "audio/x-wav"}};
    return response;
  });
  const std::string service = "http://" + cloud + ":8080";
  // Held throughout: both engines share it, and with it its lookups' cached answers.
  const auto engine = HttpMulti::acquire();

  {
    auto config = Speech::SpeechConfig::fromHost(service, kKey);
    config->setProperty(Speech::PropertyId::RecognitionLanguage, "de-DE");
    config->setRequestTimeouts(60s, 120s);
    auto stream = Speech::Audio::PushAudioInputStream::create(
        Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1));
    RecognitionLog log;
    auto recognizer = Speech::SpeechRecognizer::fromConfig(
        config, Speech::Audio::AudioConfig::fromStreamInput(stream));
    log.connect(*recognizer);
    recognizer->startContinuousRecognitionAsync().get();
    push(*stream, concat({tone(500), zeros(100)}));
    ASSERT_TRUE(log.waitForKind("recognized", 1, 120s));
    EXPECT_EQ(log.snapshot().back().text, "Hallo Welt.");
    recognizer.reset();
  }

  struct Output {
    static int onWrite(void* context, uint8_t* data, uint32_t size) {
      auto* self = static_cast<Output*>(context);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->bytes.append(reinterpret_cast<const char*>(data), size);
      return static_cast<int>(size);
    }
    static void onClose(void*) {}
    std::mutex mutex;
    std::string bytes;  // guarded by mutex
  } output;
  {
    auto config = Speech::SpeechConfig::fromHost(service, kKey);
    config->setSpeechSynthesisOutputFormat(
        Speech::SpeechSynthesisOutputFormat::Riff8Khz16BitMonoPcm);
    config->setProperty(Speech::PropertyId::SynthesisLanguage, "de-DE");
    config->setRequestTimeouts(60s, 120s);
    auto stream =
        Speech::Audio::PushAudioOutputStream::create(&output, &Output::onWrite, &Output::onClose);
    auto synthesizer = Speech::SpeechSynthesizer::fromConfig(
        config, Speech::Audio::AudioConfig::fromStreamOutput(stream));
    const Speech::SpeechSynthesisResult result = synthesizer->speakTextAsync("Hallo.").get();
    EXPECT_EQ(result.reason, Speech::ResultReason::SynthesizingAudioCompleted)
        << result.errorDetails;
    EXPECT_EQ(result.audioBytes, audio.size());
  }
  {
    std::lock_guard<std::mutex> lock(output.mutex);
    EXPECT_EQ(output.bytes, audio);
  }

  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& request : asked) EXPECT_EQ(request.authority, cloud + ":8080");
  const auto served = stub.requests();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(TestSupport::checkRecognitionRequest(served[0], kKey), "");
  EXPECT_EQ(TestSupport::checkSynthesisRequest(served[1], kKey), "");
  EXPECT_EQ(names.lookups(cloud), 0);
  EXPECT_EQ(names.lookups(proxyName), 1);
}

}  // namespace
