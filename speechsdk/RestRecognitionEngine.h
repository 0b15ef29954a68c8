#pragma once

#include <string>
#include <vector>

#include "speechsdk/EngineHooks.h"
#include "speechsdk/HttpMulti.h"

namespace SpeechEngine {

// RestRecognitionEngine: recognises each utterance with one POST to the service's short-audio
// REST interface: a 16 kHz WAV body (8 kHz audio is upsampled), "?language=..&format=simple&
// profanity=..", the key in "Ocp-Apim-Subscription-Key". The interface has no interim
// results, so onInterim is never called. The request runs on the layer's shared HTTP engine;
// the engine has no thread of its own. Threads: see IAsyncRecognitionEngine; the callbacks run
// on the HTTP engine's thread ("sdkHttp"). A failed request's outcome gives up on the service
// (RecognitionOutcome::gaveUp) for HTTP 401, 403, 429, 503 and the statuses that say the request
// is wrong (other 4xx, 3xx); never for a transfer that failed, a time-out, another 5xx or an
// answer that is not the service's.
class RestRecognitionEngine : public IAsyncRecognitionEngine {
 public:
  // Throws Speech::SpeechException when the HTTP engine cannot start.
  explicit RestRecognitionEngine(const ServiceSettings& settings);
  ~RestRecognitionEngine() override;

  void recognizeAsync(std::vector<int16_t> samples, uint32_t sampleRate, InterimHandler onInterim,
                      DoneHandler onDone) override;
  void abort() override { _slot.abort(); }
  void rearm() override { _slot.rearm(); }

 private:
  HttpMulti::Request _request;  // url, headers and limits; the body is set per utterance
  HttpTransferSlot _slot;       // last: its destructor ends the request before the rest goes
};

// The outcome of an answer with HTTP status 200 (its body as received): Recognized with
// "DisplayText" for "Success", NoMatch for the no-speech statuses, else an Error that names what
// was wrong. `samples` only goes into the debug line.
RecognitionOutcome recognitionAnswerOutcome(const std::string& response, size_t samples);

}  // namespace SpeechEngine
