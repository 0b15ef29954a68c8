#pragma once

#include <string>

#include "speechsdk/EngineHooks.h"

namespace SpeechEngine {

// Where a recognition stream goes, read from the configuration's recognition URL (http or https;
// the configuration already read ws and wss as those). Pure functions, any thread.
struct StreamAddress {
  bool tls = false;
  std::string host;    // without brackets
  std::string port;    // "443" or "80" when none is given
  std::string target;  // path and query, with language, format and profanity appended
  std::string hostHeader;

  // Throws SpeechException (InvalidArgument) for another scheme, an empty or malformed host.
  static StreamAddress of(const ServiceSettings& settings);
  // "host:port", the key of the address's shared health.
  std::string endpoint() const { return host + ":" + port; }
};

}  // namespace SpeechEngine
