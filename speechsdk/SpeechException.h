#pragma once

#include <stdexcept>
#include <string>

namespace Microsoft::CognitiveServices::Speech {

// Error codes carried by SpeechException. Every failing call of the layer throws one; the
// message names what was wrong but never contains a subscription key.
enum class SpeechErrorCode : long {
  InvalidArgument = 1,  // a value the layer cannot use (bad URI, unsupported format, ...)
  InvalidState = 2,     // a call that does not fit the object's state (stream already in use)
  NotSupported = 3,     // a feature this layer does not provide
  EngineFailure = 4,    // the recognition or synthesis engine could not be created
  OutOfResources = 5,   // no thread (or memory) for the engine: the process is at its limits
};

// SpeechException: the one exception type of the layer. Immutable; safe to copy across threads.
class SpeechException : public std::runtime_error {
 public:
  SpeechException(SpeechErrorCode code, const std::string& message)
      : std::runtime_error(message), _code(code) {}

  SpeechErrorCode errorCode() const noexcept { return _code; }
  // The numeric code, as a caller that logs "ErrorCode=%ld" wants it.
  long errorNumber() const noexcept { return static_cast<long>(_code); }

 private:
  SpeechErrorCode _code;
};

}  // namespace Microsoft::CognitiveServices::Speech
