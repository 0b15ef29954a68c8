// Behaviour of SpeechRecognizer that the transcription job relies on, driven by the scripted
// in-process engine (the utterance cutting is the real one).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "SpeechTestUtil.h"
#include "shared/Platform.h"
#include "speechsdk/AudioQueue.h"
#include "speechsdk/EngineHooks.h"
#include "speechsdk/SpeechRecognizer.h"
#include "speechsdk/SpeechSynthesizer.h"
#include "speechsdk/testing/ScriptedSpeechService.h"

namespace {

using namespace SpeechTest;
using SpeechEngine::Testing::ScriptedRecognition;
using SpeechEngine::Testing::ScriptedSpeechService;

std::string currentThreadName() {
  char name[16];
  getThreadName(name, sizeof name);
  return name;
}

class RecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = Speech::SpeechConfig::fromHost("http://127.0.0.1:9");
    config->setProperty(Speech::PropertyId::RecognitionLanguage, "en-US");
    stream = Speech::Audio::PushAudioInputStream::create(
        Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1));
    recognizer = Speech::SpeechRecognizer::fromConfig(
        config, Speech::Audio::AudioConfig::fromStreamInput(stream));
    log.connect(*recognizer);
  }

  void start() { recognizer->startContinuousRecognitionAsync().get(); }
  void utterance(int ms = 300) { push(*stream, concat({tone(ms), zeros(150)})); }

  ScriptedSpeechService service;  // first: recognisers made below use it
  RecognitionLog log;             // before the recogniser: it outlives the handlers
  std::shared_ptr<Speech::SpeechConfig> config;
  std::shared_ptr<Speech::Audio::PushAudioInputStream> stream;
  std::shared_ptr<Speech::SpeechRecognizer> recognizer;
};

// Invariant: events arrive on the layer's shared worker threads, never the caller's, one at a
// time and in the order the utterances were pushed.
TEST_F(RecognizerTest, EventsArriveInOrderOneAtATimeOnTheLayersWorkers) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::mutex namesMutex;
  std::set<std::string> threadNames;  // guarded by namesMutex
  recognizer->recognized.connect([&](const Speech::SpeechRecognitionEventArgs&) {
    if (inside.fetch_add(1) != 0) overlaps++;
    {
      std::lock_guard<std::mutex> lock(namesMutex);
      threadNames.insert(currentThreadName());
    }
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  ScriptedRecognition first = ScriptedRecognition::recognized("one");
  first.interim = {"o", "on"};
  service.addRecognition(first);
  service.addRecognition(ScriptedRecognition::recognized("two", 20ms));
  service.addRecognition(ScriptedRecognition::noMatch());
  service.addRecognition(ScriptedRecognition::recognized("four"));
  start();
  for (int i = 0; i < 4; ++i) utterance();
  const bool arrived = log.waitFor([](const auto& all) { return all.size() >= 7; });
  // The log's handler runs before ours: the layer's thread may still be inside ours, which uses
  // this frame's locals. Releasing the recogniser waits for it.
  recognizer.reset();
  ASSERT_TRUE(arrived);

  const auto entries = log.snapshot();
  std::vector<std::string> seen;
  for (const auto& e : entries) seen.push_back(e.kind + ":" + e.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"started:", "recognizing:o", "recognizing:on",
                                            "recognized:one", "recognized:two",
                                            "nomatch:", "recognized:four"}));
  for (const auto& e : entries) EXPECT_NE(e.thread, std::this_thread::get_id());
  EXPECT_EQ(threadNames, std::set<std::string>{"sdkWork"});
  EXPECT_EQ(overlaps.load(), 0);
}

// Invariant: once the stop's future is ready, SessionStopped has been delivered and nothing of
// that session follows, even though a recognition was in progress.
TEST_F(RecognizerTest, StopAbandonsTheRequestInFlightAndReportsSessionStopped) {
  service.addRecognition(ScriptedRecognition::hung());
  start();
  utterance();
  ASSERT_TRUE(service.waitForUtterances(1, 10s));
  recognizer->stopContinuousRecognitionAsync().get();
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"started", "stopped"}));

  // A new session recognises new audio; the abandoned utterance never reports.
  service.addRecognition(ScriptedRecognition::recognized("again"));
  start();
  utterance();
  ASSERT_TRUE(log.waitForKind("recognized"));
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"started", "stopped", "started", "recognized"}));
  // Stopping a stopped recogniser completes without an event.
  recognizer->stopContinuousRecognitionAsync().get();
  recognizer->stopContinuousRecognitionAsync().get();
  EXPECT_EQ(log.kinds().size(), 5u);
}

