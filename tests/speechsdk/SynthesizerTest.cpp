// SpeechSynthesizer: the REST engine against the loopback stub, and the behaviour the synthesis
// job relies on (event order, waiting, stop speaking, release).
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "SpeechTestUtil.h"
#include "speechsdk/SpeechSynthesizer.h"
#include "speechsdk/WorkerPool.h"
#include "speechsdk/testing/ScriptedSpeechService.h"
#include "support/HttpStub.h"

namespace {

using namespace SpeechTest;
using SpeechEngine::Strand;
using SpeechEngine::Testing::ScriptedSpeechService;
using SpeechEngine::Testing::ScriptedSynthesis;
using TestSupport::HttpStub;
using TestSupport::HttpStubResponse;

constexpr const char* kKey = "SYN-KEY-77aa";

std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The names of the process's threads now.
std::vector<std::string> processThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// What the synthesiser did, in order: "started", "write:<bytes>", "synthesizing",
// "completed", "canceled", "close".
struct SynthesisLog {
  static int onWrite(void* context, uint8_t* data, uint32_t size) {
    auto* self = static_cast<SynthesisLog*>(context);
    self->add("write:" + std::to_string(size), std::string(reinterpret_cast<char*>(data), size));
    if (self->afterWrite) self->afterWrite();
    return static_cast<int>(size);
  }
  static void onClose(void* context) { static_cast<SynthesisLog*>(context)->add("close"); }

  void connect(Speech::SpeechSynthesizer& synthesizer) {
    synthesizer.synthesisStarted.connect([this](const auto&) { add("started"); });
    synthesizer.synthesizing.connect([this](const auto&) { add("synthesizing"); });
    synthesizer.synthesisCompleted.connect([this](const auto&) { add("completed"); });
    synthesizer.synthesisCanceled.connect([this](const Speech::SpeechSynthesisEventArgs& e) {
      add("canceled");
      std::lock_guard<std::mutex> lock(mutex);
      cancelDetails = e.result.errorDetails;
      cancelCode = e.result.errorCode;
    });
  }

  // Notifies under the lock: once a waiter has seen the event, the callback that added it no
  // longer touches the log, which may then go (even while a detached layer thread is still
  // returning from the callback).
  void add(std::string event, std::string audio = {}) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    if (released.load()) lateCallbacks.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(std::move(event));
      this->audio += audio;
      threads.push_back(std::this_thread::get_id());
      threadNames.push_back(currentThreadName());
      inside.fetch_sub(1);
      changed.notify_all();
    }
  }

  bool waitFor(const std::string& event, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  }

  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  std::vector<std::string> threadNames;
  std::string audio;
  std::string cancelDetails;
  Speech::CancellationErrorCode cancelCode = Speech::CancellationErrorCode::NoError;
  std::function<void()> afterWrite;   // runs inside the write callback, after it has logged
  std::atomic<int> inside{0};         // callbacks running now
  std::atomic<int> overlaps{0};       // callbacks that started while another ran
  std::atomic<bool> released{false};  // set by a test once the synthesiser's release returned
  std::atomic<int> lateCallbacks{0};  // callbacks after that
};

std::shared_ptr<Speech::SpeechSynthesizer> makeSynthesizer(const std::string& url,
                                                           SynthesisLog& log,
                                                           const std::string& voice = "",
                                                           std::chrono::milliseconds total = 10s) {
  auto config = Speech::SpeechConfig::fromHost(url, kKey);
  config->setSpeechSynthesisOutputFormat(Speech::SpeechSynthesisOutputFormat::Riff8Khz16BitMonoPcm);
  config->setProperty(Speech::PropertyId::SynthesisLanguage, "de-DE");
  config->setProperty(Speech::PropertyId::SynthesisVoice, voice);
  config->setProfanity(Speech::ProfanityOption::Raw);
  config->setRequestTimeouts(2s, total);
  auto output = Speech::Audio::PushAudioOutputStream::create(&log, &SynthesisLog::onWrite,
                                                             &SynthesisLog::onClose);
  auto synthesizer = Speech::SpeechSynthesizer::fromConfig(
      config, Speech::Audio::AudioConfig::fromStreamOutput(output));
  log.connect(*synthesizer);
  return synthesizer;
}

