// The REST recognition engine against the loopback HTTP stub: what it sends, and how each
// answer or failure of the service is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "SpeechTestUtil.h"
#include "speechsdk/RestRecognitionEngine.h"
#include "speechsdk/RestSynthesisEngine.h"
#include "support/HttpStub.h"

namespace {

using namespace SpeechTest;
using TestSupport::HttpStub;
using TestSupport::HttpStubResponse;

constexpr const char* kKey = "TEST-KEY-5f2c9a";
constexpr const char* kSttPath = "/speech/recognition/conversation/cognitiveservices/v1";

class RestRecognitionTest : public ::testing::Test {
 protected:
  // A started recogniser against `url`; `key` may be empty.
  void open(const std::string& url, const std::string& key = kKey,
            std::chrono::milliseconds total = 10s) {
    auto config = Speech::SpeechConfig::fromHost(url, key);
    config->setProperty(Speech::PropertyId::RecognitionLanguage, "de-DE");
    config->setProfanity(Speech::ProfanityOption::Raw);
    config->setRequestTimeouts(2s, total);
    stream = Speech::Audio::PushAudioInputStream::create(
        Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1));
    recognizer.reset();
    recognizer = Speech::SpeechRecognizer::fromConfig(
        config, Speech::Audio::AudioConfig::fromStreamInput(stream));
    log = std::make_unique<RecognitionLog>();
    log->connect(*recognizer);
    recognizer->startContinuousRecognitionAsync().get();
  }

  void close() {
    recognizer.reset();
    stream.reset();
  }

  // 500 ms of speech and the 100 ms of zeros that end it: 4800 samples.
  void utterance() { push(*stream, concat({tone(500), zeros(100)})); }

  HttpStub stub;
  std::unique_ptr<RecognitionLog> log;  // before the recogniser: it outlives the handlers
  std::shared_ptr<Speech::Audio::PushAudioInputStream> stream;
  std::shared_ptr<Speech::SpeechRecognizer> recognizer;
};

TEST_F(RestRecognitionTest, PostsTheUtteranceAsSixteenKilohertzWav) {
  stub.enqueue(HttpStubResponse::json(
      200,
      R"({"RecognitionStatus":"Success","DisplayText":"Hallo Welt.","Offset":0,"Duration":5000000})"));
  open(stub.url());
  utterance();
  ASSERT_TRUE(log->waitForKind("recognized"));
  EXPECT_EQ(log->snapshot().back().text, "Hallo Welt.");

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(TestSupport::checkRecognitionRequest(r, kKey), "");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kSttPath);
  EXPECT_EQ(r.queryParam("language"), "de-DE");
  EXPECT_EQ(r.queryParam("format"), "simple");
  EXPECT_EQ(r.queryParam("profanity"), "raw");
  EXPECT_EQ(r.header("Content-Type"), "audio/wav; codecs=audio/pcm; samplerate=16000");
  EXPECT_EQ(r.header("Ocp-Apim-Subscription-Key"), kKey);
  EXPECT_NE(r.header("User-Agent"), "");
  const TestSupport::WavInfo wav = TestSupport::parseWav(r.body);
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.format, 1);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bitsPerSample, 16);
  EXPECT_EQ(wav.sampleRate, 16000u);
  ASSERT_EQ(wav.samples.size(), 2u * 4800u);
  // Upsampled, not repeated: the new sample between two inputs lies between them.
  const std::vector<int16_t> in = tone(500);
  EXPECT_EQ(wav.samples[2 * 1000], in[1000]);
  EXPECT_NE(wav.samples[2 * 1000 + 1], in[1000]);
  EXPECT_GE(wav.samples[2 * 1000 + 1], std::min(in[1000], in[1001]) - 40);
  EXPECT_LE(wav.samples[2 * 1000 + 1], std::max(in[1000], in[1001]) + 40);
}