TEST_F(RecognizerTest, ClosingTheStreamRecognisesPendingAudioThenEndsTheStream) {
  service.addRecognition(ScriptedRecognition::recognized("first"));
  service.addRecognition(ScriptedRecognition::recognized("tail"));
  start();
  utterance();
  push(*stream, tone(400));  // no silence after it: still pending when the stream closes
  stream->close();
  ASSERT_TRUE(log.waitForKind("stopped"));
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1].text, "first");
  EXPECT_EQ(entries[2].text, "tail");
  EXPECT_EQ(entries[3].kind, "canceled");
  EXPECT_EQ(entries[3].cancelReason, Speech::CancellationReason::EndOfStream);
  EXPECT_EQ(entries[4].kind, "stopped");
  // The stop that a job sends afterwards finds the session over.
  recognizer->stopContinuousRecognitionAsync().get();
  EXPECT_EQ(log.snapshot().size(), 5u);
}

// The cancellation carries the engine's code, details and its word on whether it gave up on the
// service, as the engine said them.
TEST_F(RecognizerTest, AnErrorCancelsAndEndsTheSession) {
  for (const bool gaveUp : {true, false}) {
    SCOPED_TRACE(gaveUp ? "gave up" : "one request");
    auto input = Speech::Audio::PushAudioInputStream::create(
        Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1));
    RecognitionLog events;
    auto failing = Speech::SpeechRecognizer::fromConfig(
        config, Speech::Audio::AudioConfig::fromStreamInput(input));
    events.connect(*failing);
    service.addRecognition(
        ScriptedRecognition::error(Speech::CancellationErrorCode::TooManyRequests,
                                   "recognition request failed: HTTP 429", gaveUp));
    failing->startContinuousRecognitionAsync().get();
    push(*input, concat({tone(300), zeros(150)}));
    ASSERT_TRUE(events.waitForKind("stopped"));
    const auto entries = events.snapshot();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].kind, "canceled");
    EXPECT_EQ(entries[1].cancelReason, Speech::CancellationReason::Error);
    EXPECT_EQ(entries[1].errorCode, Speech::CancellationErrorCode::TooManyRequests);
    EXPECT_EQ(entries[1].text, "recognition request failed: HTTP 429");
    EXPECT_EQ(entries[1].gaveUp, gaveUp);
    failing.reset();  // before its log
  }
}

TEST_F(RecognizerTest, WritesAfterTheRecognizerIsGoneAreDiscarded) {
  start();
  recognizer.reset();
  std::vector<uint8_t> second(16000, 1);
  for (int i = 0; i < 100; ++i) stream->write(second.data(), static_cast<uint32_t>(second.size()));
  stream->close();
  stream->write(second.data(), 10);
  EXPECT_EQ(stream->queue()->droppedBytes(), 100u * 16000u + 10u);
}

// Memory stays bounded: an unread stream keeps at most 60 s, and an utterance is at most 30 s.
TEST_F(RecognizerTest, AudioAndUtterancesAreBounded) {
  // Not started yet: the stream keeps what fits and drops the rest, 20 ms at a time.
  const std::vector<int16_t> minute = tone(61000);
  for (size_t at = 0; at < minute.size(); at += 160) {
    push(*stream, std::vector<int16_t>(minute.begin() + at, minute.begin() + at + 160));
  }
  EXPECT_EQ(stream->queue()->droppedBytes(), 1000u * 16u);
  service.addRecognition(ScriptedRecognition::recognized("a"));
  service.addRecognition(ScriptedRecognition::recognized("b"));
  start();
  ASSERT_TRUE(service.waitForUtterances(2, 10s));
  const auto utterances = service.utterances();
  EXPECT_EQ(utterances[0].samples, 30u * 8000u);
  EXPECT_EQ(utterances[1].samples, 30u * 8000u);
  EXPECT_EQ(utterances[0].sampleRate, 8000u);
  EXPECT_EQ(utterances[0].language, "en-US");
}

