#pragma once

#include <memory>
#include <string>

#include "speechsdk/SpeechConfig.h"

// Which speech service a job reaches, from settings.azure.authentication.speech in the module's
// copy of the configuration (AzureServices::g_settings). Missing or mistyped keys read as "".
// Threads: any; g_settings is only read here (it is written once, before any pipeline exists).
namespace AzureServices {

// settings.azure.authentication.speech.key and .region; "" when missing or not a string.
std::string getSpeechKey();
std::string getSpeechRegion();

// The URI of a service. section: "hosts" or "endpoints"; kind: "stt" or "tts". With a language,
// speech.<language>.<section>.<kind> when it is a non-empty string, else speech.<section>.<kind>.
std::string getSpeechServiceUri(const char* section, const char* kind, const char* language);

// A configuration for kind "stt" or "tts" and the job's language (may be null or empty), in this
// order of preference: host for the language, any host, endpoint for the language, any endpoint,
// key and region. Logs which one is used (info, tag "Pipeline", through a process-wide limiter:
// about one line a second, with a count of those left out), never the key. For "stt" the
// recognition engine is settings.azure.transcription.engine: "streaming" (the default, also for
// a value that is neither, with a warning) or "rest". The speech layer's refusal of a value
// (SpeechException) goes to the caller.
std::shared_ptr<Microsoft::CognitiveServices::Speech::SpeechConfig> createSpeechConfig(
    const char* kind, const char* language);

// Test seam: the next line of createSpeechConfig passes the limiter at once.
void forgetSpeechConfigLogLimit();

}  // namespace AzureServices
