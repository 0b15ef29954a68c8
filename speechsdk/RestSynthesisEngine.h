#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "speechsdk/EngineHooks.h"
#include "speechsdk/HttpClient.h"

namespace SpeechEngine {

// RestSynthesisEngine: speaks each text with one POST of SSML to the service's text-to-speech
// REST interface, asking for "riff-8khz-16bit-mono-pcm"; the audio is handed on as it arrives.
// An empty voice takes the default voice of the language (defaultVoiceFor). Threads: see
// ISynthesisEngine.
class RestSynthesisEngine : public ISynthesisEngine {
 public:
  explicit RestSynthesisEngine(const ServiceSettings& settings);
  ~RestSynthesisEngine() override;

  SynthesisOutcome synthesize(const std::string& text,
                              const std::function<void(const uint8_t*, size_t)>& onAudio) override;
  void abort() override { _http.abort(); }
  void rearm() override { _http.rearm(); }

  // The SSML document for a text.
  static std::string buildSsml(const std::string& language, const std::string& voice,
                               const std::string& text);
  // A voice for the language: the exact code, else the first voice of its primary language,
  // else a multilingual English voice.
  static std::string defaultVoiceFor(const std::string& language);

 private:
  HttpClient::Request _request;
  std::string _language;
  std::string _voice;
  std::string _body;
  HttpClient _http;
};

// SynthesisAnswer: what RestSynthesisEngine makes of one answer as it arrives. take() is the
// body sink: the audio of a 200 answer goes to onAudio as it comes; an error body is read and
// dropped up to kMaxErrorBodyBytes; a 200 answer whose content type is not audio/... is refused.
// outcome() then judges the transfer's result. Threads: one, the engine's.
class SynthesisAnswer {
 public:
  // The service's error answers are short texts; a longer one is cut off unread.
  static constexpr size_t kMaxErrorBodyBytes = 64 * 1024;

  explicit SynthesisAnswer(const std::function<void(const uint8_t*, size_t)>& onAudio)
      : _onAudio(onAudio) {}
  bool take(const HttpClient::Head& head, const char* data, size_t size);
  SynthesisOutcome outcome(const HttpClient::Result& result) const;

 private:
  const std::function<void(const uint8_t*, size_t)>& _onAudio;
  bool _notAudio = false;
  size_t _errorBodyBytes = 0;
  bool _errorBodyTooLarge = false;
};

}  // namespace SpeechEngine
