// libFuzzer target: the Translator's answer as the translation job walks it (the job's own
// forwardTranslations), with real synthesis jobs as its targets that make captions only (no
// speech service), so every translation a target takes becomes one caption output. The input:
//
//   byte 0          number of targets, 1 + (its low 2 bits)
//   next bytes      one per target: its language, an index into kLanguages
//   the rest        the answer body
//
// Beyond crashes it checks:
//   - a Translator answer never yields more outputs than requested targets, and no target more
//     than one;
//   - an answer of another shape (not an array whose first element is an object with a
//     "translations" array), or nested deeper than Utils::kMaxAnswerDepth, yields nothing;
//   - every caption is the caption format: its target's language code, the source text and the
//     source language in "translation".
//
// FUZZ_COUNT_EXTRA_TRANSLATIONS=1 in the environment makes the first check count the inputs that
// break it (printed at exit) instead of stopping, so that the other checks can run on code that
// still breaks it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/azure/AzureServices.h"
#include "service/azure/Pipeline.h"
#include "service/azure/SynthesisJob.h"
#include "service/azure/TranslationJob.h"
#include "shared/UtilsJson.h"

namespace AzureServices {
// Reaches the job's private answer walk.
struct TranslationAnswerProbe {
  static void walk(TranslationJob& job, const std::string& response, const std::string& text,
                   const std::string& pipetag) {
    job.forwardTranslations(response, text, pipetag, job.askedLanguages());
  }
};
}  // namespace AzureServices

namespace {

using nlohmann::json;
using namespace AzureServices;

constexpr const char* kSource = "en-US";
constexpr const char* kSourceText = "Good morning.";
constexpr const char* kLanguages[] = {"de-DE", "fr-FR",   "de-AT", "es-ES",
                                      "fi-FI", "zh-Hans", "it-IT", "pt-BR"};

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::mutex g_outputsMutex;
std::vector<std::pair<unsigned short, std::string>> g_outputs;  // guarded by g_outputsMutex

void consumer(IPipeline*, unsigned short op, const unsigned char* data, unsigned long size,
              const char*, unsigned short idx) {
  require(op == 9, "captions only");
  std::lock_guard<std::mutex> lock(g_outputsMutex);
  g_outputs.emplace_back(idx, std::string(reinterpret_cast<const char*>(data), size));
}

Pipeline* hostPipeline() {
  static Pipeline* pipeline = [] {
    initialize(nullptr, json::object());
    IPipeline* made =
        createPipeline(json{{"id", "host"}}, consumer,
                       PipelineSetup{.buildJobs = [](Pipeline&, const json&, JobList&) {}});
    made->getTaskExecutor()->submitAndWait("drain", [] {});
    return static_cast<Pipeline*>(made);
  }();
  return pipeline;
}

uint64_t g_extraOutputs = 0;  // inputs over the bound, when counted instead of stopping
bool countExtra() {
  static const bool count = std::getenv("FUZZ_COUNT_EXTRA_TRANSLATIONS") != nullptr;
  return count;
}
void reportExtra() {
  if (g_extraOutputs > 0) {
    std::fprintf(stderr, "inputs with more outputs than targets: %llu\n",
                 static_cast<unsigned long long>(g_extraOutputs));
  }
}

// The answer shape: an array whose first element is an object with a "translations" array.
bool usableShape(const json& document) {
  if (!document.is_array() || document.empty() || !document[0].is_object()) return false;
  const auto list = document[0].find("translations");
  return list != document[0].end() && list->is_array();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t count = 1 + (data[0] & 0x03);
  if (size < 1 + count) return 0;
  Pipeline* pipeline = hostPipeline();
  static const bool registered = (std::atexit(reportExtra), true);
  (void)registered;

  TranslationJob translator;
  translator.setPipeline(pipeline);
  translator.setLanguage(kSource);
  std::vector<std::unique_ptr<SynthesisJob>> targets;
  std::vector<std::string> languages;
  for (size_t i = 0; i < count; ++i) {
    languages.emplace_back(kLanguages[data[1 + i] % std::size(kLanguages)]);
    auto target = std::make_unique<SynthesisJob>();
    target->setPipeline(pipeline);
    target->setLanguage(languages.back().c_str());
    target->setConsumer(consumer, static_cast<unsigned short>(i));
    target->setWantAudio(false);  // captions only: no speech service
    target->setWantText(true);
    target->start();
    translator.addTargetLanguage(languages.back().c_str());
    translator.addTarget(target.get());
    targets.push_back(std::move(target));
  }
  const std::string response(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);

  TranslationAnswerProbe::walk(translator, response, kSourceText, "{pipetag}");
  pipeline->getTaskExecutor()->submitAndWait("drain", [] {});  // the captions are out
  for (auto& target : targets) target->stop();
  translator.setPipeline(nullptr);
  for (auto& target : targets) target->setPipeline(nullptr);

  std::vector<std::pair<unsigned short, std::string>> outputs;
  {
    std::lock_guard<std::mutex> lock(g_outputsMutex);
    outputs.swap(g_outputs);
  }
  std::map<unsigned short, size_t> perTarget;
  for (const auto& [idx, caption] : outputs) {
    require(idx < count, "an output of a requested target");
    ++perTarget[idx];
    const json parsed = json::parse(caption, nullptr, false);
    require(parsed.is_object() && parsed.value("type", "") == "text" &&
                parsed.value("subtype", "") == "caption",
            "a caption");
    require(parsed["caption"].value("languageCode", "") == languages[idx], "its target's language");
    const json& source = parsed["translation"]["source"];
    require(source.value("text", "") == kSourceText && source.value("languageCode", "") == kSource,
            "the source in the caption");
  }
  if (!usableShape(Utils::parseJsonBounded(response, Utils::kMaxAnswerDepth))) {
    require(outputs.empty(), "an answer of another shape yields nothing");
  }
  bool withinBound = outputs.size() <= count;
  for (const auto& [idx, n] : perTarget) withinBound = withinBound && n <= 1;
  if (!withinBound && countExtra()) {
    ++g_extraOutputs;
  } else {
    require(withinBound, "no more outputs than requested targets, at most one per target");
  }
  return 0;
}
