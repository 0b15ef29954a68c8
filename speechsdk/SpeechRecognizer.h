#pragma once

#include <future>
#include <memory>

#include "speechsdk/AudioStreams.h"
#include "speechsdk/EventSignal.h"
#include "speechsdk/SpeechConfig.h"
#include "speechsdk/SpeechEvents.h"

namespace SpeechEngine {
class RecognizerCore;
}

namespace Microsoft::CognitiveServices::Speech {

// SpeechRecognizer: continuous recognition of the audio pushed into one input stream.
//
// With the streaming engine (SpeechConfig::setRecognitionEngine) the audio goes to the service
// as it arrives and the service finds the utterances: interim texts arrive as Recognizing events
// and each utterance as a Recognized event; the events of every streaming recogniser arrive on
// the layer's one shared I/O thread, so handlers must not block. With the REST engine the
// recogniser cuts the audio into utterances itself (at 100 ms of exact digital zeros, at a pause
// of low-energy audio, or after 30 seconds of audio at the most) and its events arrive on the
// layer's shared worker threads ("sdkWork"), which every such recogniser uses in turn, so handlers
// must not block there either. Either way events arrive one at a time and in order, never on a
// caller's thread and never two of one recogniser at once.
//
// Threads: every method may be called from any thread. Waiting on a returned future from
// inside a handler of the same recogniser would deadlock, so from there the futures are ready
// at once and the request takes effect when the handler returns.
//
// Ownership: releasing the last reference disconnects every handler, ends a request in
// progress and waits for a handler that is running on another thread; after that no handler
// runs. Releasing it from inside one of its own handlers is allowed (nothing is waited for).
class SpeechRecognizer {
 public:
  // Throws SpeechException when the audio configuration has no input stream, the stream already
  // feeds another recogniser, or the engine cannot be created.
  static std::shared_ptr<SpeechRecognizer> fromConfig(std::shared_ptr<SpeechConfig> config,
                                                      std::shared_ptr<Audio::AudioConfig> audio);
  ~SpeechRecognizer();
  SpeechRecognizer(const SpeechRecognizer&) = delete;
  SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

  // Starts a session (SessionStarted); audio pushed before is recognised too. Starting a
  // running recogniser does nothing. The future is ready once the session has started.
  std::future<void> startContinuousRecognitionAsync();
  // Ends the session: a request in flight is abandoned, unrecognised audio is dropped, and
  // SessionStopped is reported. Once the future is ready no Recognizing or Recognized event of
  // that session follows and SessionStopped has been delivered. A recogniser that is not
  // running completes at once without an event.
  std::future<void> stopContinuousRecognitionAsync();

  EventSignal<SpeechRecognitionEventArgs>& recognizing;  // interim texts (streaming only)
  EventSignal<SpeechRecognitionEventArgs>& recognized;   // reason RecognizedSpeech or NoMatch
  // reason Error (the session ends, SessionStopped follows) or EndOfStream (likewise)
  EventSignal<SpeechRecognitionCanceledEventArgs>& canceled;
  EventSignal<SessionEventArgs>& sessionStarted;
  EventSignal<SessionEventArgs>& sessionStopped;

  // Test seam: forgets what the process-wide limiter of the "recognition failed" line (one for
  // every recogniser whose utterance engine reports a failed request) let through and left out.
  static void forgetLogLimits();

 private:
  explicit SpeechRecognizer(std::shared_ptr<SpeechEngine::RecognizerCore> core);
  std::shared_ptr<SpeechEngine::RecognizerCore> _core;
};

}  // namespace Microsoft::CognitiveServices::Speech