// One request per utterance, cut at 30 s of continuous speech, at 100 ms of exact zeros and at
// a 500-ms pause of quiet audio.
TEST_F(RestRecognitionTest, CutsUtterancesAtThirtySecondsZerosAndPauses) {
  for (const char* text : {"a", "b", "c"}) {
    stub.enqueue(HttpStubResponse::json(
        200, std::string(R"({"RecognitionStatus":"Success","DisplayText":")") + text + "\"}"));
  }
  open(stub.url());
  push(*stream, tone(31000));
  push(*stream, zeros(100));
  push(*stream, concat({tone(500), quiet(600)}));
  ASSERT_TRUE(log->waitForKind("recognized", 3, 20s));
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  const size_t expected[] = {240000, 8000 + 800, 4000 + 4000};  // samples at 8 kHz
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TestSupport::WavInfo wav = TestSupport::parseWav(requests[i].body);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.samples.size(), 2 * expected[i]);
  }
  std::vector<std::string> texts;
  for (const auto& e : log->snapshot()) {
    if (e.kind == "recognized") texts.push_back(e.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
}

// A Success answer with `arrays` arrays inside one another beside its text: one level more.
std::string nestedSuccess(size_t arrays) {
  return R"({"RecognitionStatus":"Success","DisplayText":"Hello.","x":)" +
         std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST_F(RestRecognitionTest, EachRecognitionStatusAndMalformedAnswer) {
  struct Case {
    std::string body;
    const char* kind;
    const char* text;
  };
  // An answer nested too deep is refused as one that is not JSON. (An answer may hold 64 KiB:
  // 30,000 levels fit.)
  const char* const notAnObject = "HTTP 200 with a body that is not a JSON object";
  const Case cases[] = {
      {R"({"RecognitionStatus":"Success","DisplayText":"Hello."})", "recognized", "Hello."},
      {R"({"RecognitionStatus":"NoMatch"})", "nomatch", ""},
      {R"({"RecognitionStatus":"InitialSilenceTimeout"})", "nomatch", ""},
      {R"({"RecognitionStatus":"BabbleTimeout"})", "nomatch", ""},
      {R"({"RecognitionStatus":"Error"})", "canceled", "HTTP 200"},
      {R"({"RecognitionStatus":"Success"})", "canceled", "HTTP 200"},
      {R"({"RecognitionStatus":"Success","DisplayText":7})", "canceled", "HTTP 200"},
      {"<html>hello</html>", "canceled", notAnObject},
      {"[1,2]", "canceled", notAnObject},
      {nestedSuccess(63), "recognized", "Hello."},
      {nestedSuccess(64), "canceled", notAnObject},
      {nestedSuccess(30000), "canceled", notAnObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    stub.enqueue(HttpStubResponse::json(200, c.body));
    open(stub.url());
    utterance();
    ASSERT_TRUE(log->waitFor([](const auto& all) { return all.size() >= 2; }));
    const auto entry = log->snapshot()[1];
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_NE(entry.text.find(c.text), std::string::npos) << entry.text;
    if (entry.kind == "canceled") {
      EXPECT_EQ(entry.errorCode, Speech::CancellationErrorCode::ServiceError);
      EXPECT_FALSE(entry.gaveUp) << "one answer that is not the service's";
      ASSERT_TRUE(log->waitForKind("stopped"));
    }
    close();
  }
}

// The status decides the code, and whether the engine gives up on the service: it does when the
// service will keep refusing for a while (a key, a quota, a service that is down) or the request
// is wrong (a wrong address, region or language, a redirect), not for one failed request.
TEST_F(RestRecognitionTest, HttpErrorsCancelWithTheStatusButNeverTheKey) {
  struct Case {
    int status;
    Speech::CancellationErrorCode code;
    bool gaveUp;
    size_t bodyBytes;  // of filler after the key
  };
  const Case cases[] = {
      {401, Speech::CancellationErrorCode::AuthenticationFailure, true, 0},
      {403, Speech::CancellationErrorCode::Forbidden, true, 0},
      {429, Speech::CancellationErrorCode::TooManyRequests, true, 0},
      {400, Speech::CancellationErrorCode::BadRequest, true, 0},
      {404, Speech::CancellationErrorCode::BadRequest, true, 0},
      {408, Speech::CancellationErrorCode::ServiceTimeout, false, 0},
      {500, Speech::CancellationErrorCode::ServiceError, false, 0},
      {502, Speech::CancellationErrorCode::ServiceError, false, 0},
      {503, Speech::CancellationErrorCode::ServiceUnavailable, true, 0},
      {504, Speech::CancellationErrorCode::ServiceTimeout, false, 0},
      {302, Speech::CancellationErrorCode::BadRequest, true, 0},  // redirects are never followed
      // An error text too long to read: the status still decides.
      {401, Speech::CancellationErrorCode::AuthenticationFailure, true, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HttpStubResponse response = HttpStubResponse::withStatus(
        c.status, std::string("key ") + kKey + std::string(c.bodyBytes, 'x'));
    if (c.status == 302) response.headers = {{"Location", "http://127.0.0.2:1/elsewhere"}};
    stub.enqueue(response);
    const size_t before = stub.requestCount();
    open(stub.url());
    utterance();
    ASSERT_TRUE(log->waitForKind("stopped"));
    const auto entries = log->snapshot();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].kind, "canceled");
    EXPECT_EQ(entries[1].cancelReason, Speech::CancellationReason::Error);
    EXPECT_EQ(entries[1].errorCode, c.code);
    EXPECT_EQ(entries[1].gaveUp, c.gaveUp);
    EXPECT_NE(entries[1].text.find("HTTP " + std::to_string(c.status)), std::string::npos)
        << entries[1].text;
    EXPECT_EQ(entries[1].text.find(kKey), std::string::npos);
    EXPECT_EQ(stub.requestCount(), before + 1);
    close();
  }
}

TEST_F(RestRecognitionTest, RefusedConnectionIsAConnectionFailure) {
  std::string url;
  {
    HttpStub gone;
    url = gone.url();
  }  // stopped: nothing listens on its port any more
  open(url);
  utterance();
  ASSERT_TRUE(log->waitForKind("stopped"));
  const auto entries = log->snapshot();
  ASSERT_EQ(entries[1].kind, "canceled");
  EXPECT_EQ(entries[1].errorCode, Speech::CancellationErrorCode::ConnectionFailure);
  EXPECT_FALSE(entries[1].gaveUp) << "one failed request";
  EXPECT_EQ(entries[1].text.find(kKey), std::string::npos);
}

TEST_F(RestRecognitionTest, StalledServerHitsTheTimeLimit) {
  HttpStubResponse stall;
  stall.stall = true;
  stub.enqueue(stall);
  open(stub.url(), kKey, 300ms);
  utterance();
  ASSERT_TRUE(log->waitForKind("stopped"));
  const auto entries = log->snapshot();
  ASSERT_EQ(entries[1].kind, "canceled");
  EXPECT_EQ(entries[1].errorCode, Speech::CancellationErrorCode::ServiceTimeout);
  EXPECT_FALSE(entries[1].gaveUp) << "one failed request";
  EXPECT_NE(entries[1].text.find("timed out"), std::string::npos) << entries[1].text;
}

TEST_F(RestRecognitionTest, StopAbortsARequestInFlight) {
  HttpStubResponse stall;
  stall.stall = true;
  stub.enqueue(stall);
  open(stub.url());  // 10 s limit: only the abort can end the request in time
  utterance();
  ASSERT_TRUE(stub.waitForRequests(1, 10s));
  const auto before = std::chrono::steady_clock::now();
  recognizer->stopContinuousRecognitionAsync().get();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(log->kinds(), (std::vector<std::string>{"started", "stopped"}));
}

TEST_F(RestRecognitionTest, RequestsShareOneConnectionAndSendNoKeyWhenNoneIsSet) {
  stub.enqueue(HttpStubResponse::json(200, R"({"RecognitionStatus":"Success","DisplayText":"a"})"));
  stub.enqueue(HttpStubResponse::json(200, R"({"RecognitionStatus":"Success","DisplayText":"b"})"));
  open(stub.url(), "");
  utterance();
  ASSERT_TRUE(log->waitForKind("recognized", 1));
  utterance();
  ASSERT_TRUE(log->waitForKind("recognized", 2));
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(stub.connectionCount(), 1u);
  EXPECT_EQ(TestSupport::checkRecognitionRequest(requests[0], ""), "");
  EXPECT_EQ(TestSupport::checkRecognitionRequest(requests[1], ""), "");
}

// The outcome of one asynchronous request, and where its callbacks ran.
template <class Outcome>
struct AsyncDone {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Outcome> outcome;  // guarded by mutex
  int calls = 0;                   // guarded by mutex
  std::thread::id thread;          // guarded by mutex

  std::function<void(Outcome)> handler() {
    return [this](Outcome o) {
      std::lock_guard<std::mutex> lock(mutex);
      outcome = std::move(o);
      ++calls;
      thread = std::this_thread::get_id();
      changed.notify_all();
    };
  }
  Outcome wait() {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return outcome.has_value(); }));
    return outcome.value_or(Outcome{});
  }
};

