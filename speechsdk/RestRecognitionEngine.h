#pragma once

#include <string>
#include <vector>

#include "speechsdk/EngineHooks.h"
#include "speechsdk/HttpClient.h"

namespace SpeechEngine {

// RestRecognitionEngine: recognises each utterance with one POST to the service's short-audio
// REST interface: a 16 kHz WAV body (8 kHz audio is upsampled), "?language=..&format=simple&
// profanity=..", the key in "Ocp-Apim-Subscription-Key". The interface has no interim
// results, so onInterim is never called. Threads: see IRecognitionEngine.
class RestRecognitionEngine : public IRecognitionEngine {
 public:
  explicit RestRecognitionEngine(const ServiceSettings& settings);
  ~RestRecognitionEngine() override;

  RecognitionOutcome recognize(const int16_t* samples, size_t count, uint32_t sampleRate,
                               const std::function<void(const std::string&)>& onInterim) override;
  void abort() override { _http.abort(); }
  void rearm() override { _http.rearm(); }

 private:
  HttpClient::Request _request;  // url, headers and limits; the body is set per utterance
  std::string _body;             // reused between utterances
  HttpClient _http;
};

// The outcome of an answer with HTTP status 200 (its body as received): Recognized with
// "DisplayText" for "Success", NoMatch for the no-speech statuses, else an Error that names what
// was wrong. `samples` only goes into the debug line.
RecognitionOutcome recognitionAnswerOutcome(const std::string& response, size_t samples);

}  // namespace SpeechEngine
