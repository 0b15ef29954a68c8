#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace TestSupport {

// Points a daemon configuration at loopback stubs: `speechUrl` (an HttpStub) as both speech
// endpoints, hosts.stt and hosts.tts, with `speechKey` and the REST recognition engine that the
// stub speaks; the Translator at `translatorBaseUrl` (TranslatorStub::baseUrl()) with a test key
// and region. Other settings are left as they are.
inline void useStubServices(nlohmann::json& config, const std::string& speechKey,
                            const std::string& speechUrl, const std::string& translatorBaseUrl) {
  nlohmann::json& azure = config["settings"]["azure"];
  azure["authentication"]["speech"] = {{"key", speechKey},
                                       {"hosts", {{"stt", speechUrl}, {"tts", speechUrl}}}};
  azure["authentication"]["translator"] = {
      {"baseUrl", translatorBaseUrl}, {"key", "tr-k3y"}, {"region", "westeurope"}};
  azure["transcription"]["engine"] = "rest";
}

}  // namespace TestSupport
