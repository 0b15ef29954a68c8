#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "speechsdk/AudioStreams.h"
#include "speechsdk/SpeechConfig.h"
#include "speechsdk/SpeechEvents.h"

// The seam between the speech layer's classes and the engines that talk to a service.
//
// Recognition has two styles. Utterance engines (IRecognitionEngine) are handed one utterance at
// a time, cut by the layer; the REST engine and the scripted engine of tests are of this kind.
// The streaming engine is push-style: it reads the stream's audio itself as it arrives, lets the
// service find the utterances, and raises events as the service answers (RecognizerCore.h). The
// configuration's recognition engine setting picks one of the two production engines; factories
// installed through setEngineFactoriesForTests() replace both. Synthesis always uses REST.
namespace SpeechEngine {

namespace Speech = Microsoft::CognitiveServices::Speech;

// A copy of everything an engine needs from a SpeechConfig, taken at creation.
struct ServiceSettings {
  std::string recognitionUrl;
  std::string synthesisUrl;
  std::string key;  // never logged
  std::string recognitionLanguage;
  std::string synthesisLanguage;
  std::string synthesisVoice;
  Speech::ProfanityOption profanity = Speech::ProfanityOption::Masked;
  Speech::RecognitionEngine recognitionEngine = Speech::RecognitionEngine::Rest;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{30000};
  std::chrono::milliseconds streamKeepAlive{5000};
  std::chrono::milliseconds streamFirstAnswer{2000};
  std::shared_ptr<Speech::ConnectionHistory> connectionHistory;  // null: the recogniser's own

  static ServiceSettings from(const Speech::SpeechConfig& config);
  ~ServiceSettings();
};

struct RecognitionOutcome {
  enum class Kind { Recognized, NoMatch, Error, Aborted };
  Kind kind = Kind::NoMatch;
  std::string text;
  Speech::CancellationErrorCode errorCode = Speech::CancellationErrorCode::NoError;
  std::string errorDetails;
  bool gaveUp = false;  // Error: see SpeechRecognitionCanceledEventArgs::gaveUp
};

// Recognises one utterance at a time. recognize() runs on one thread (runOnOwnThread's);
// abort() may be called from any thread and makes a recognize() in progress, or the next one,
// return Aborted quickly; rearm() (before each request) clears a pending abort. The layer calls
// abort() and rearm() under its own lock: they must not block or call back into the layer.
class IRecognitionEngine {
 public:
  virtual ~IRecognitionEngine() = default;
  // samples: 16-bit mono PCM at sampleRate. onInterim may be called with interim texts before
  // the outcome is returned (it raises Recognizing events on the calling thread).
  virtual RecognitionOutcome recognize(
      const int16_t* samples, size_t count, uint32_t sampleRate,
      const std::function<void(const std::string&)>& onInterim) = 0;
  virtual void abort() = 0;
  virtual void rearm() = 0;
};

struct SynthesisOutcome {
  enum class Kind { Completed, Error, Aborted };
  Kind kind = Kind::Completed;
  Speech::CancellationErrorCode errorCode = Speech::CancellationErrorCode::NoError;
  std::string errorDetails;
};

// Synthesises one text at a time; threads as IRecognitionEngine. onAudio receives the audio as
// it arrives, in pieces of any size (the synthesiser cuts them into blocks).
class ISynthesisEngine {
 public:
  virtual ~ISynthesisEngine() = default;
  virtual SynthesisOutcome synthesize(
      const std::string& text, const std::function<void(const uint8_t*, size_t)>& onAudio) = 0;
  virtual void abort() = 0;
  virtual void rearm() = 0;
};

// Asynchronous engines: what the recogniser and synthesiser cores drive, so that no core needs a
// thread of its own. A request call returns at once (it never waits for the service); its
// callbacks come later on another thread (the layer's HTTP thread for REST), one at a time for one
// request and never from inside the request call itself; `onDone` exactly once and last. One
// request at a time per engine. abort(): any thread, any time; the request in progress (or the
// next one) ends soon with Aborted. rearm(): clears a pending abort; the core calls it before each
// new request. Destroying the engine ends a request in progress without calling its onDone and
// returns once no callback runs or will run; it must not be destroyed from inside one of its own
// callbacks. Callbacks must not block: they share the thread with every other request.
class IAsyncRecognitionEngine {
 public:
  using InterimHandler = std::function<void(const std::string& text)>;
  using DoneHandler = std::function<void(RecognitionOutcome outcome)>;
  virtual ~IAsyncRecognitionEngine() = default;
  // samples: 16-bit mono PCM at sampleRate, moved in (the engine keeps them while it needs them).
  virtual void recognizeAsync(std::vector<int16_t> samples, uint32_t sampleRate,
                              InterimHandler onInterim, DoneHandler onDone) = 0;
  virtual void abort() = 0;
  virtual void rearm() = 0;
};

class IAsyncSynthesisEngine {
 public:
  using AudioHandler = std::function<void(const uint8_t* data, size_t size)>;
  using DoneHandler = std::function<void(SynthesisOutcome outcome)>;
  virtual ~IAsyncSynthesisEngine() = default;
  virtual void synthesizeAsync(std::string text, AudioHandler onAudio, DoneHandler onDone) = 0;
  virtual void abort() = 0;
  virtual void rearm() = 0;
};

// A synchronous engine (the scripted engines of tests) behind the asynchronous interface: its
// requests run one at a time on a thread of the adapter's own, made with the adapter and joined
// by its destructor. Throws Speech::SpeechException (OutOfResources) when no thread can start.
std::unique_ptr<IAsyncRecognitionEngine> runOnOwnThread(std::unique_ptr<IRecognitionEngine> engine);
std::unique_ptr<IAsyncSynthesisEngine> runOnOwnThread(std::unique_ptr<ISynthesisEngine> engine);

// Factories may throw Speech::SpeechException; the exception reaches the caller of fromConfig.
using RecognitionEngineFactory =
    std::function<std::unique_ptr<IRecognitionEngine>(const ServiceSettings&)>;
using SynthesisEngineFactory =
    std::function<std::unique_ptr<ISynthesisEngine>(const ServiceSettings&)>;

// For tests only: recognisers and synthesisers created afterwards use these factories instead
// of the production engines (for recognition whatever engine the configuration names); empty
// functions restore the production engines. Thread-safe.
void setEngineFactoriesForTests(RecognitionEngineFactory recognition,
                                SynthesisEngineFactory synthesis);

// Used by the layer: the engine for a new recogniser or synthesiser: an installed test factory's
// engine behind runOnOwnThread, else the production engine. Never null: a failure throws
// Speech::SpeechException (the factory's own, or EngineFailure naming the cause).
std::unique_ptr<IAsyncRecognitionEngine> createRecognitionEngine(const ServiceSettings& settings);
std::unique_ptr<IAsyncSynthesisEngine> createSynthesisEngine(const ServiceSettings& settings);

class RecognizerCore;
// Used by the layer: the core of a new recogniser reading `stream`: an installed test factory's
// utterance engine, else the engine that settings.recognitionEngine names. Throws
// Speech::SpeechException.
std::shared_ptr<RecognizerCore> createRecognizerCore(
    const ServiceSettings& settings, std::shared_ptr<Speech::Audio::PushAudioInputStream> stream);

}  // namespace SpeechEngine
