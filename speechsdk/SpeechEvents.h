#pragma once

#include <cstdint>
#include <string>

namespace Microsoft::CognitiveServices::Speech {

// Why a result was produced. Recognition uses NoMatch (0) and RecognizedSpeech (3) in
// Recognized events and RecognizingSpeech in interim ones; synthesis uses the rest.
enum class ResultReason : int {
  NoMatch = 0,
  Canceled = 1,
  RecognizingSpeech = 2,
  RecognizedSpeech = 3,
  SynthesizingAudioStarted = 4,
  SynthesizingAudio = 5,
  SynthesizingAudioCompleted = 6,
};

enum class CancellationReason : int {
  Error = 1,            // see the error code and details
  EndOfStream = 2,      // the audio stream was closed and everything in it was recognised
  CancelledByUser = 3,  // a synthesis ended by stop speaking
};

enum class CancellationErrorCode : int {
  NoError = 0,
  AuthenticationFailure = 1,  // HTTP 401
  BadRequest = 2,             // other HTTP 4xx, or a redirect (never followed)
  TooManyRequests = 3,        // HTTP 429
  Forbidden = 4,              // HTTP 403
  ConnectionFailure = 5,      // refused, unreachable, name resolution or TLS failure
  ServiceTimeout = 6,         // the request's time limit passed, or HTTP 408/504
  ServiceError = 7,           // HTTP 5xx, or an answer that is not what the service sends
  ServiceUnavailable = 8,     // HTTP 503
  RuntimeError = 9,           // a failure inside the layer
};

// Recognition events: interim (Recognizing) and final (Recognized) results.
struct SpeechRecognitionResult {
  std::string resultId;
  ResultReason reason = ResultReason::NoMatch;
  std::string text;         // "" for NoMatch
  uint64_t audioBytes = 0;  // PCM bytes of the utterance, as pushed
};

struct SessionEventArgs {
  std::string sessionId;
};

struct SpeechRecognitionEventArgs {
  std::string sessionId;
  SpeechRecognitionResult result;
};

struct SpeechRecognitionCanceledEventArgs {
  std::string sessionId;
  CancellationReason reason = CancellationReason::Error;
  CancellationErrorCode errorCode = CancellationErrorCode::NoError;
  std::string errorDetails;  // names the HTTP status where there was one; never the key
  // Error: the engine gave up on the service. The service refused us (a key, a quota, a service
  // that is down, a request it rejects as wrong), its certificate failed verification, or the
  // engine's own retries of a failing service ran out. The next recogniser should wait before it
  // tries again. False for a fault of one request or turn on a service that works: the next audio
  // may start another at once.
  bool gaveUp = false;
};

// Synthesis: the result of one speak request, also carried by its events.
struct SpeechSynthesisResult {
  std::string resultId;
  ResultReason reason = ResultReason::SynthesizingAudioStarted;
  uint64_t audioBytes = 0;  // bytes written to the output stream so far
  CancellationReason cancellationReason = CancellationReason::Error;  // when reason is Canceled
  CancellationErrorCode errorCode = CancellationErrorCode::NoError;
  std::string errorDetails;
};

struct SpeechSynthesisEventArgs {
  SpeechSynthesisResult result;
};

}  // namespace Microsoft::CognitiveServices::Speech
