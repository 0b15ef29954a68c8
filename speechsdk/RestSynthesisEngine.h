#pragma once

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

}  // namespace SpeechEngine
