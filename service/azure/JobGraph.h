#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "service/azure/Pipeline.h"

// The pipeline definition a client sends with op 1, and the job graph built from it: a
// transcription job for "source", feeding one translation job, feeding one synthesis job per
// switched-on target (a target whose "language" begins with '-' is switched off).
//
//   {"id": "p1", "source": "en-US", "mode": 0, "idx": 0, "wantAudio": true, "wantText": true,
//    "targets": [{"language": "de-DE", "idx": 2, "voice": "", "wantAudio": true,
//                 "wantText": true}]}
//
// Threads: every function here works only on its arguments; buildJobGraph runs on the pipeline's
// executor (task "createJobs").
namespace AzureServices {

// Most targets a definition may list.
constexpr size_t kMaxPipelineTargets = 32;
// Longest language code taken ("source" and each target's "language").
constexpr size_t kMaxLanguageCodeLength = 63;
// Deepest nesting of arrays and objects a definition may have (a real one has 3). Copying and
// dumping a JSON value recurses once per level, about 150 bytes of stack each: without a bound, a
// 64 KiB payload of brackets would need 4.6 MiB of stack on "vtlMainQ" and the pipeline's worker.
constexpr int kMaxDefinitionDepth = 64;

// The definition text of an op 1 payload as JSON. The text ends at its first NUL or after `length`
// bytes, so a payload with a terminating NUL (and anything after it) parses like one without.
// Strict JSON: no comments, nothing but white space after the value. Throws nlohmann::json's
// exceptions when the text is not JSON (parse_error; out_of_range for a number beyond a double),
// std::invalid_argument when it nests deeper than kMaxDefinitionDepth.
nlohmann::json parsePipelineDefinition(const char* text, size_t length);

// Checks what building needs before anything is made: an object; "id" a string; "source" and each
// target's "language" strings of at most 63 characters from A-Z, a-z, 0-9 and '-' (empty allowed);
// "targets" an array, null or an empty object, of at most 32 objects. False with the reason
// naming the member ("targets[1].language is not a string") when it fails.
bool checkPipelineDefinition(const nlohmann::json& definition, std::string* reason);

// The boolean options: true unless the member is present and a JSON boolean, then its value.
bool getJsonBool(const char* key, const nlohmann::json& object);
// "idx": a number truncated toward zero and reduced to its low 16 bits; anything else gives 0.
uint16_t getJsonIdx(const nlohmann::json& object);
// "mode": as "idx" without the reduction, and a boolean gives 0 or 1.
uint32_t getJsonMode(const nlohmann::json& object);

// The service's job-graph builder (JobGraphBuilder, Pipeline.h): checks the definition (throws
// std::invalid_argument with the reason, building nothing, when it fails), names the pipeline
// after "id" and appends the jobs in pipeline order. The jobs are not started.
void buildJobGraph(Pipeline& pipeline, const nlohmann::json& definition, JobList& jobs);

}  // namespace AzureServices
