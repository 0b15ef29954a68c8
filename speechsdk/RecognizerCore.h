#pragma once

#include <future>
#include <memory>
#include <thread>

#include "speechsdk/AudioStreams.h"
#include "speechsdk/EngineHooks.h"
#include "speechsdk/EventSignal.h"
#include "speechsdk/SpeechEvents.h"

namespace SpeechEngine {

// Ends a core's thread from its owner: joined, or detached when the release runs on that very
// thread (inside one of its own handlers); it then ends by itself once the handler returns.
inline void endCoreThread(std::thread& thread, std::thread::id runningId) {
  if (std::this_thread::get_id() == runningId) {
    thread.detach();
  } else if (thread.joinable()) {
    thread.join();
  }
}

namespace Speech = Microsoft::CognitiveServices::Speech;

// RecognizerCore: the state and work behind one SpeechRecognizer; the recogniser forwards to it.
// Two kinds exist: one that cuts utterances locally and drives an utterance engine from a strand
// on the layer's shared worker threads (REST, or the scripted engine of tests; no thread of its
// own), and one that streams the audio to the service over a WebSocket served by the layer's
// shared I/O thread (StreamingRecognizer.cpp).
//
// Threads: start() and stop() from any thread (from a handler of the same recogniser the future
// is ready at once and the request takes effect after the handler returns). shutdown() once,
// from the recogniser's destructor: afterwards no handler starts, and one running on another
// thread has returned (from inside a handler nothing is waited for). Handlers must not block:
// they run on threads that every recogniser shares. Events are raised one at a time and in order
// per recogniser, never under a lock of the layer.
class RecognizerCore {
 public:
  virtual ~RecognizerCore() = default;
  virtual std::future<void> start() = 0;
  virtual std::future<void> stop() = 0;
  // Returns what the recogniser must release after its reference to the core (may be null).
  virtual std::shared_ptr<void> shutdown() = 0;

  Speech::EventSignal<Speech::SpeechRecognitionEventArgs> recognizing;
  Speech::EventSignal<Speech::SpeechRecognitionEventArgs> recognized;
  Speech::EventSignal<Speech::SpeechRecognitionCanceledEventArgs> canceled;
  Speech::EventSignal<Speech::SessionEventArgs> sessionStarted;
  Speech::EventSignal<Speech::SessionEventArgs> sessionStopped;
};

// A core that cuts the stream's audio into utterances and recognises them one at a time with
// `engine`, its work serialised on a strand of the layer's shared worker threads. Throws
// SpeechException when the stream already feeds a recogniser or no worker thread can start.
std::shared_ptr<RecognizerCore> makeUtteranceRecognizer(
    std::unique_ptr<IAsyncRecognitionEngine> engine,
    std::shared_ptr<Speech::Audio::PushAudioInputStream> stream);

// A core that streams the audio to the service's WebSocket interface (StreamingRecognizer.cpp).
// Throws SpeechException when the address cannot be used or the stream already feeds a
// recogniser.
std::shared_ptr<RecognizerCore> makeStreamingRecognizer(
    const ServiceSettings& settings, std::shared_ptr<Speech::Audio::PushAudioInputStream> stream);

}  // namespace SpeechEngine