TEST_F(RecognizerTest, ReleasingFromInsideItsOwnHandlerDoesNotDeadlock) {
  std::latch released(1);
  std::shared_ptr<Speech::SpeechRecognizer> holder = std::move(recognizer);
  std::atomic<int> laterEvents{0};
  holder->recognized.connect([&](const Speech::SpeechRecognitionEventArgs& e) {
    if (e.result.text == "first") {
      holder.reset();  // the last reference
      released.count_down();
    } else {
      laterEvents++;
    }
  });
  service.addRecognition(ScriptedRecognition::recognized("first"));
  holder->startContinuousRecognitionAsync().get();
  utterance();
  utterance();
  released.wait();
  // The stream outlives the recogniser: its audio is discarded from now on.
  push(*stream, tone(100));
  EXPECT_GT(stream->queue()->droppedBytes(), 0u);
  EXPECT_EQ(laterEvents.load(), 0);
}

// Invariant: releasing the recogniser from another thread waits for a handler in progress, and
// no handler runs afterwards.
TEST_F(RecognizerTest, ReleasingWaitsForTheRunningHandler) {
  std::latch entered(1);
  std::atomic<bool> releasing{false};
  std::atomic<bool> handlerDone{false};
  std::atomic<int> calls{0};
  recognizer->recognized.connect([&](const Speech::SpeechRecognitionEventArgs&) {
    if (calls.fetch_add(1) > 0) return;
    entered.count_down();
    while (!releasing.load()) std::this_thread::yield();
    std::this_thread::sleep_for(30ms);  // still busy when the release starts
    handlerDone = true;
  });
  start();
  utterance();
  utterance();
  entered.wait();
  releasing = true;
  recognizer.reset();
  EXPECT_TRUE(handlerDone.load());
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(RecognizerTest, FuturesFromInsideAHandlerAreReadyAtOnce) {
  std::latch done(1);
  recognizer->sessionStarted.connect([&](const Speech::SessionEventArgs&) {
    recognizer->stopContinuousRecognitionAsync().get();  // would deadlock if it waited
    done.count_down();
  });
  start();
  done.wait();
  ASSERT_TRUE(log.waitForKind("stopped"));
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"started", "stopped"}));
}

// An engine whose abort lands late, as on a loaded machine, and whose requests take a while.
class SlowAbortEngine : public SpeechEngine::IRecognitionEngine {
 public:
  SpeechEngine::RecognitionOutcome recognize(
      const int16_t*, size_t, uint32_t, const std::function<void(const std::string&)>&) override {
    std::unique_lock<std::mutex> lock(_mutex);
    const bool aborted = _changed.wait_for(lock, 200ms, [this] { return _aborted; });
    SpeechEngine::RecognitionOutcome outcome;
    outcome.kind = aborted ? SpeechEngine::RecognitionOutcome::Kind::Aborted
                           : SpeechEngine::RecognitionOutcome::Kind::Recognized;
    outcome.text = "heard";
    return outcome;
  }
  void abort() override {
    std::this_thread::sleep_for(50ms);  // the window in which a stop could be handled too early
    std::lock_guard<std::mutex> lock(_mutex);
    _aborted = true;
    _changed.notify_all();
  }
  void rearm() override {
    std::lock_guard<std::mutex> lock(_mutex);
    _aborted = false;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _aborted = false;  // guarded by _mutex
};

// Invariant: the abort that a stop raises serves that stop only. A session started as soon as
// the stop was reported (here from another thread than the stop) recognises its first utterance
// however late that abort lands.
TEST(RecognizerAbortTest, AStopsAbortNeverLandsOnTheNextSession) {
  ScopedEngineFactories factories(
      [](const SpeechEngine::ServiceSettings&) { return std::make_unique<SlowAbortEngine>(); }, {});
  RecognitionLog log;
  auto stream = Speech::Audio::PushAudioInputStream::create(
      Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1));
  auto recognizer =
      Speech::SpeechRecognizer::fromConfig(Speech::SpeechConfig::fromHost("http://127.0.0.1:9"),
                                           Speech::Audio::AudioConfig::fromStreamInput(stream));
  log.connect(*recognizer);
  recognizer->startContinuousRecognitionAsync().get();
  std::thread stopper([&] { recognizer->stopContinuousRecognitionAsync().get(); });
  ASSERT_TRUE(log.waitForKind("stopped"));
  recognizer->startContinuousRecognitionAsync().get();
  push(*stream, concat({tone(300), zeros(150)}));
  stopper.join();
  ASSERT_TRUE(log.waitForKind("recognized", 1, 5s));
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"started", "stopped", "started", "recognized"}));
}