std::string pattern(size_t bytes, char seed) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(seed + i * 7);
  return out;
}

TEST(SynthesizerRestTest, SpeaksSsmlAndStreamsTheAudioInBlocks) {
  HttpStub stub;
  const std::string wav = SpeechEngine::Testing::silentWav(0) + pattern(7000, 'a');
  const std::string more = pattern(5000, 'b');
  HttpStubResponse response;
  response.headers = {{"Content-Type", "audio/x-wav"}};
  response.body = wav;
  response.parts = {more};
  response.partDelay = 20ms;
  response.chunked = true;
  stub.enqueue(response);

  SynthesisLog log;
  auto synthesizer = makeSynthesizer(stub.url(), log);
  const Speech::SpeechSynthesisResult result =
      synthesizer->speakTextAsync("Guten <Tag> & 'so'").get();
  // The wait returned: every write of this text is done.
  EXPECT_EQ(result.reason, Speech::ResultReason::SynthesizingAudioCompleted);
  const auto events = log.snapshot();
  EXPECT_EQ(log.audio, wav + more);
  EXPECT_EQ(result.audioBytes, wav.size() + more.size());
  EXPECT_EQ(log.audio.substr(0, 4), "RIFF");
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), "started");
  EXPECT_EQ(events.back(), "completed");
  for (size_t i = 1; i + 1 < events.size(); i += 2) {
    SCOPED_TRACE(i);
    ASSERT_EQ(events[i].rfind("write:", 0), 0u);
    EXPECT_LE(std::stoul(events[i].substr(6)), 3200u);
    EXPECT_EQ(events[i + 1], "synthesizing");
  }
  for (std::thread::id id : log.threads) EXPECT_NE(id, std::this_thread::get_id());

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(TestSupport::checkSynthesisRequest(r, kKey), "");
  EXPECT_EQ(TestSupport::parseSsml(r.body).text, "Guten <Tag> & 'so'");
  EXPECT_EQ(r.body,
            "<speak version='1.0' xml:lang='de-DE'><voice name='de-DE-KatjaNeural'>Guten "
            "&lt;Tag&gt; &amp; &apos;so&apos;</voice></speak>");

  synthesizer.reset();
  EXPECT_EQ(log.snapshot().back(), "close");
}

// The service's first bytes may arrive in pieces smaller than the RIFF header: the first block
// still holds the whole header, and later pieces are handed on as they arrive.
TEST(SynthesizerRestTest, FirstBlockHoldsTheWholeRiffHeader) {
  HttpStub stub;
  const std::string wav = SpeechEngine::Testing::silentWav(0) + pattern(100, 'c');
  HttpStubResponse response;
  response.headers = {{"Content-Type", "audio/x-wav"}};
  response.body = wav.substr(0, 10);
  response.parts = {wav.substr(10, 20), wav.substr(30, 20), wav.substr(50)};
  response.partDelay = 20ms;
  stub.enqueue(response);

  SynthesisLog log;
  auto synthesizer = makeSynthesizer(stub.url(), log);
  EXPECT_EQ(synthesizer->speakTextAsync("x").get().reason,
            Speech::ResultReason::SynthesizingAudioCompleted);
  const auto events = log.snapshot();
  ASSERT_GE(events.size(), 3u);
  ASSERT_EQ(events[1].rfind("write:", 0), 0u);
  EXPECT_GE(std::stoul(events[1].substr(6)), 44u);
  EXPECT_EQ(log.audio, wav);
}

