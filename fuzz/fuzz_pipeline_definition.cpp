// libFuzzer target: the op 1 payload as the service takes it. The text goes through the same
// parse (parsePipelineDefinition), definition check (checkPipelineDefinition) and job-graph build
// (buildJobGraph) as a connection's op 1 and its pipeline's "createJobs". Beyond crashes it checks:
//   - the check agrees with a reference written here from the definition format;
//   - a refused definition builds nothing (std::invalid_argument, no job);
//   - an accepted one builds without throwing a graph within the bounds: one transcription job
//     for "source", one translation job, one synthesis job per switched-on target, at most 32,
//     every language code at most 63 characters of A-Z, a-z, 0-9 and '-';
//   - each job has the tag, the flags and the consumer its member asks for.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "service/azure/AzureServices.h"
#include "service/azure/Job.h"
#include "service/azure/JobGraph.h"
#include "service/azure/Pipeline.h"
#include "service/azure/SynthesisJob.h"
#include "service/azure/TranscriptionJob.h"
#include "service/azure/TranslationJob.h"

namespace {

using nlohmann::json;
using namespace AzureServices;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void consumer(IPipeline*, unsigned short, const unsigned char*, unsigned long, const char*,
              unsigned short) {}

// The pipeline the graphs are built for; its own graph is empty.
Pipeline* hostPipeline() {
  static Pipeline* pipeline = [] {
    initialize(nullptr, json::object());
    IPipeline* made =
        createPipeline(json{{"id", "host"}}, consumer,
                       PipelineSetup{.buildJobs = [](Pipeline&, const json&, JobList&) {}});
    made->getTaskExecutor()->submitAndWait("drain", [] {});  // "createJobs" has run
    return static_cast<Pipeline*>(made);
  }();
  return pipeline;
}

bool withinLanguageRule(const std::string& code) {
  if (code.size() > 63) return false;
  for (const char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

bool hasLanguageMember(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         withinLanguageRule(found->get<std::string>());
}

// The definition format: an object, "id" a string, "source" a language code, "targets" an array
// of at most 32 objects each with a language code "language", or null, or an empty object.
bool referenceAccepts(const json& definition) {
  if (!definition.is_object()) return false;
  const auto id = definition.find("id");
  if (id == definition.end() || !id->is_string()) return false;
  if (!hasLanguageMember(definition, "source")) return false;
  const auto targets = definition.find("targets");
  if (targets == definition.end()) return false;
  if (targets->is_null() || (targets->is_object() && targets->empty())) return true;
  if (!targets->is_array() || targets->size() > 32) return false;
  for (const json& target : *targets) {
    if (!target.is_object() || !hasLanguageMember(target, "language")) return false;
  }
  return true;
}

// "wantAudio"/"wantText": only a JSON boolean counts, anything else is true.
bool wanted(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || !found->is_boolean() || found->get<bool>();
}

// The job's output wiring as its member asks for it.
void checkOutput(Job& job, const json& object) {
  const bool audio = wanted(object, "wantAudio");
  const bool text = wanted(object, "wantText");
  require((job.getConsumer() != nullptr) == (audio || text), "a consumer iff output is wanted");
  if (job.getConsumer() == nullptr) return;
  require(job.getWantAudio() == audio && job.getWantText() == text, "output flags");
  require(job.getConsumerIdx() == getJsonIdx(object), "tag");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pipeline* pipeline = hostPipeline();
  json definition;
  try {
    definition = parsePipelineDefinition(reinterpret_cast<const char*>(data), size);
  } catch (const json::exception&) {
    return 0;  // not JSON (a number beyond a double included): op 1 ends the connection
  } catch (const std::invalid_argument&) {
    return 0;  // nested deeper than the parser takes: op 1 ends the connection
  }

  std::string reason;
  const bool accepted = checkPipelineDefinition(definition, &reason);
  require(accepted == referenceAccepts(definition), "the check agrees with the format");
  require(accepted == reason.empty(), "a refusal has a reason");

  JobList jobs;
  bool refused = false;
  try {
    buildJobGraph(*pipeline, definition, jobs);
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  require(refused == !accepted, "only a refused definition fails to build");
  if (refused) {
    require(jobs.empty(), "a refused definition builds nothing");
    return 0;
  }

  require(jobs.size() >= 2 && jobs.size() <= 2 + kMaxPipelineTargets, "job count within bounds");
  // The name is a C string: an "id" holding "\u0000" names the pipeline up to it.
  require(std::string(pipeline->getName()) == definition.at("id").get<std::string>().c_str(),
          "the pipeline is named after id");
  auto* scribe = dynamic_cast<TranscriptionJob*>(jobs[0].get());
  require(scribe != nullptr && scribe->getPipeline() == pipeline, "transcription job first");
  checkOutput(*scribe, definition);
  auto* translator = dynamic_cast<TranslationJob*>(jobs[1].get());
  require(translator != nullptr && translator->getConsumer() == nullptr, "translation job second");

  const json& targets = definition.at("targets");
  size_t expected = 0;
  if (targets.is_array()) {
    require(targets.size() <= kMaxPipelineTargets, "at most 32 targets");
    for (const json& target : targets) {
      const std::string language = target.at("language").get<std::string>();
      if (!language.empty() && language[0] == '-') continue;
      ++expected;
      require(2 + expected <= jobs.size(), "a synthesis job per switched-on target");
      auto* speaker = dynamic_cast<SynthesisJob*>(jobs[1 + expected].get());
      require(speaker != nullptr && speaker->getPipeline() == pipeline, "synthesis job");
      const std::string built = speaker->getLanguage();
      require(built == language && withinLanguageRule(built), "target language within the rule");
      checkOutput(*speaker, target);
    }
  }
  require(jobs.size() == 2 + expected, "no job beyond the switched-on targets");
  for (const auto& job : jobs) job->stop();
  return 0;
}
