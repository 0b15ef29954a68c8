// libFuzzer target: the body of the recognition service's answer (HTTP 200) as the REST
// recognition engine reads it (recognitionAnswerOutcome). Beyond crashes it checks what the layer
// above relies on:
//   - the outcome is Recognized, NoMatch or Error, never Aborted;
//   - an answer nested deeper than Utils::kMaxAnswerDepth is not JSON to it;
//   - Recognized only for a JSON object whose "RecognitionStatus" is "Success" and whose
//     "DisplayText" is a string, and its text is that string; the transcription job can put it
//     into its JSON output (valid UTF-8) and it is no longer than the body;
//   - NoMatch only for the no-speech statuses;
//   - an Error is a ServiceError with a short one-line reason without control characters, since
//     it goes into log lines and events as it is.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/UtilsJson.h"
#include "speechsdk/RestRecognitionEngine.h"

namespace {

using nlohmann::json;
using SpeechEngine::RecognitionOutcome;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The "RecognitionStatus" string of an answer object, or null.
const std::string* statusOf(const json& document) {
  if (!document.is_object()) return nullptr;
  const auto status = document.find("RecognitionStatus");
  return status != document.end() && status->is_string() ? &status->get_ref<const std::string&>()
                                                         : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const RecognitionOutcome outcome = SpeechEngine::recognitionAnswerOutcome(body, 0);
  const json document = Utils::parseJsonBounded(body, Utils::kMaxAnswerDepth);
  const std::string* status = statusOf(document);

  switch (outcome.kind) {
    case RecognitionOutcome::Kind::Recognized: {
      require(status != nullptr && *status == "Success", "recognised only on Success");
      const auto text = document.find("DisplayText");
      require(text != document.end() && text->is_string() &&
                  text->get_ref<const std::string&>() == outcome.text,
              "the text is DisplayText");
      require(outcome.text.size() <= size, "the text fits in the body");
      // The transcription job serialises the text; invalid UTF-8 would throw there.
      std::string serialised;
      try {
        serialised = json{{"text", outcome.text}}.dump();
      } catch (const json::exception&) {
        require(false, "the text serialises as JSON");
      }
      require(outcome.errorDetails.empty(), "no error details with a result");
      break;
    }
    case RecognitionOutcome::Kind::NoMatch:
      require(status != nullptr && (*status == "NoMatch" || *status == "InitialSilenceTimeout" ||
                                    *status == "BabbleTimeout"),
              "no match only for the no-speech statuses");
      require(outcome.text.empty(), "no text without a match");
      break;
    case RecognitionOutcome::Kind::Error: {
      require(outcome.errorCode ==
                  Microsoft::CognitiveServices::Speech::CancellationErrorCode::ServiceError,
              "a malformed answer is a service error");
      require(!outcome.errorDetails.empty() && outcome.errorDetails.size() <= 200,
              "a short reason");
      for (const char c : outcome.errorDetails) {
        require(static_cast<unsigned char>(c) >= 0x20, "no control characters in the reason");
      }
      require(status == nullptr || (*status != "NoMatch" && *status != "InitialSilenceTimeout" &&
                                    *status != "BabbleTimeout"),
              "a no-speech status is not an error");
      require(status == nullptr || *status != "Success" || !document.contains("DisplayText") ||
                  !document["DisplayText"].is_string(),
              "a usable Success is not an error");
      break;
    }
    default:
      require(false, "an answer is never an abort");
  }
  return 0;
}
