#include "speechsdk/RestRecognitionEngine.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "shared/UtilsJson.h"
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

// Whether a failed request gives up on the service: it will keep refusing for a while (a key it
// does not take, a quota, a service that is down) or the configuration is wrong (a request it
// rejects, 400 or 404 among the other 4xx: a wrong address, region or language, which the next
// request would send again). One failed request, a dropped connection, a time-out or an answer
// that is not the service's is a passing fault: the next utterance may try at once.
bool givesUp(CancellationErrorCode code) {
  return code == CancellationErrorCode::AuthenticationFailure ||
         code == CancellationErrorCode::Forbidden ||
         code == CancellationErrorCode::TooManyRequests ||
         code == CancellationErrorCode::ServiceUnavailable ||
         code == CancellationErrorCode::BadRequest;
}

RecognitionOutcome error(CancellationErrorCode code, std::string details) {
  RecognitionOutcome outcome;
  outcome.kind = RecognitionOutcome::Kind::Error;
  outcome.errorCode = code;
  outcome.errorDetails = std::move(details);
  outcome.gaveUp = givesUp(code);
  return outcome;
}

// What one request makes of its answer; shared by the request's two callbacks, which run one at
// a time on the HTTP engine's thread.
struct RecognitionAnswer {
  std::string response;
  bool tooLarge = false;
  size_t samples = 0;  // at 16 kHz, for the debug line
  IAsyncRecognitionEngine::DoneHandler onDone;

  // The body sink: keeps up to kMaxResponseBytes, refuses more.
  bool take(const char* data, size_t size) {
    if (response.size() + size > kMaxResponseBytes) {
      tooLarge = true;
      return false;
    }
    response.append(data, size);
    return true;
  }

  RecognitionOutcome outcome(const HttpMulti::Result& result) const {
    if (result.outcome == HttpMulti::Outcome::Aborted) {
      RecognitionOutcome outcome;
      outcome.kind = RecognitionOutcome::Kind::Aborted;
      return outcome;
    }
    // An error status decides the outcome whatever its body was (a long one is not read).
    if ((result.outcome == HttpMulti::Outcome::Completed || tooLarge) && result.status != 200) {
      Failure failure = failureForStatus(kWhat, result.status);
      return error(failure.code, std::move(failure.details));
    }
    if (tooLarge) {
      return error(CancellationErrorCode::ServiceError,
                   "recognition request failed: HTTP 200 with a response larger than " +
                       std::to_string(kMaxResponseBytes) + " bytes");
    }
    if (result.outcome != HttpMulti::Outcome::Completed) {
      Failure failure = failureForTransport(kWhat, result);
      return error(failure.code, std::move(failure.details));
    }
    return recognitionAnswerOutcome(response, samples);
  }
};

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

void RestRecognitionEngine::recognizeAsync(std::vector<int16_t> samples, uint32_t sampleRate,
                                           InterimHandler /*onInterim*/, DoneHandler onDone) {
  if (sampleRate == 8000) samples = upsampleByTwo(samples.data(), samples.size());
  HttpMulti::Request request = _request;
  appendWavHeader(request.body, 16000, static_cast<uint32_t>(samples.size() * 2));
  appendPcm(request.body, samples.data(), samples.size());

  auto answer = std::make_shared<RecognitionAnswer>();
  answer->samples = samples.size();
  answer->onDone = std::move(onDone);
  _slot.start(
      std::move(request),
      [answer](const HttpMulti::Head&, const char* data, size_t size) {
        return answer->take(data, size);
      },
      [answer](HttpMulti::Result result) {
        RecognitionOutcome outcome = answer->outcome(result);
        answer->onDone(std::move(outcome));
      });
}

RecognitionOutcome recognitionAnswerOutcome(const std::string& response, size_t samples) {
  // An answer nested too deep is refused like one that is not JSON.
  const nlohmann::json doc = Utils::parseJsonBounded(response, Utils::kMaxAnswerDepth);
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