TEST(SynthesizerRestTest, FailuresCancelWithTheStatus) {
  struct Case {
    int status;
    const char* contentType;
    Speech::CancellationErrorCode code;
    const char* details;
  };
  const Case cases[] = {
      {401, "text/plain", Speech::CancellationErrorCode::AuthenticationFailure, "HTTP 401"},
      {429, "text/plain", Speech::CancellationErrorCode::TooManyRequests, "HTTP 429"},
      {500, "text/plain", Speech::CancellationErrorCode::ServiceError, "HTTP 500"},
      {200, "text/html", Speech::CancellationErrorCode::ServiceError, "not audio"},
      // An endless error text is cut off unread; the status still decides.
      {403, "text/plain", Speech::CancellationErrorCode::Forbidden, "HTTP 403"},
  };
  HttpStub stub;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HttpStubResponse response = HttpStubResponse::withStatus(
        c.status, c.status == 403 ? std::string(1 << 20, 'x') : "<b>no</b>");
    response.headers = {{"Content-Type", c.contentType}};
    stub.enqueue(response);
    SynthesisLog log;
    auto synthesizer = makeSynthesizer(stub.url(), log, "de-DE-ConradNeural");
    const auto result = synthesizer->speakTextAsync("Hallo").get();
    EXPECT_EQ(result.reason, Speech::ResultReason::Canceled);
    EXPECT_EQ(result.cancellationReason, Speech::CancellationReason::Error);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"started", "canceled"}));
    EXPECT_EQ(log.cancelCode, c.code);
    EXPECT_NE(log.cancelDetails.find(c.details), std::string::npos) << log.cancelDetails;
    EXPECT_EQ(log.cancelDetails.find(kKey), std::string::npos);
    EXPECT_EQ(log.audio, "");
  }
}

// Stop speaking, from another thread, ends a request that the service never answers.
TEST(SynthesizerRestTest, StopSpeakingEndsARequestInFlight) {
  HttpStub stub;
  HttpStubResponse stall;
  stall.stall = true;
  stub.enqueue(stall);
  SynthesisLog log;
  auto synthesizer = makeSynthesizer(stub.url(), log);
  auto speak = synthesizer->speakTextAsync("never answered");
  ASSERT_TRUE(stub.waitForRequests(1, 10s));
  std::thread stopper([&] { synthesizer->stopSpeakingAsync().get(); });
  stopper.join();
  // The stop is complete: the speak has ended and reported its cancellation.
  ASSERT_EQ(speak.wait_for(0s), std::future_status::ready);
  const auto result = speak.get();
  EXPECT_EQ(result.reason, Speech::ResultReason::Canceled);
  EXPECT_EQ(result.cancellationReason, Speech::CancellationReason::CancelledByUser);
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"started", "canceled"}));
}

TEST(SynthesizerTest, StopSpeakingCancelsTheCurrentAndQueuedRequests) {
  ScriptedSpeechService service;
  service.addSynthesis(ScriptedSynthesis::hung({SpeechEngine::Testing::silentWav(100)}));
  service.addSynthesis(ScriptedSynthesis::pieces({"queued"}));
  service.addSynthesis(ScriptedSynthesis::pieces({"after"}));
  SynthesisLog log;
  auto synthesizer = makeSynthesizer("http://127.0.0.1:9", log);
  auto first = synthesizer->speakTextAsync("one");
  auto second = synthesizer->speakTextAsync("two");
  ASSERT_TRUE(log.waitFor("synthesizing"));
  synthesizer->stopSpeakingAsync().get();
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(first.get().reason, Speech::ResultReason::Canceled);
  EXPECT_EQ(second.get().reason, Speech::ResultReason::Canceled);
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"started", "write:144", "synthesizing",
                                                      "canceled", "canceled"}));
  // The synthesiser stays usable.
  EXPECT_EQ(synthesizer->speakTextAsync("three").get().reason,
            Speech::ResultReason::SynthesizingAudioCompleted);
  EXPECT_EQ(service.spokenTexts(), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(service.synthesizerSettings().at(0).synthesisLanguage, "de-DE");
}

