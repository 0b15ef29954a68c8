#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "speechsdk/EngineHooks.h"

namespace SpeechEngine::Testing {

// One scripted answer to an utterance.
struct ScriptedRecognition {
  std::vector<std::string> interim;  // Recognizing events before the outcome
  RecognitionOutcome::Kind kind = RecognitionOutcome::Kind::Recognized;
  std::string text;
  Speech::CancellationErrorCode errorCode = Speech::CancellationErrorCode::NoError;
  std::string errorDetails;
  bool gaveUp = false;  // an error the engine gives up on the service for (the event says so)
  std::chrono::milliseconds delay{0};  // before the outcome; a stop or release cuts it short
  bool hold = false;                   // never answers: only a stop or release ends it

  static ScriptedRecognition recognized(std::string text, std::chrono::milliseconds delay = {});
  static ScriptedRecognition noMatch();
  // `gaveUp`: what the engine says of the service with the cancellation (a refusal, its retries
  // ran out) rather than a fault of this one request.
  static ScriptedRecognition error(Speech::CancellationErrorCode code, std::string details,
                                   bool gaveUp);
  static ScriptedRecognition hung();
};

// One scripted answer to a speak request.
struct ScriptedSynthesis {
  // Pieces handed to the synthesiser in order, as a service would send them (the synthesiser
  // holds back bytes until the 44-byte RIFF header is complete, so shorter first pieces are
  // written together with what follows).
  std::vector<std::string> audio;
  std::chrono::milliseconds delayBetweenPieces{0};
  bool fail = false;  // after the pieces, the request fails with the code and details
  Speech::CancellationErrorCode errorCode = Speech::CancellationErrorCode::NoError;
  std::string errorDetails;
  bool hold = false;  // after the pieces, waits until stop speaking or release

  static ScriptedSynthesis pieces(std::vector<std::string> audio,
                                  std::chrono::milliseconds delay = {});
  static ScriptedSynthesis failure(Speech::CancellationErrorCode code, std::string details);
  static ScriptedSynthesis hung(std::vector<std::string> audio = {});
};

// A RIFF/WAVE header for 8 kHz 16-bit mono PCM followed by `bytes` zero bytes of audio.
std::string silentWav(size_t bytes);

// ScriptedSpeechService: an in-process speech service for tests. While one exists, every
// recogniser and synthesiser created uses its scripted engines instead of the REST engines
// (at most one may exist at a time). Utterances still come from the real segmentation of the
// pushed audio; each takes the next scripted recognition (or the default: Recognized
// "utterance N"); each speak request the next scripted synthesis (or the default: the answer of
// the text script when one is set, else silentWav of 8000 bytes in one piece). Engines made by it
// keep working after it is destroyed.
//
// Thread-safe: the scripts may be extended and the records read from any thread.
class ScriptedSpeechService {
 public:
  struct UtteranceRecord {
    size_t samples;
    uint32_t sampleRate;
    std::string language;
  };

  ScriptedSpeechService();
  ~ScriptedSpeechService();
  ScriptedSpeechService(const ScriptedSpeechService&) = delete;
  ScriptedSpeechService& operator=(const ScriptedSpeechService&) = delete;

  void addRecognition(ScriptedRecognition step);
  void addSynthesis(ScriptedSynthesis step);
  // The answer to a speak request that finds no scripted synthesis queued, made from its text
  // (on the engine's thread, outside the service's lock); an empty function restores the default.
  using SynthesisScript = std::function<ScriptedSynthesis(const std::string& text)>;
  void setSynthesisScript(SynthesisScript script);
  // The next creation of a recogniser (synthesiser) throws SpeechException with the message.
  void failNextRecognizer(std::string message);
  void failNextSynthesizer(std::string message);

  std::vector<UtteranceRecord> utterances() const;
  std::vector<std::string> spokenTexts() const;
  std::vector<ServiceSettings> recognizerSettings() const;  // one per recogniser created
  std::vector<ServiceSettings> synthesizerSettings() const;
  // Wait until that many utterances (speak requests) have reached the engines.
  bool waitForUtterances(size_t count, std::chrono::milliseconds timeout) const;
  bool waitForSpoken(size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace SpeechEngine::Testing
