#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "speechsdk/EngineHooks.h"
#include "speechsdk/HttpMulti.h"

namespace SpeechEngine {

// RestSynthesisEngine: speaks each text with one POST of SSML to the service's text-to-speech
// REST interface, asking for "riff-8khz-16bit-mono-pcm"; the audio is handed on as it arrives.
// An empty voice takes the default voice of the language (defaultVoiceFor). The request runs on
// the layer's shared HTTP engine; the engine has no thread of its own. Threads: see
// IAsyncSynthesisEngine; the callbacks run on the HTTP engine's thread ("sdkHttp").
class RestSynthesisEngine : public IAsyncSynthesisEngine {
 public:
  // Throws Speech::SpeechException when the HTTP engine cannot start.
  explicit RestSynthesisEngine(const ServiceSettings& settings);
  ~RestSynthesisEngine() override;

  void synthesizeAsync(std::string text, AudioHandler onAudio, DoneHandler onDone) override;
  void abort() override { _slot.abort(); }
  void rearm() override { _slot.rearm(); }

  // The SSML document for a text.
  static std::string buildSsml(const std::string& language, const std::string& voice,
                               const std::string& text);
  // A voice for the language: the exact code, else the first voice of its primary language,
  // else a multilingual English voice.
  static std::string defaultVoiceFor(const std::string& language);

 private:
  HttpMulti::Request _request;  // url, headers and limits; the body is set per text
  const std::string _language;
  const std::string _voice;
  HttpTransferSlot _slot;  // last: its destructor ends the request before the rest goes
};

// SynthesisAnswer: what RestSynthesisEngine makes of one answer as it arrives. take() is the
// body sink: the audio of a 200 answer goes to onAudio as it comes; an error body is read and
// dropped up to kMaxErrorBodyBytes; a 200 answer whose content type is not audio/... is refused.
// outcome() then judges the transfer's result. Threads: one at a time (the HTTP engine's).
class SynthesisAnswer {
 public:
  // The service's error answers are short texts; a longer one is cut off unread.
  static constexpr size_t kMaxErrorBodyBytes = 64 * 1024;

  explicit SynthesisAnswer(const std::function<void(const uint8_t*, size_t)>& onAudio)
      : _onAudio(onAudio) {}
  bool take(const HttpMulti::Head& head, const char* data, size_t size);
  SynthesisOutcome outcome(const HttpMulti::Result& result) const;

 private:
  const std::function<void(const uint8_t*, size_t)>& _onAudio;
  bool _notAudio = false;
  size_t _errorBodyBytes = 0;
  bool _errorBodyTooLarge = false;
};

}  // namespace SpeechEngine