TEST(SynthesizerTest, ReleasingFromInsideAHandlerDoesNotDeadlock) {
  ScriptedSpeechService service;
  service.addSynthesis(
      ScriptedSynthesis::pieces({SpeechEngine::Testing::silentWav(0), "b", "c"}, 5ms));
  SynthesisLog log;
  std::shared_ptr<Speech::SpeechSynthesizer> holder = makeSynthesizer("http://127.0.0.1:9", log);
  std::latch released(1);
  holder->synthesizing.connect([&](const auto&) {
    if (holder) {
      holder.reset();
      released.count_down();
    }
  });
  auto speak = holder->speakTextAsync("x");
  released.wait();
  // The speak ends as cancelled once the handler has returned; no further block is written.
  EXPECT_EQ(speak.get().reason, Speech::ResultReason::Canceled);
  ASSERT_TRUE(log.waitFor("close"));
  const auto events = log.snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "write:44"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "write:1"), 0);
}

// Invariant: releasing from another thread waits for a callback in progress, ends the speak,
// and runs the close callback before it returns.
TEST(SynthesizerTest, ReleasingWaitsForTheRunningCallbackAndEndsTheSpeak) {
  ScriptedSpeechService service;
  service.addSynthesis(ScriptedSynthesis::hung({SpeechEngine::Testing::silentWav(0)}));
  SynthesisLog log;
  auto synthesizer = makeSynthesizer("http://127.0.0.1:9", log);
  std::latch entered(1);
  std::atomic<bool> releasing{false};
  std::atomic<bool> handlerDone{false};
  synthesizer->synthesizing.connect([&](const auto&) {
    entered.count_down();
    while (!releasing.load()) std::this_thread::yield();
    std::this_thread::sleep_for(30ms);
    handlerDone = true;
  });
  auto speak = synthesizer->speakTextAsync("x");
  entered.wait();
  releasing = true;
  synthesizer.reset();
  EXPECT_TRUE(handlerDone.load());
  ASSERT_EQ(speak.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(speak.get().reason, Speech::ResultReason::Canceled);
  EXPECT_EQ(log.snapshot().back(), "close");
}

// An engine whose abort lands late, as on a loaded machine, and whose requests take a while.
class SlowAbortEngine : public SpeechEngine::ISynthesisEngine {
 public:
  SpeechEngine::SynthesisOutcome synthesize(
      const std::string&, const std::function<void(const uint8_t*, size_t)>&) override {
    std::unique_lock<std::mutex> lock(_mutex);
    SpeechEngine::SynthesisOutcome outcome;
    if (_changed.wait_for(lock, 200ms, [this] { return _aborted; })) {
      outcome.kind = SpeechEngine::SynthesisOutcome::Kind::Aborted;
    }
    return outcome;
  }
  void abort() override {
    abortEntered.count_down();
    std::this_thread::sleep_for(50ms);  // the window in which a new request could slip in
    std::lock_guard<std::mutex> lock(_mutex);
    _aborted = true;
    _changed.notify_all();
  }
  void rearm() override {
    std::lock_guard<std::mutex> lock(_mutex);
    _aborted = false;
  }

  std::latch abortEntered{1};

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _aborted = false;  // guarded by _mutex
};

// Invariant: stop speaking ends the requests asked for before it, never one asked for while its
// abort is still on the way.
TEST(SynthesizerTest, StopSpeakingNeverCancelsALaterRequest) {
  SlowAbortEngine* engine = nullptr;
  ScopedEngineFactories factories({}, [&](const SpeechEngine::ServiceSettings&) {
    auto made = std::make_unique<SlowAbortEngine>();
    engine = made.get();
    return made;
  });
  SynthesisLog log;
  auto synthesizer = makeSynthesizer("http://127.0.0.1:9", log);
  std::thread stopper([&] { synthesizer->stopSpeakingAsync().get(); });
  engine->abortEntered.wait();
  const auto result = synthesizer->speakTextAsync("after the stop").get();
  stopper.join();
  EXPECT_EQ(result.reason, Speech::ResultReason::SynthesizingAudioCompleted);
}

TEST(SynthesizerTest, EngineFailureAndCreationFailure) {
  ScriptedSpeechService service;
  service.addSynthesis(ScriptedSynthesis::failure(Speech::CancellationErrorCode::ServiceError,
                                                  "synthesis request failed: HTTP 500"));
  SynthesisLog log;
  auto synthesizer = makeSynthesizer("http://127.0.0.1:9", log);
  const auto result = synthesizer->speakTextAsync("x").get();
  EXPECT_EQ(result.cancellationReason, Speech::CancellationReason::Error);
  EXPECT_EQ(result.errorDetails, "synthesis request failed: HTTP 500");
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"started", "canceled"}));

  service.failNextSynthesizer("no synthesiser today");
  SynthesisLog other;
  EXPECT_THROW(makeSynthesizer("http://127.0.0.1:9", other), Speech::SpeechException);
}

