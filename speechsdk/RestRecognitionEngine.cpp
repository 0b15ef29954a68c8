#include "speechsdk/RestRecognitionEngine.h"

#include <nlohmann/json.hpp>

#include "speechsdk/AudioDsp.h"
#include "speechsdk/RestCommon.h"
#include "speechsdk/SdkLog.h"

namespace SpeechEngine {
namespace {

using Microsoft::CognitiveServices::Speech::CancellationErrorCode;
using Microsoft::CognitiveServices::Speech::ProfanityOption;

// The service answers with a small JSON object; anything larger is not its answer.
constexpr size_t kMaxResponseBytes = 64 * 1024;
constexpr const char* kWhat = "recognition request";

const char* profanityText(ProfanityOption option) {
  switch (option) {
    case ProfanityOption::Removed:
      return "removed";
    case ProfanityOption::Raw:
      return "raw";
    default:
      return "masked";
  }
}

RecognitionOutcome error(CancellationErrorCode code, std::string details) {
  RecognitionOutcome outcome;
  outcome.kind = RecognitionOutcome::Kind::Error;
  outcome.errorCode = code;
  outcome.errorDetails = std::move(details);
  return outcome;
}

}  // namespace

RestRecognitionEngine::RestRecognitionEngine(const ServiceSettings& settings) {
  const std::string language =
      settings.recognitionLanguage.empty() ? "en-US" : settings.recognitionLanguage;
  std::string url = settings.recognitionUrl;
  url += (url.find('?') == std::string::npos) ? '?' : '&';
  url += "language=" + urlEncode(language) +
         "&format=simple&profanity=" + profanityText(settings.profanity);
  _request = serviceRequest(
      settings, std::move(url),
      {"Content-Type: audio/wav; codecs=audio/pcm; samplerate=16000", "Accept: application/json"});
}

RestRecognitionEngine::~RestRecognitionEngine() { wipeHeaders(_request); }

RecognitionOutcome RestRecognitionEngine::recognize(
    const int16_t* samples, size_t count, uint32_t sampleRate,
    const std::function<void(const std::string&)>& /*onInterim*/) {
  std::vector<int16_t> upsampled;
  if (sampleRate == 8000) {
    upsampled = upsampleByTwo(samples, count);
    samples = upsampled.data();
    count = upsampled.size();
  }
  _body.clear();
  appendWavHeader(_body, 16000, static_cast<uint32_t>(count * 2));
  appendPcm(_body, samples, count);
  _request.body = _body.data();
  _request.bodySize = _body.size();

  std::string response;
  bool tooLarge = false;
  const HttpClient::Result result =
      _http.post(_request, [&](const HttpClient::Head&, const char* data, size_t size) {
        if (response.size() + size > kMaxResponseBytes) {
          tooLarge = true;
          return false;
        }
        response.append(data, size);
        return true;
      });

  if (result.outcome == HttpClient::Outcome::Aborted) {
    RecognitionOutcome outcome;
    outcome.kind = RecognitionOutcome::Kind::Aborted;
    return outcome;
  }
  // An error status decides the outcome whatever its body was (a long one is not read).
  if ((result.outcome == HttpClient::Outcome::Completed || tooLarge) && result.status != 200) {
    Failure failure = failureForStatus(kWhat, result.status);
    return error(failure.code, std::move(failure.details));
  }
  if (tooLarge) {
    return error(CancellationErrorCode::ServiceError,
                 "recognition request failed: HTTP 200 with a response larger than " +
                     std::to_string(kMaxResponseBytes) + " bytes");
  }
  if (result.outcome != HttpClient::Outcome::Completed) {
    Failure failure = failureForTransport(kWhat, result);
    return error(failure.code, std::move(failure.details));
  }

  return recognitionAnswerOutcome(response, count);
}

RecognitionOutcome recognitionAnswerOutcome(const std::string& response, size_t samples) {
  const nlohmann::json doc = nlohmann::json::parse(response, nullptr, false);
  const auto malformed = [&](const char* why) {
    return error(CancellationErrorCode::ServiceError,
                 std::string("recognition request failed: HTTP 200 with ") + why);
  };
  if (doc.is_discarded() || !doc.is_object()) return malformed("a body that is not a JSON object");
  const auto status = doc.find("RecognitionStatus");
  if (status == doc.end() || !status->is_string()) return malformed("no RecognitionStatus");
  const std::string& statusText = status->get_ref<const std::string&>();
  RecognitionOutcome outcome;
  if (statusText == "Success") {
    const auto text = doc.find("DisplayText");
    if (text == doc.end() || !text->is_string()) return malformed("Success but no DisplayText");
    outcome.kind = RecognitionOutcome::Kind::Recognized;
    outcome.text = text->get<std::string>();
  } else if (statusText == "NoMatch" || statusText == "InitialSilenceTimeout" ||
             statusText == "BabbleTimeout") {
    outcome.kind = RecognitionOutcome::Kind::NoMatch;
  } else {
    std::string shown = statusText.substr(0, 40);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    return error(CancellationErrorCode::ServiceError,
                 "recognition request failed: HTTP 200 with RecognitionStatus " + shown);
  }
  VTL_LOGD(kSpeechSdkTag, "utterance of %zu samples: %s", samples, statusText.c_str());
  return outcome;
}

}  // namespace SpeechEngine
