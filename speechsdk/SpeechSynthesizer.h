#pragma once

#include <future>
#include <memory>
#include <string>

#include "speechsdk/AudioStreams.h"
#include "speechsdk/EventSignal.h"
#include "speechsdk/SpeechConfig.h"
#include "speechsdk/SpeechEvents.h"

namespace SpeechEngine {
class SynthesizerCore;
}

namespace Microsoft::CognitiveServices::Speech {

// SpeechSynthesizer: speaks texts into one push output stream.
//
// Speak requests run one at a time in the order asked: SynthesisStarted; for each block of audio
// (at most 3200 bytes, the RIFF header whole in the first block) the stream's write callback,
// then Synthesizing; then SynthesisCompleted, or SynthesisCanceled when the service fails or stop
// speaking ends it. The future of a speak request is ready only after every write callback and
// event of that text has returned.
//
// Threads: every method may be called from any thread. The synthesiser has no thread of its own:
// write callbacks and events run on the speech layer's shared worker threads ("sdkWork"), one at
// a time for one synthesiser and never on the thread that called in; they must not block for
// long, since every synthesiser and recogniser shares those few threads. From inside a handler or
// write callback of the same synthesiser, the future of stopSpeakingAsync is ready at once, and a
// text asked for there is spoken after the handler returns: never wait on its future there.
// Ownership: as SpeechRecognizer; releasing the last reference ends a speak in progress (its
// future reports it cancelled), waits for a callback running on another thread, then runs the
// close callback, once no write callback or event can run any more: on the releasing thread, or,
// when released from inside a handler or write callback, on a worker thread after it returned.
// Bounds: audio that the service sends faster than the write callback takes waits for it up to
// 4 MiB; beyond that the speak request is cut off (SynthesisCanceled with an error).
class SpeechSynthesizer {
 public:
  // Throws SpeechException when the audio configuration has no output stream, the engine
  // cannot be created or no worker thread can start.
  static std::shared_ptr<SpeechSynthesizer> fromConfig(std::shared_ptr<SpeechConfig> config,
                                                       std::shared_ptr<Audio::AudioConfig> audio);
  ~SpeechSynthesizer();
  SpeechSynthesizer(const SpeechSynthesizer&) = delete;
  SpeechSynthesizer& operator=(const SpeechSynthesizer&) = delete;

  std::future<SpeechSynthesisResult> speakTextAsync(const std::string& text);
  // Ends the speak request in progress and those queued before this call, each with
  // SynthesisCanceled (reason CancelledByUser); ready once they have ended.
  std::future<void> stopSpeakingAsync();

  EventSignal<SpeechSynthesisEventArgs>& synthesisStarted;
  EventSignal<SpeechSynthesisEventArgs>& synthesizing;
  EventSignal<SpeechSynthesisEventArgs>& synthesisCompleted;
  EventSignal<SpeechSynthesisEventArgs>& synthesisCanceled;

  // Test seam: forgets what the process-wide limiter of the "synthesis failed" line (one for every
  // failed speak request of every synthesiser) let through and left out.
  static void forgetLogLimits();

 private:
  explicit SpeechSynthesizer(std::shared_ptr<SpeechEngine::SynthesizerCore> core);
  std::shared_ptr<SpeechEngine::SynthesizerCore> _core;
};

}  // namespace Microsoft::CognitiveServices::Speech