// One of many synthesisers speaking at once, with what it wrote and its texts' futures.
struct Speaker {
  SynthesisLog log;
  std::shared_ptr<Speech::SpeechSynthesizer> synthesizer;
  std::vector<std::future<Speech::SpeechSynthesisResult>> spoken;
};

std::vector<std::unique_ptr<Speaker>> makeSpeakers(int count) {
  std::vector<std::unique_ptr<Speaker>> speakers;
  for (int i = 0; i < count; ++i) {
    auto speaker = std::make_unique<Speaker>();
    speaker->synthesizer = makeSynthesizer("http://127.0.0.1:9", speaker->log);
    speakers.push_back(std::move(speaker));
  }
  return speakers;
}

// The audio the scripted service answers `text` with: a RIFF header cut smaller than itself, then
// bytes that name the text, in pieces of which one is longer than a block.
std::vector<std::string> audioPiecesFor(const std::string& text) {
  const std::string wav = SpeechEngine::Testing::silentWav(0) + pattern(5000, text.back()) + text;
  return {wav.substr(0, 10), wav.substr(10, 30), wav.substr(40, 1000), wav.substr(1040)};
}

std::string audioFor(const std::string& text) {
  std::string all;
  for (const std::string& piece : audioPiecesFor(text)) all += piece;
  return all;
}

