/*
 * Speaks a text by POSTing one SSML document to the synthesis URL and streaming the answer's audio
 * to the caller. The constructor fixes the language, the voice and a request template.
 * synthesizeAsync copies that template, sets the body and starts it on _slot. Body chunks pass
 * through SynthesisAnswer::take, and the finished transfer passes through SynthesisAnswer::outcome
 * before onDone is called.
 */
#include "speechsdk/RestSynthesisEngine.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

#include "speechsdk/RestCommon.h"
#include "speechsdk/SdkLog.h"

namespace SpeechEngine {
namespace {

using Microsoft::CognitiveServices::Speech::CancellationErrorCode;

constexpr const char* kWhat = "synthesis request";

struct VoiceEntry {
  const char* language;
  const char* voice;
};

// One standard neural voice per common language.
constexpr VoiceEntry kDefaultVoices[] = {
    {"ar-SA", "ar-SA-ZariyahNeural"},   {"cs-CZ", "cs-CZ-VlastaNeural"},
    {"da-DK", "da-DK-ChristelNeural"},  {"de-DE", "de-DE-KatjaNeural"},
    {"el-GR", "el-GR-AthinaNeural"},    {"en-AU", "en-AU-NatashaNeural"},
    {"en-GB", "en-GB-SoniaNeural"},     {"en-US", "en-US-JennyNeural"},
    {"es-ES", "es-ES-ElviraNeural"},    {"es-MX", "es-MX-DaliaNeural"},
    {"fi-FI", "fi-FI-NooraNeural"},     {"fr-CA", "fr-CA-SylvieNeural"},
    {"fr-FR", "fr-FR-DeniseNeural"},    {"he-IL", "he-IL-HilaNeural"},
    {"hi-IN", "hi-IN-SwaraNeural"},     {"hu-HU", "hu-HU-NoemiNeural"},
    {"it-IT", "it-IT-ElsaNeural"},      {"ja-JP", "ja-JP-NanamiNeural"},
    {"ko-KR", "ko-KR-SunHiNeural"},     {"nb-NO", "nb-NO-PernilleNeural"},
    {"nl-NL", "nl-NL-ColetteNeural"},   {"pl-PL", "pl-PL-ZofiaNeural"},
    {"pt-BR", "pt-BR-FranciscaNeural"}, {"pt-PT", "pt-PT-RaquelNeural"},
    {"ro-RO", "ro-RO-AlinaNeural"},     {"ru-RU", "ru-RU-SvetlanaNeural"},
    {"sv-SE", "sv-SE-SofieNeural"},     {"th-TH", "th-TH-PremwadeeNeural"},
    {"tr-TR", "tr-TR-EmelNeural"},      {"uk-UA", "uk-UA-PolinaNeural"},
    {"vi-VN", "vi-VN-HoaiMyNeural"},    {"zh-CN", "zh-CN-XiaoxiaoNeural"},
};
constexpr const char* kFallbackVoice = "en-US-JennyMultilingualNeural";

// Compares case-insensitively through std::tolower; a length mismatch fails before any byte is
// compared.
bool equalsIgnoreCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

SynthesisOutcome error(CancellationErrorCode code, std::string details) {
  SynthesisOutcome outcome;
  outcome.kind = SynthesisOutcome::Kind::Error;
  outcome.errorCode = code;
  outcome.errorDetails = std::move(details);
  return outcome;
}

}  // namespace

// Example: "DE-de" matches "de-DE" exactly. "de-AT" has no entry, so its primary "de" picks
// "de-DE-KatjaNeural". "fr" has no '-', so the whole string is the primary and it picks the first
// fr entry, "fr-CA". "" falls through to kFallbackVoice.
std::string RestSynthesisEngine::defaultVoiceFor(const std::string& language) {
  for (const VoiceEntry& entry : kDefaultVoices) {
    if (equalsIgnoreCase(language, entry.language)) return entry.voice;
  }
  const std::string primary = language.substr(0, language.find('-'));
  for (const VoiceEntry& entry : kDefaultVoices) {
    // Every table code holds a '-', so strchr never returns null here.
    const std::string entryPrimary(entry.language, std::strchr(entry.language, '-'));
    if (!primary.empty() && equalsIgnoreCase(primary, entryPrimary.c_str())) return entry.voice;
  }
  return kFallbackVoice;
}

std::string RestSynthesisEngine::buildSsml(const std::string& language, const std::string& voice,
                                           const std::string& text) {
  return "<speak version='1.0' xml:lang='" + xmlEscape(language) + "'><voice name='" +
         xmlEscape(voice) + "'>" + xmlEscape(text) + "</voice></speak>";
}

// _language is declared before _voice, so it is already set when the voice initializer reads it.
// An empty language and an empty voice therefore give "en-US" and "en-US-JennyNeural".
RestSynthesisEngine::RestSynthesisEngine(const ServiceSettings& settings)
    : _language(settings.synthesisLanguage.empty() ? "en-US" : settings.synthesisLanguage),
      _voice(settings.synthesisVoice.empty() ? defaultVoiceFor(_language)
                                             : settings.synthesisVoice) {
  _request = serviceRequest(
      settings, settings.synthesisUrl,
      {"Content-Type: application/ssml+xml", "X-Microsoft-OutputFormat: riff-8khz-16bit-mono-pcm"});
}

RestSynthesisEngine::~RestSynthesisEngine() { wipeHeaders(_request); }

void RestSynthesisEngine::synthesizeAsync(std::string text, AudioHandler onAudio,
                                          DoneHandler onDone) {
  // A copy is made per text, so the template stays unchanged for every later text.
  HttpMulti::Request request = _request;
  request.body = buildSsml(_language, _voice, text);
  // The answer refers to the audio handler: both live as long as the request's callbacks.
  struct Call {
    AudioHandler onAudio;
    DoneHandler onDone;
    // Binds to the onAudio member, which is filled only after construction. The reference still
    // sees the moved-in handler because it names the member itself.
    SynthesisAnswer answer{onAudio};
    size_t textBytes = 0;
  };
  // Held by both lambdas, so the handlers and the answer outlive synthesizeAsync until the slot
  // drops its last callback.
  auto call = std::make_shared<Call>();
  call->onAudio = std::move(onAudio);
  call->onDone = std::move(onDone);
  call->textBytes = text.size();
  _slot.start(
      std::move(request),
      [call](const HttpMulti::Head& head, const char* data, size_t size) {
        return call->answer.take(head, data, size);
      },
      [call](HttpMulti::Result result) {
        // Every kind of outcome reaches onDone, Aborted included. Only completed ones are logged,
        // and then only by text size.
        SynthesisOutcome outcome = call->answer.outcome(result);
        if (outcome.kind == SynthesisOutcome::Kind::Completed) {
          VTL_LOGD(kSpeechSdkTag, "synthesised %zu bytes of text", call->textBytes);
        }
        call->onDone(std::move(outcome));
      });
}

bool SynthesisAnswer::take(const HttpMulti::Head& head, const char* data, size_t size) {
  if (head.status != 200) {  // an error body: read (to keep the connection) and ignored
    _errorBodyBytes += size;
    // Example: error chunks of 40 KiB and 30 KiB total 70 KiB, past the 64 KiB limit. The second
    // chunk returns false, and outcome learns that the body was cut off.
    _errorBodyTooLarge = _errorBodyBytes > kMaxErrorBodyBytes;
    return !_errorBodyTooLarge;
  }
  // An empty content type counts as audio; any other content type must begin with "audio/".
  if (!head.contentType.empty() && head.contentType.rfind("audio/", 0) != 0) {
    _notAudio = true;
    return false;
  }
  _onAudio(reinterpret_cast<const uint8_t*>(data), size);
  return true;
}

SynthesisOutcome SynthesisAnswer::outcome(const HttpMulti::Result& result) const {
  // Order matters: an abort wins, then a non-audio 200 body, then an HTTP error status, then a
  // transport failure.
  if (result.outcome == HttpMulti::Outcome::Aborted) {
    SynthesisOutcome outcome;
    outcome.kind = SynthesisOutcome::Kind::Aborted;
    return outcome;
  }
  if (_notAudio) {
    return error(CancellationErrorCode::ServiceError,
                 "synthesis request failed: HTTP 200 with a body that is not audio");
  }
  // A transfer that take stopped over a long error body still carries its status. The caller
  // therefore sees the status (for example 401) instead of a transport failure.
  if ((result.outcome == HttpMulti::Outcome::Completed || _errorBodyTooLarge) &&
      result.status != 200) {
    Failure failure = failureForStatus(kWhat, result.status);
    return error(failure.code, std::move(failure.details));
  }
  if (result.outcome != HttpMulti::Outcome::Completed) {
    Failure failure = failureForTransport(kWhat, result);
    return error(failure.code, std::move(failure.details));
  }
  return {};
}

}  // namespace SpeechEngine