TEST_F(RecognizerTest, CreationFailuresAreExceptions) {
  service.failNextRecognizer("scripted failure");
  auto other = Speech::Audio::PushAudioInputStream::create(
      Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1));
  try {
    Speech::SpeechRecognizer::fromConfig(config,
                                         Speech::Audio::AudioConfig::fromStreamInput(other));
    ADD_FAILURE() << "no exception";
  } catch (const Speech::SpeechException& e) {
    EXPECT_EQ(e.errorCode(), Speech::SpeechErrorCode::EngineFailure);
    EXPECT_STREQ(e.what(), "scripted failure");
  }
  // A stream feeds one recogniser only.
  try {
    Speech::SpeechRecognizer::fromConfig(config,
                                         Speech::Audio::AudioConfig::fromStreamInput(stream));
    ADD_FAILURE() << "no exception";
  } catch (const Speech::SpeechException& e) {
    EXPECT_EQ(e.errorCode(), Speech::SpeechErrorCode::InvalidState);
  }
  EXPECT_THROW(Speech::Audio::AudioStreamFormat::fromWaveFormat(44100, 16, 2),
               Speech::SpeechException);
}

// Whatever goes wrong while an engine is made reaches the caller of fromConfig as one
// SpeechException with code EngineFailure, for recognisers and synthesisers alike.
TEST(EngineCreationTest, FactoryFailuresBecomeEngineFailures) {
  struct Case {
    const char* name;
    bool throws;  // else the factory returns no engine
    bool synthesis;
    const char* message;
  };
  const Case cases[] = {
      {"recogniser factory throws", true, false, "recognition engine failed: boom"},
      {"recogniser factory returns null", false, false, "no recognition engine"},
      {"synthesiser factory throws", true, true, "synthesis engine failed: boom"},
      {"synthesiser factory returns null", false, true, "no synthesis engine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEngineFactories factories(
        [&](const SpeechEngine::ServiceSettings&)
            -> std::unique_ptr<SpeechEngine::IRecognitionEngine> {
          if (c.throws) throw std::runtime_error("boom");
          return nullptr;
        },
        [&](const SpeechEngine::ServiceSettings&)
            -> std::unique_ptr<SpeechEngine::ISynthesisEngine> {
          if (c.throws) throw std::runtime_error("boom");
          return nullptr;
        });
    const auto config = Speech::SpeechConfig::fromHost("http://127.0.0.1:9");
    try {
      if (c.synthesis) {
        Speech::SpeechSynthesizer::fromConfig(
            config,
            Speech::Audio::AudioConfig::fromStreamOutput(
                Speech::Audio::PushAudioOutputStream::create(
                    nullptr, [](void*, uint8_t*, uint32_t size) { return static_cast<int>(size); },
                    nullptr)));
      } else {
        Speech::SpeechRecognizer::fromConfig(config,
                                             Speech::Audio::AudioConfig::fromStreamInput(
                                                 Speech::Audio::PushAudioInputStream::create()));
      }
      ADD_FAILURE() << "no exception";
    } catch (const Speech::SpeechException& e) {
      EXPECT_EQ(e.errorCode(), Speech::SpeechErrorCode::EngineFailure);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Answers each utterance with the level of its loudest sample, so that a result tells whose audio
// it came from. Optionally an interim text first, or an error; `gone` counts destroyed engines.
class LevelEngine : public SpeechEngine::IRecognitionEngine {
 public:
  explicit LevelEngine(bool fail = false, std::atomic<int>* gone = nullptr)
      : _fail(fail), _gone(gone) {}
  ~LevelEngine() override {
    if (_gone) _gone->fetch_add(1);
  }
  SpeechEngine::RecognitionOutcome recognize(
      const int16_t* samples, size_t count, uint32_t,
      const std::function<void(const std::string&)>& onInterim) override {
    int16_t level = 0;
    for (size_t i = 0; i < count; ++i) level = std::max(level, samples[i]);
    onInterim("~" + std::to_string(level));
    SpeechEngine::RecognitionOutcome outcome;
    if (_fail) {
      outcome.kind = SpeechEngine::RecognitionOutcome::Kind::Error;
      outcome.errorCode = Speech::CancellationErrorCode::ServiceError;
      outcome.errorDetails = "scripted failure";
    } else {
      outcome.kind = SpeechEngine::RecognitionOutcome::Kind::Recognized;
      outcome.text = std::to_string(level);
    }
    return outcome;
  }
  void abort() override {}
  void rearm() override {}

 private:
  const bool _fail;
  std::atomic<int>* const _gone;
};

// 200 ms at one level, then the 160 ms of zeros that end it.
std::vector<int16_t> levelUtterance(int16_t level) {
  return concat({std::vector<int16_t>(1600, level), zeros(160)});
}

// Pushes in 20-ms writes, as a connection does.
void pushFrames(Speech::Audio::PushAudioInputStream& stream, const std::vector<int16_t>& pcm) {
  for (size_t at = 0; at < pcm.size(); at += 160) {
    const size_t n = std::min<size_t>(160, pcm.size() - at);
    push(stream, std::vector<int16_t>(pcm.begin() + at, pcm.begin() + at + n));
  }
}

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Invariant: with 500 recognisers working at once on the shared workers, each reports exactly
// the results of its own utterances, in the order they were pushed, then the end of its stream;
// no recogniser has a thread of its own.
TEST(ManyRecognizersTest, EachGetsExactlyItsOwnResultsInOrder) {
  constexpr int kRecognizers = 500;
  constexpr int kUtterances = 3;
  constexpr int kWriters = 4;
  ScopedEngineFactories factories(
      [](const SpeechEngine::ServiceSettings&) { return std::make_unique<LevelEngine>(); }, {});
  struct One {
    std::shared_ptr<Speech::Audio::PushAudioInputStream> stream;
    RecognitionLog log;  // before the recogniser: it outlives the handlers
    std::shared_ptr<Speech::SpeechRecognizer> recognizer;
  };
  const auto config = Speech::SpeechConfig::fromHost("http://127.0.0.1:9");
  std::vector<std::unique_ptr<One>> all;
  for (int r = 0; r < kRecognizers; ++r) {
    auto one = std::make_unique<One>();
    one->stream = Speech::Audio::PushAudioInputStream::create(
        Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1));
    one->recognizer = Speech::SpeechRecognizer::fromConfig(
        config, Speech::Audio::AudioConfig::fromStreamInput(one->stream));
    one->log.connect(*one->recognizer);
    one->recognizer->startContinuousRecognitionAsync().get();
    all.push_back(std::move(one));
  }
  // Above the level that always starts speech: a steady level is never taken for line noise.
  const auto level = [](int r, int k) { return static_cast<int16_t>(2000 + r * kUtterances + k); };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kUtterances; ++k) {
        for (int r = w; r < kRecognizers; r += kWriters) {
          pushFrames(*all[r]->stream, levelUtterance(level(r, k)));
        }
      }
      for (int r = w; r < kRecognizers; r += kWriters) all[r]->stream->close();
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (const std::string& name : threadNames()) EXPECT_NE(name, "sdkReco");

  for (int r = 0; r < kRecognizers; ++r) {
    SCOPED_TRACE("recogniser " + std::to_string(r));
    ASSERT_TRUE(all[r]->log.waitForKind("stopped"));
    std::vector<std::string> expected{"started:"};
    for (int k = 0; k < kUtterances; ++k) {
      expected.push_back("recognizing:~" + std::to_string(level(r, k)));
      expected.push_back("recognized:" + std::to_string(level(r, k)));
    }
    expected.push_back("canceled:");
    expected.push_back("stopped:");
    std::vector<std::string> seen;
    for (const auto& e : all[r]->log.snapshot()) seen.push_back(e.kind + ":" + e.text);
    EXPECT_EQ(seen, expected);
  }
  all.clear();
}

// Invariant: a stop ends the utterance in progress: the request in flight reports nothing after
// the stop's future is ready, and audio of an utterance not yet complete is not glued to the
// audio of the next session.
TEST_F(RecognizerTest, StopMidUtteranceDropsItWithoutFurtherEvents) {
  ScriptedRecognition partial = ScriptedRecognition::hung();
  partial.interim = {"half"};
  service.addRecognition(ScriptedRecognition::recognized("reference"));
  service.addRecognition(partial);
  service.addRecognition(ScriptedRecognition::recognized("fresh"));
  start();
  utterance();
  ASSERT_TRUE(log.waitForKind("recognized"));
  utterance();
  ASSERT_TRUE(log.waitForKind("recognizing"));
  push(*stream, tone(200));  // a third utterance begins: no silence has ended it
  recognizer->stopContinuousRecognitionAsync().get();
  EXPECT_EQ(log.kinds(),
            (std::vector<std::string>{"started", "recognized", "recognizing", "stopped"}));

  start();
  utterance();
  ASSERT_TRUE(log.waitForKind("recognized", 2));
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[4].kind, "started");
  EXPECT_EQ(entries[5].text, "fresh");
  // The new session's utterance is cut as the first one was: nothing of the 200 ms before it.
  const auto utterances = service.utterances();
  ASSERT_EQ(utterances.size(), 3u);
  EXPECT_EQ(utterances[2].samples, utterances[0].samples);
}