// Invariant: however many synthesisers speak at once, each writes exactly its own audio, in the
// order its texts were asked for, with the header whole in the first block and no block above
// 3200 bytes; each text ends with one completion; a synthesiser's callbacks never overlap and run
// on the shared worker threads, of which there are a fixed few, and no synthesiser has a thread.
TEST(SynthesizerTest, ManySynthesisersSpeakAtOnceEachWithItsOwnAudio) {
  constexpr int kSynthesizers = 500;
  ScriptedSpeechService service;
  service.setSynthesisScript(
      [](const std::string& text) { return ScriptedSynthesis::pieces(audioPiecesFor(text)); });
  std::vector<std::unique_ptr<Speaker>> speakers = makeSpeakers(kSynthesizers);
  for (int i = 0; i < kSynthesizers; ++i) {
    for (const char* part : {"-a", "-b"}) {
      speakers[i]->spoken.push_back(
          speakers[i]->synthesizer->speakTextAsync("s" + std::to_string(i) + part));
    }
  }
  const int maxPoolThreads =
      static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  EXPECT_GE(Strand::poolThreads(), 1);
  EXPECT_LE(Strand::poolThreads(), maxPoolThreads);
  const std::vector<std::string> names = processThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "sdkSynth"), 0);
  EXPECT_LE(std::count(names.begin(), names.end(), "sdkWork"), maxPoolThreads);

  for (int i = 0; i < kSynthesizers; ++i) {
    SCOPED_TRACE(i);
    Speaker& speaker = *speakers[i];
    const std::string a = "s" + std::to_string(i) + "-a";
    const std::string b = "s" + std::to_string(i) + "-b";
    const auto first = speaker.spoken[0].get();
    const auto second = speaker.spoken[1].get();
    EXPECT_EQ(first.reason, Speech::ResultReason::SynthesizingAudioCompleted);
    EXPECT_EQ(second.reason, Speech::ResultReason::SynthesizingAudioCompleted);
    EXPECT_EQ(first.audioBytes, audioFor(a).size());
    EXPECT_EQ(speaker.log.audio, audioFor(a) + audioFor(b));
    const auto events = speaker.log.snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "completed"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "started"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "canceled"), 0);
    ASSERT_GE(events.size(), 2u);
    ASSERT_EQ(events[0], "started");
    EXPECT_EQ(events[1], "write:" + std::to_string(1040)) << "header held back, then whole";
    for (size_t e = 1; e < events.size(); ++e) {
      if (events[e].rfind("write:", 0) != 0) continue;
      EXPECT_LE(std::stoul(events[e].substr(6)), 3200u);
      ASSERT_LT(e + 1, events.size());
      EXPECT_EQ(events[e + 1], "synthesizing");
    }
    EXPECT_EQ(speaker.log.overlaps.load(), 0);
    std::lock_guard<std::mutex> lock(speaker.log.mutex);
    for (const std::string& name : speaker.log.threadNames) EXPECT_EQ(name, "sdkWork");
  }
  for (auto& speaker : speakers) {
    speaker->synthesizer.reset();
    EXPECT_EQ(speaker->log.snapshot().back(), "close");
  }
}