SpeechEngine::ServiceSettings settingsFor(const std::string& url) {
  SpeechEngine::ServiceSettings settings;
  settings.recognitionUrl = url + kSttPath;
  settings.synthesisUrl = url + TestSupport::kSynthesisPath;
  settings.key = kKey;
  settings.connectTimeout = 2s;
  settings.totalTimeout = 20s;
  return settings;
}

// The asynchronous contract of both REST engines, which the cores rely on: the request call
// returns at once and onDone comes once, on another thread; an abort before the request ends it
// unsent with Aborted, rearm() clears it; an abort while the service keeps the request waiting
// ends it with Aborted; destroying an engine with a request in flight calls nothing of it.
TEST(RestEngineContractTest, RequestsAbortsAndDestructionOfBothEngines) {
  HttpStub stub;
  stub.setHandler([](const TestSupport::HttpStubRequest& r) {
    if (r.queryParam("stall") == "1" || r.body.find("stall") != std::string::npos) {
      HttpStubResponse stall;
      stall.stall = true;
      return stall;
    }
    if (r.path == kSttPath) {
      return HttpStubResponse::json(200, R"({"RecognitionStatus":"Success","DisplayText":"ok"})");
    }
    HttpStubResponse audio = HttpStubResponse::withStatus(200, "RIFF-audio");
    audio.headers = {{"Content-Type", "audio/x-wav"}};
    return audio;
  });
  const SpeechEngine::ServiceSettings settings = settingsFor(stub.url());
  SpeechEngine::ServiceSettings stalling = settingsFor(stub.url());
  stalling.recognitionUrl += "?stall=1";

  using RecognitionDone = AsyncDone<SpeechEngine::RecognitionOutcome>;
  using SynthesisDone = AsyncDone<SpeechEngine::SynthesisOutcome>;
  using RecognitionKind = SpeechEngine::RecognitionOutcome::Kind;
  using SynthesisKind = SpeechEngine::SynthesisOutcome::Kind;
  const auto noAudio = [](const uint8_t*, size_t) {};
  std::string audio;
  const auto keepAudio = [&](const uint8_t* data, size_t size) {
    audio.append(reinterpret_cast<const char*>(data), size);
  };

  {
    SCOPED_TRACE("answers");
    SpeechEngine::RestRecognitionEngine recognition(settings);
    RecognitionDone recognized;
    recognition.recognizeAsync(tone(200), 8000, nullptr, recognized.handler());
    EXPECT_EQ(recognized.wait().text, "ok");
    SpeechEngine::RestSynthesisEngine synthesis(settings);
    SynthesisDone spoken;
    synthesis.synthesizeAsync("hello", keepAudio, spoken.handler());
    EXPECT_EQ(spoken.wait().kind, SynthesisKind::Completed);
    EXPECT_EQ(audio, "RIFF-audio");
    for (auto* thread : {&recognized.thread, &spoken.thread}) {
      EXPECT_NE(*thread, std::this_thread::get_id());
    }
  }
  {
    SCOPED_TRACE("aborted before the request, then rearmed");
    const size_t before = stub.requestCount();
    SpeechEngine::RestRecognitionEngine recognition(settings);
    SpeechEngine::RestSynthesisEngine synthesis(settings);
    recognition.abort();
    synthesis.abort();
    RecognitionDone recognized;
    SynthesisDone spoken;
    recognition.recognizeAsync(tone(200), 8000, nullptr, recognized.handler());
    synthesis.synthesizeAsync("hello", noAudio, spoken.handler());
    EXPECT_EQ(recognized.wait().kind, RecognitionKind::Aborted);
    EXPECT_EQ(spoken.wait().kind, SynthesisKind::Aborted);
    EXPECT_EQ(stub.requestCount(), before);
    recognition.rearm();
    RecognitionDone again;
    recognition.recognizeAsync(tone(200), 8000, nullptr, again.handler());
    EXPECT_EQ(again.wait().kind, RecognitionKind::Recognized);
  }
  {
    SCOPED_TRACE("aborted while the service waits");
    SpeechEngine::RestRecognitionEngine recognition(stalling);
    SpeechEngine::RestSynthesisEngine synthesis(settings);
    RecognitionDone recognized;
    SynthesisDone spoken;
    const size_t before = stub.requestCount();
    recognition.recognizeAsync(tone(200), 8000, nullptr, recognized.handler());
    synthesis.synthesizeAsync("stall", noAudio, spoken.handler());
    ASSERT_TRUE(stub.waitForRequests(before + 2, 30s));
    recognition.abort();
    synthesis.abort();
    EXPECT_EQ(recognized.wait().kind, RecognitionKind::Aborted);
    EXPECT_EQ(spoken.wait().kind, SynthesisKind::Aborted);
  }
  {
    SCOPED_TRACE("destroyed in flight");
    RecognitionDone recognized;
    SynthesisDone spoken;
    const size_t before = stub.requestCount();
    {
      SpeechEngine::RestRecognitionEngine recognition(stalling);
      SpeechEngine::RestSynthesisEngine synthesis(settings);
      recognition.recognizeAsync(tone(200), 8000, nullptr, recognized.handler());
      synthesis.synthesizeAsync("stall", noAudio, spoken.handler());
      ASSERT_TRUE(stub.waitForRequests(before + 2, 30s));
    }
    // A later request's answer shows that the HTTP engine has gone past the destroyed ones.
    SpeechEngine::RestRecognitionEngine later(settings);
    RecognitionDone laterDone;
    later.recognizeAsync(tone(200), 8000, nullptr, laterDone.handler());
    EXPECT_EQ(laterDone.wait().kind, RecognitionKind::Recognized);
    for (int calls : {recognized.calls, spoken.calls}) EXPECT_EQ(calls, 0);
  }
}

}  // namespace