// Invariant: releasing the last reference inside any of its handlers neither deadlocks nor lets
// another event through (the session's own end included), and the engine is destroyed after the
// handler has returned.
TEST(RecognizerReleaseTest, ReleasingInsideAnyHandlerEndsEverything) {
  struct Case {
    const char* name;
    const char* releasingKind;
    bool engineFails;
  };
  const Case cases[] = {
      {"inside SessionStarted", "started", false},
      {"inside Recognizing", "recognizing", false},
      {"inside Recognized", "recognized", false},
      {"inside Canceled", "canceled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> enginesGone{0};
    ScopedEngineFactories factories(
        [&](const SpeechEngine::ServiceSettings&) {
          return std::make_unique<LevelEngine>(c.engineFails, &enginesGone);
        },
        {});
    auto stream = Speech::Audio::PushAudioInputStream::create(
        Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1));
    std::shared_ptr<Speech::SpeechRecognizer> holder =
        Speech::SpeechRecognizer::fromConfig(Speech::SpeechConfig::fromHost("http://127.0.0.1:9"),
                                             Speech::Audio::AudioConfig::fromStreamInput(stream));
    std::atomic<int> eventsAfter{0};
    std::atomic<bool> released{false};
    std::latch done(1);
    auto on = [&](const std::string& kind) {
      if (released.load()) {
        eventsAfter++;
      } else if (kind == c.releasingKind) {
        released = true;
        holder.reset();  // the last reference
        done.count_down();
      }
    };
    holder->sessionStarted.connect([&](const Speech::SessionEventArgs&) { on("started"); });
    holder->recognizing.connect(
        [&](const Speech::SpeechRecognitionEventArgs&) { on("recognizing"); });
    holder->recognized.connect(
        [&](const Speech::SpeechRecognitionEventArgs&) { on("recognized"); });
    holder->canceled.connect(
        [&](const Speech::SpeechRecognitionCanceledEventArgs&) { on("canceled"); });
    holder->sessionStopped.connect([&](const Speech::SessionEventArgs&) { on("stopped"); });
    push(*stream, concat({levelUtterance(2000), levelUtterance(3000)}));
    holder->startContinuousRecognitionAsync();
    done.wait();
    // The engine goes with the core, once the task that raised the handler has ended.
    while (enginesGone.load() == 0) std::this_thread::yield();
    EXPECT_EQ(eventsAfter.load(), 0);
    push(*stream, tone(100));
    EXPECT_GT(stream->queue()->droppedBytes(), 0u);
  }
}

// Invariant: a burst that ends as the transcription job ends it (10-ms blocks of zeros, then
// nothing more) is recognised without waiting for further audio, however little of it is left
// unread when the burst ends; and the reader is woken once per batch, not once per write.
TEST_F(RecognizerTest, TheEndOfABurstIsNotHeldBackByTheBatching) {
  const std::vector<uint8_t> block(160, 0);
  const struct {
    const char* name;
    int toneMs;
    int blocks;
  } cases[] = {
      {"the job's default silence", 250, 50},
      {"the shortest silence that ends an utterance", 250, 10},
      {"a burst shorter than a batch", 30, 10},
      {"a long burst", 1230, 10},
  };
  start();
  size_t writes = 0;
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pushFrames(*stream, tone(c.toneMs));
    writes += (c.toneMs + 19) / 20;
    for (int i = 0; i < c.blocks; ++i) stream->write(block.data(), block.size());
    writes += c.blocks;
    // Nothing else is written until the result is in.
    ASSERT_TRUE(log.waitForKind("recognized", ++expected));
  }
  EXPECT_LT(stream->queue()->wakeups(), writes / 3);
  EXPECT_GE(stream->queue()->wakeups(), 4u);
}

}  // namespace