// Invariant: stop speaking from inside a handler or write callback is complete at once (it
// must not wait for the callback it is called from), ends the text in progress and the one
// queued, and leaves the synthesiser usable.
TEST(SynthesizerTest, StopSpeakingFromInsideACallback) {
  enum class Where { Started, Write, Synthesizing };
  struct Case {
    const char* name;
    Where where;
    std::vector<std::string> events;  // of the first two texts
  };
  const Case cases[] = {
      {"started", Where::Started, {"started", "canceled", "canceled"}},
      {"write", Where::Write, {"started", "write:144", "synthesizing", "canceled", "canceled"}},
      {"synthesizing",
       Where::Synthesizing,
       {"started", "write:144", "synthesizing", "canceled", "canceled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSpeechService service;
    service.addSynthesis(ScriptedSynthesis::hung({SpeechEngine::Testing::silentWav(100)}));
    SynthesisLog log;
    auto synthesizer = makeSynthesizer("http://127.0.0.1:9", log);
    std::atomic<int> stops{0};
    std::atomic<bool> readyAtOnce{false};
    std::latch bothAsked(1);  // the stop must come after the second text was asked for
    const auto stop = [&] {
      if (stops.fetch_add(1) != 0) return;
      bothAsked.wait();
      readyAtOnce = synthesizer->stopSpeakingAsync().wait_for(0s) == std::future_status::ready;
    };
    if (c.where == Where::Started) {
      synthesizer->synthesisStarted.connect([&](const auto&) { stop(); });
    }
    if (c.where == Where::Write) log.afterWrite = stop;
    if (c.where == Where::Synthesizing) {
      synthesizer->synthesizing.connect([&](const auto&) { stop(); });
    }
    auto first = synthesizer->speakTextAsync("one");
    auto second = synthesizer->speakTextAsync("two");
    bothAsked.count_down();
    const auto firstResult = first.get();
    EXPECT_EQ(firstResult.reason, Speech::ResultReason::Canceled);
    EXPECT_EQ(firstResult.cancellationReason, Speech::CancellationReason::CancelledByUser);
    EXPECT_EQ(second.get().reason, Speech::ResultReason::Canceled);
    EXPECT_TRUE(readyAtOnce.load());
    EXPECT_EQ(log.snapshot(), c.events);
    // Usable afterwards; "two" never reached the service, "three" gets the default answer.
    const auto third = synthesizer->speakTextAsync("three").get();
    EXPECT_EQ(third.reason, Speech::ResultReason::SynthesizingAudioCompleted);
    EXPECT_EQ(third.audioBytes, 8044u);
    EXPECT_EQ(service.spokenTexts(), (std::vector<std::string>{"one", "three"}));
  }
}

// Invariant: releasing the last reference from inside any callback neither deadlocks nor lets a
// callback run after that one; the text in progress ends (completed only when released from its
// completion), the queued one is cancelled, and the close callback comes once, last.
TEST(SynthesizerTest, ReleasingFromInsideEachKindOfCallback) {
  enum class Where { Started, Write, Synthesizing, Completed };
  struct Case {
    const char* name;
    Where where;
    Speech::ResultReason firstReason;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"started", Where::Started, Speech::ResultReason::Canceled, {"started", "close"}},
      {"write", Where::Write, Speech::ResultReason::Canceled, {"started", "write:3200", "close"}},
      {"synthesizing",
       Where::Synthesizing,
       Speech::ResultReason::Canceled,
       {"started", "write:3200", "synthesizing", "close"}},
      {"completed",
       Where::Completed,
       Speech::ResultReason::SynthesizingAudioCompleted,
       {"started", "write:3200", "synthesizing", "write:144", "synthesizing", "completed",
        "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSpeechService service;
    service.addSynthesis(ScriptedSynthesis::pieces({SpeechEngine::Testing::silentWav(3300)}));
    SynthesisLog log;
    std::shared_ptr<Speech::SpeechSynthesizer> holder = makeSynthesizer("http://127.0.0.1:9", log);
    std::latch bothAsked(1);  // `holder` is not touched by the test once both texts are asked
    std::latch released(1);
    const auto release = [&] {
      bothAsked.wait();
      if (!holder) return;
      holder.reset();
      log.released = true;
      released.count_down();
    };
    if (c.where == Where::Started) {
      holder->synthesisStarted.connect([&](const auto&) { release(); });
    }
    if (c.where == Where::Write) log.afterWrite = release;
    if (c.where == Where::Synthesizing) {
      holder->synthesizing.connect([&](const auto&) { release(); });
    }
    if (c.where == Where::Completed) {
      holder->synthesisCompleted.connect([&](const auto&) { release(); });
    }
    auto first = holder->speakTextAsync("one");
    auto second = holder->speakTextAsync("two");
    bothAsked.count_down();
    released.wait();
    EXPECT_EQ(first.get().reason, c.firstReason);
    EXPECT_EQ(second.get().reason, Speech::ResultReason::Canceled);
    ASSERT_TRUE(log.waitFor("close"));
    // "close" counts as late: it comes after the handler that released has returned.
    EXPECT_EQ(log.lateCallbacks.load(), 1);
    EXPECT_EQ(log.snapshot(), c.events);
  }
}

// Invariant: once releasing from another thread has returned, no callback of that synthesiser
// runs any more and its close callback has run, exactly once and last, whatever its callbacks
// were doing when the release came; every speak future is then ready.
TEST(SynthesizerTest, ReleasingFromAnotherThreadWhileCallbacksRun) {
  constexpr int kSynthesizers = 40;
  ScriptedSpeechService service;
  service.setSynthesisScript([](const std::string&) {
    std::vector<std::string> pieces{SpeechEngine::Testing::silentWav(0)};
    for (int i = 0; i < 200; ++i) pieces.push_back(pattern(1600, static_cast<char>(i)));
    return ScriptedSynthesis::pieces(pieces);
  });
  std::vector<std::unique_ptr<Speaker>> speakers = makeSpeakers(kSynthesizers);
  for (auto& speaker : speakers) {
    for (int n = 0; n < 3; ++n) {
      speaker->spoken.push_back(speaker->synthesizer->speakTextAsync("x"));
    }
  }
  // Two releasing threads, each taking every other synthesiser once it is writing.
  std::vector<std::thread> releasers;
  for (int r = 0; r < 2; ++r) {
    releasers.emplace_back([&speakers, r] {
      for (size_t i = r; i < speakers.size(); i += 2) {
        Speaker& speaker = *speakers[i];
        EXPECT_TRUE(speaker.log.waitFor("synthesizing"));
        speaker.synthesizer.reset();
        speaker.log.released = true;
        EXPECT_EQ(speaker.log.snapshot().back(), "close");
      }
    });
  }
  for (std::thread& releaser : releasers) releaser.join();
  for (int i = 0; i < kSynthesizers; ++i) {
    SCOPED_TRACE(i);
    Speaker& speaker = *speakers[i];
    // A text reported completed had its completion event delivered before its future was set.
    int completed = 0;
    for (auto& spoken : speaker.spoken) {
      ASSERT_EQ(spoken.wait_for(0s), std::future_status::ready);
      completed += spoken.get().reason == Speech::ResultReason::SynthesizingAudioCompleted;
    }
    const auto events = speaker.log.snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "completed"), completed);
    EXPECT_EQ(std::count(events.begin(), events.end(), "close"), 1);
    EXPECT_EQ(speaker.log.overlaps.load(), 0);
  }
  // A callback that ran after its synthesiser's release had returned was counted.
  for (int i = 0; i < kSynthesizers; ++i) EXPECT_EQ(speakers[i]->log.lateCallbacks.load(), 0);
}

// An engine that hands over more audio at once than the synthesiser keeps waiting for its
// stream, and records whether it was told to stop.
class FloodingEngine : public SpeechEngine::ISynthesisEngine {
 public:
  static constexpr size_t kPiece = 64 * 1024;
  static constexpr int kPieces = 80;  // 5 MiB

  SpeechEngine::SynthesisOutcome synthesize(
      const std::string&, const std::function<void(const uint8_t*, size_t)>& onAudio) override {
    const std::string header = SpeechEngine::Testing::silentWav(0);
    onAudio(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    const std::vector<uint8_t> piece(kPiece, 7);
    for (int i = 0; i < kPieces; ++i) onAudio(piece.data(), piece.size());
    handedOver.count_down();
    SpeechEngine::SynthesisOutcome outcome;
    if (aborted.load()) outcome.kind = SpeechEngine::SynthesisOutcome::Kind::Aborted;
    return outcome;
  }
  void abort() override { aborted = true; }
  void rearm() override { aborted = false; }

  std::latch handedOver{1};
  std::atomic<bool> aborted{false};
};

// Invariant: audio waiting for a blocked write callback is bounded; a service that sends past
// the bound has its request cut off and reported as failed instead of queued without end.
TEST(SynthesizerTest, AudioWaitingForTheStreamIsBounded) {
  FloodingEngine* engine = nullptr;
  ScopedEngineFactories factories({}, [&](const SpeechEngine::ServiceSettings&) {
    auto made = std::make_unique<FloodingEngine>();
    engine = made.get();
    return made;
  });
  SynthesisLog log;
  auto synthesizer = makeSynthesizer("http://127.0.0.1:9", log);
  log.afterWrite = [&] { engine->handedOver.wait(); };  // the stream takes nothing meanwhile
  const auto result = synthesizer->speakTextAsync("flood").get();
  EXPECT_TRUE(engine->aborted.load());
  EXPECT_EQ(result.reason, Speech::ResultReason::Canceled);
  EXPECT_EQ(result.cancellationReason, Speech::CancellationReason::Error);
  EXPECT_EQ(result.errorCode, Speech::CancellationErrorCode::RuntimeError);
  EXPECT_LT(result.audioBytes, 4u * 1024 * 1024);
  EXPECT_EQ(log.snapshot().back(), "canceled");
}

}  // namespace
