#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "speechsdk/EngineHooks.h"
#include "speechsdk/SpeechSdk.h"

namespace SpeechTest {

namespace Speech = Microsoft::CognitiveServices::Speech;
using namespace std::chrono_literals;

// PCM at 8 kHz: a tone loud enough to count as speech, exact zeros, and quiet noise.
inline std::vector<int16_t> tone(int ms, double amplitude = 3000.0, double hz = 440.0,
                                 int rate = 8000) {
  std::vector<int16_t> out(static_cast<size_t>(rate) * ms / 1000);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
  }
  return out;
}

inline std::vector<int16_t> zeros(int ms, int rate = 8000) {
  return std::vector<int16_t>(static_cast<size_t>(rate) * ms / 1000, 0);
}

// Low-level noise that is never exactly zero (alternating +-amplitude).
inline std::vector<int16_t> quiet(int ms, int16_t amplitude = 60, int rate = 8000) {
  std::vector<int16_t> out(static_cast<size_t>(rate) * ms / 1000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = (i % 2) ? amplitude : -amplitude;
  return out;
}

inline std::vector<int16_t> concat(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline void push(Speech::Audio::PushAudioInputStream& stream, const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> bytes;
  for (int16_t s : pcm) {
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff));
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  stream.write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Installs engine factories for the recognisers and synthesisers made in its lifetime; the
// REST engines come back when it goes, however the test ends.
class ScopedEngineFactories {
 public:
  ScopedEngineFactories(SpeechEngine::RecognitionEngineFactory recognition,
                        SpeechEngine::SynthesisEngineFactory synthesis) {
    SpeechEngine::setEngineFactoriesForTests(std::move(recognition), std::move(synthesis));
  }
  ~ScopedEngineFactories() { SpeechEngine::setEngineFactoriesForTests({}, {}); }
  ScopedEngineFactories(const ScopedEngineFactories&) = delete;
  ScopedEngineFactories& operator=(const ScopedEngineFactories&) = delete;
};

// What a recogniser reported, in order, with the thread of each event.
struct RecognitionLog {
  struct Entry {
    std::string kind;  // "started", "recognizing", "recognized", "nomatch", "canceled", "stopped"
    std::string text;  // text, or the error details of a cancellation
    Speech::CancellationReason cancelReason = Speech::CancellationReason::Error;
    Speech::CancellationErrorCode errorCode = Speech::CancellationErrorCode::NoError;
    bool gaveUp = false;  // a cancellation's word that the engine gave up on the service
    std::thread::id thread{};
  };
  static Entry entry(std::string kind, std::string text = {},
                     Speech::CancellationReason reason = Speech::CancellationReason::Error,
                     Speech::CancellationErrorCode code = Speech::CancellationErrorCode::NoError) {
    Entry e;
    e.kind = std::move(kind);
    e.text = std::move(text);
    e.cancelReason = reason;
    e.errorCode = code;
    return e;
  }

  void connect(Speech::SpeechRecognizer& recognizer) {
    recognizer.sessionStarted.connect(
        [this](const Speech::SessionEventArgs&) { add(entry("started")); });
    recognizer.recognizing.connect([this](const Speech::SpeechRecognitionEventArgs& e) {
      add(entry("recognizing", e.result.text));
    });
    recognizer.recognized.connect([this](const Speech::SpeechRecognitionEventArgs& e) {
      add(entry(
          e.result.reason == Speech::ResultReason::RecognizedSpeech ? "recognized" : "nomatch",
          e.result.text));
    });
    recognizer.canceled.connect([this](const Speech::SpeechRecognitionCanceledEventArgs& e) {
      Entry canceled = entry("canceled", e.errorDetails, e.reason, e.errorCode);
      canceled.gaveUp = e.gaveUp;
      add(std::move(canceled));
    });
    recognizer.sessionStopped.connect(
        [this](const Speech::SessionEventArgs&) { add(entry("stopped")); });
  }

  // Notifies under the lock: once a waiter has seen the entry, the handler no longer touches
  // the log.
  void add(Entry entry) {
    entry.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(std::move(entry));
    changed.notify_all();
  }

  bool waitFor(const std::function<bool(const std::vector<Entry>&)>& done,
               std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done(entries); });
  }

  bool waitForKind(const std::string& kind, size_t count = 1,
                   std::chrono::milliseconds timeout = 10s) {
    return waitFor(
        [&](const std::vector<Entry>& all) {
          size_t n = 0;
          for (const Entry& e : all) n += (e.kind == kind);
          return n >= count;
        },
        timeout);
  }

  std::vector<Entry> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }

  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const Entry& e : snapshot()) out.push_back(e.kind);
    return out;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Entry> entries;
};

}  // namespace SpeechTest
