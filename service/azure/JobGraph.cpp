/*
 * Turns an op 1 payload into JSON under a nesting bound, checks the members the build relies on,
 * and builds a chain of jobs: one transcription job feeding one translation job, which feeds one
 * synthesis job per switched-on target. buildJobGraph runs checkPipelineDefinition first, so its
 * later at() and get_ref calls find members of the expected type. The small readers (getJsonBool,
 * getJsonIdx, getJsonMode) fall back to defaults instead of failing.
 */
#include "service/azure/JobGraph.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/azure/SynthesisJob.h"
#include "service/azure/TranscriptionJob.h"
#include "service/azure/TranslationJob.h"
#include "shared/UtilsJson.h"

namespace AzureServices {

namespace {

using nlohmann::json;

bool isLanguageCode(const std::string& code) {
  // The length is checked before the scan, so an overlong code is refused without reading it. An
  // empty code passes because the loop never runs.
  if (code.size() > kMaxLanguageCodeLength) return false;
  for (const char c : code) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// A member that must be a language code; false with the reason naming the member. `path` makes
// the member's name, and is called only when the check fails: a valid definition is checked
// without building any text.
template <typename PathOf>
bool checkLanguage(const json& object, const char* key, PathOf path, std::string* reason) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    *reason = path() + " is not a string";
    return false;
  }
  // get_ref is valid here because is_string was checked just above.
  if (!isLanguageCode(found->get_ref<const std::string&>())) {
    *reason = path() + " is not a language code";
    return false;
  }
  return true;
}

// A JSON number truncated toward zero, as a 64-bit integer; values beyond its range (or not
// finite) give 0 rather than undefined behaviour.
int64_t truncatedNumber(const json& value) {
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  if (value.is_number_integer()) return value.get<int64_t>();
  const double number = std::trunc(value.get<double>());
  // The bound of 9.2e18 lies just inside the int64_t range (about 9.22e18), so the cast below is
  // defined. For example, 3.9 gives 3 and -3.9 gives -3.
  if (!std::isfinite(number) || number <= -9.2e18 || number >= 9.2e18) return 0;
  return static_cast<int64_t>(number);
}

std::string getVoice(const json& target) {
  const auto found = target.find("voice");
  // An absent or non-string "voice" gives an empty string.
  return found != target.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The consumer and flags of a job that may send output; none when the client wants neither.
void wireOutput(Job& job, const json& object, PipelineConsumer consumer, uint16_t tag) {
  // An absent or non-boolean member counts as true, so an object without either member sends both
  // audio and text.
  const bool wantAudio = getJsonBool("wantAudio", object);
  const bool wantText = getJsonBool("wantText", object);
  if (!wantAudio && !wantText) return;
  job.setConsumer(consumer, tag);
  job.setWantAudio(wantAudio);
  job.setWantText(wantText);
}

}  // namespace

json parsePipelineDefinition(const char* text, size_t length) {
  // strnlen stops at the first NUL within `length`. For example, `{"id":"a"}\0xyz` is parsed as
  // the braces alone.
  const size_t end = strnlen(text, length);
  // Refused while parsing, before anything recursive sees the value.
  Utils::JsonParseStatus status = Utils::JsonParseStatus::kParsed;
  json definition = Utils::parseJsonBounded(std::string_view(text, end), kMaxDefinitionDepth,
                                            &status, Utils::OnNotJson::kThrow);
  // Text that is not JSON throws inside parseJsonBounded (kThrow); too deep a nesting is reported
  // only through `status`, so it is turned into an exception here.
  if (status == Utils::JsonParseStatus::kTooDeep) {
    throw std::invalid_argument("the definition nests deeper than " +
                                std::to_string(kMaxDefinitionDepth) + " levels");
  }
  return definition;
}

bool checkPipelineDefinition(const json& definition, std::string* reason) {
  if (!definition.is_object()) {
    *reason = "the definition is not an object";
    return false;
  }
  const auto id = definition.find("id");
  if (id == definition.end() || !id->is_string()) {
    *reason = "id is not a string";
    return false;
  }
  if (!checkLanguage(
          definition, "source", [] { return std::string("source"); }, reason)) {
    return false;
  }
  const auto targets = definition.find("targets");
  if (targets == definition.end()) {
    *reason = "targets is missing";
    return false;
  }
  // A null or an empty object means no targets. A non-empty object falls through to the "not an
  // array" refusal.
  if (targets->is_null() || (targets->is_object() && targets->empty())) return true;
  if (!targets->is_array()) {
    *reason = "targets is not an array";
    return false;
  }
  if (targets->size() > kMaxPipelineTargets) {
    *reason = "targets has more than " + std::to_string(kMaxPipelineTargets) + " entries";
    return false;
  }
  for (size_t i = 0; i < targets->size(); ++i) {
    const json& target = (*targets)[i];
    // Captures `i` by value; the text is built only when a check fails.
    const auto path = [i] { return "targets[" + std::to_string(i) + "]"; };
    if (!target.is_object()) {
      *reason = path() + " is not an object";
      return false;
    }
    if (!checkLanguage(
            target, "language", [&path] { return path() + ".language"; }, reason)) {
      return false;
    }
  }
  return true;
}

bool getJsonBool(const char* key, const json& object) {
  const auto found = object.find(key);
  // For example, "wantText": "no" gives true, while "wantText": false gives false.
  return found == object.end() || !found->is_boolean() || found->get<bool>();
}

uint16_t getJsonIdx(const json& object) {
  const auto found = object.find("idx");
  if (found == object.end() || !found->is_number()) return 0;
  // A negative value wraps through uint64_t before the mask. For example, -1 gives 65535 and 65538
  // gives 2.
  return static_cast<uint16_t>(static_cast<uint64_t>(truncatedNumber(*found)) & 0xFFFFu);
}

uint32_t getJsonMode(const json& object) {
  const auto found = object.find("mode");
  if (found == object.end()) return 0;
  if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
  if (!found->is_number()) return 0;
  // The int64_t is narrowed to its low 32 bits. For example, 2.7 gives 2 and true gives 1.
  return static_cast<uint32_t>(truncatedNumber(*found));
}

void buildJobGraph(Pipeline& pipeline, const json& definition, JobList& jobs) {
  std::string reason;
  if (!checkPipelineDefinition(definition, &reason)) {
    throw std::invalid_argument("invalid definition: " + reason);
  }
  // The check above guarantees that "id" and "source" are strings, so these calls do not throw.
  pipeline.setName(definition.at("id").get_ref<const std::string&>().c_str());
  const uint16_t idx = getJsonIdx(definition);
  const uint32_t mode = getJsonMode(definition);
  const std::string& source = definition.at("source").get_ref<const std::string&>();
  const PipelineConsumer consumer = pipeline.getConsumer();

  auto transcription = std::make_unique<TranscriptionJob>();
  TranscriptionJob& scribe = *transcription;
  // Each job goes into `jobs` before it is configured, so if a later step throws, the list already
  // owns it and the caller can retire it.
  jobs.push_back(std::move(transcription));
  scribe.setPipeline(&pipeline);
  scribe.setLanguage(source.c_str());
  scribe.setMode(mode);
  wireOutput(scribe, definition, consumer, idx);

  auto translation = std::make_unique<TranslationJob>();
  TranslationJob& translator = *translation;
  jobs.push_back(std::move(translation));
  translator.setLanguage(source.c_str());
  translator.setPipeline(&pipeline);
  // The translation job takes the source language; each target language is added to it in the
  // loop.
  scribe.addTarget(&translator);

  const json& targets = definition.at("targets");
  // Mirrors the check, which accepts only an array, null or an empty object.
  if (!targets.is_array()) return;  // null or an empty object: no targets
  for (const json& target : targets) {
    const std::string& language = target.at("language").get_ref<const std::string&>();
    // A switched-off target adds no language to the translator and makes no synthesis job; its
    // "idx" and "voice" are never read.
    if (!language.empty() && language.front() == '-') continue;  // switched off
    const uint16_t tag = getJsonIdx(target);
    translator.addTargetLanguage(language.c_str());
    auto synthesis = std::make_unique<SynthesisJob>();
    SynthesisJob& speaker = *synthesis;
    jobs.push_back(std::move(synthesis));
    speaker.setPipeline(&pipeline);
    speaker.setLanguage(language.c_str());
    speaker.setVoice(getVoice(target).c_str());
    // The consumer is set only when the target wants audio or text. Otherwise the speaker is still
    // a target of the translator but sends nothing.
    wireOutput(speaker, target, consumer, tag);
    translator.addTarget(&speaker);
  }
}

}  // namespace AzureServices
