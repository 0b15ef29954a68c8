/*
 * Checks how a pipeline definition becomes a job graph, by feeding JSON to buildJobGraph,
 * getJsonMode, getJsonIdx, parsePipelineDefinition and checkPipelineDefinition. The fixture makes
 * one registered pipeline whose own graph comes from the fakes, then builds graphs against it with
 * buildJobGraph and reduces each job to a Built record for comparison. Every accepted definition
 * here yields the same two leading jobs, then one job per active target. A refused definition must
 * throw before any job is made.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeJob.h"
#include "service/azure/AzureServices.h"
#include "service/azure/JobGraph.h"
#include "service/azure/SynthesisJob.h"

namespace {

using namespace AzureServices;
using namespace AzureServices::Testing;
using nlohmann::json;

// What a built job looks like from outside.
struct Built {
  // The job's getType value; the per-target synthesis jobs show 3 here.
  uint32_t type;
  bool hasConsumer;
  // getConsumerIdx, held in 16 bits, so an idx beyond that range shows wrapped.
  unsigned short tag;
  std::string language;  // synthesis jobs only
  bool wantAudio;
  bool wantText;

  bool operator==(const Built&) const = default;
};

// Lets gtest print a Built when a comparison fails, so a mismatched job is readable in the
// message.
std::ostream& operator<<(std::ostream& out, const Built& b) {
  return out << "{type " << b.type << ", consumer " << b.hasConsumer << ", tag " << b.tag << ", '"
             << b.language << "', audio " << b.wantAudio << ", text " << b.wantText << "}";
}

class JobGraphTest : public testing::Test {
 protected:
  // Initialises the module, creates a registered pipeline whose builder makes no fake jobs, and
  // drains it so its own createJobs task has finished before a test builds graphs on it. The cast
  // reaches the concrete Pipeline that buildJobGraph takes.
  void SetUp() override {
    initialize(nullptr, json::object());
    holder = createPipeline(json{{"id", "host"}}, fakeConsumer,
                            PipelineSetup{.buildJobs = fakeGraph(&log, {})});
    drain(holder);
    pipeline = static_cast<Pipeline*>(holder);
  }
  // Releases the registry's reference and then the caller's, and waits for the reaper's teardown
  // before shutting the module down, which must report success.
  void TearDown() override {
    releasePipeline(holder);
    holder->releaseReference();
    drainReaper();
    EXPECT_TRUE(shutdown());
  }

  // Builds the graph of `definition` on the fixture's pipeline and returns each job's visible
  // state in graph order; the language is read only from jobs that are SynthesisJob. Every job
  // must point back to the fixture's pipeline, and each is stopped before the list goes out of
  // scope.
  std::vector<Built> build(const json& definition) {
    JobList jobs;
    buildJobGraph(*pipeline, definition, jobs);
    std::vector<Built> result;
    for (const auto& job : jobs) {
      auto* synthesis = dynamic_cast<SynthesisJob*>(job.get());
      result.push_back({job->getType(), job->getConsumer() != nullptr, job->getConsumerIdx(),
                        synthesis != nullptr ? synthesis->getLanguage() : "", job->getWantAudio(),
                        job->getWantText()});
      EXPECT_EQ(job->getPipeline(), holder);
    }
    for (const auto& job : jobs) job->stop();
    return result;
  }

  CallLog log;
  IPipeline* holder = nullptr;
  Pipeline* pipeline = nullptr;
};

// The two jobs every accepted definition here begins with: type 1 with a consumer at idx 0 wanting
// audio and text, then type 2 with no consumer wanting nothing.
const Built kScribe{1, true, 0, "", true, true};
const Built kTranslator{2, false, 0, "", false, false};

TEST_F(JobGraphTest, BuildsTheGraphOfADefinition) {
  struct Case {
    const char* name;
    json targets;
    json extra;  // members of the definition besides id, source and targets
    std::vector<Built> jobs;
  };
  // Worked cases: a language starting with '-' is skipped, and a target wanting neither audio nor
  // text gets no consumer. A top-level idx of 70000 wraps to 4464 (70000 − 65536), and -1 wraps to
  // 65535. 3.9 truncates to 3, while true counts as 0.
  const Case cases[] = {
      {"two targets",
       json::parse(R"([{"language":"de-DE"},{"language":"fr-FR","idx":2}])"),
       json::object(),
       {kScribe,
        kTranslator,
        {3, true, 0, "de-DE", true, true},
        {3, true, 2, "fr-FR", true, true}}},
      {"empty array", json::array(), json::object(), {kScribe, kTranslator}},
      {"null", nullptr, json::object(), {kScribe, kTranslator}},
      {"empty object", json::object(), json::object(), {kScribe, kTranslator}},
      {"switched-off target",
       json::parse(R"([{"language":"-de-DE"}])"),
       json::object(),
       {kScribe, kTranslator}},
      {"target wanting nothing",
       json::parse(R"([{"language":"de-DE","wantAudio":false,"wantText":false}])"),
       json::object(),
       {kScribe, kTranslator, {3, false, 0, "de-DE", false, false}}},
      {"wantAudio as a string counts as true",
       json::parse(R"([{"language":"de-DE","wantAudio":"no","wantText":false}])"),
       json::object(),
       {kScribe, kTranslator, {3, true, 0, "de-DE", true, false}}},
      {"empty language is built",
       json::parse(R"([{"language":""}])"),
       json::object(),
       {kScribe, kTranslator, {3, true, 0, "", true, true}}},
      {"idx 70000",
       json::array(),
       json{{"idx", 70000}},
       {{1, true, 4464, "", true, true}, kTranslator}},
      {"idx 3.9", json::array(), json{{"idx", 3.9}}, {{1, true, 3, "", true, true}, kTranslator}},
      {"idx true", json::array(), json{{"idx", true}}, {kScribe, kTranslator}},
      {"idx -1", json::array(), json{{"idx", -1}}, {{1, true, 65535, "", true, true}, kTranslator}},
      {"transcription wants nothing",
       json::array(),
       json{{"wantAudio", false}, {"wantText", false}},
       {{1, false, 0, "", false, false}, kTranslator}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra members go in first, so id, source and targets always take the values set after
    // them; id "a" then names the pipeline, which is checked after each build.
    json definition = c.extra;
    definition["id"] = "a";
    definition["source"] = "en-US";
    definition["targets"] = c.targets;
    EXPECT_EQ(build(definition), c.jobs);
    EXPECT_STREQ(pipeline->getName(), "a");
  }
}

// Mode and idx are read alike, except that mode keeps 32 bits and idx 16: 65537 stays whole as a
// mode but wraps to 1 as an idx. A string or null gives 0, 2.7 truncates to 2, and 1e300 is out of
// range and gives 0. true gives mode 1 but idx 0.
TEST_F(JobGraphTest, ReadsModeAndIdxFromNumbersOnly) {
  struct Case {
    json value;
    uint32_t mode;
    uint16_t idx;
  };
  const Case cases[] = {
      {true, 1, 0},    {false, 0, 0}, {2.7, 2, 2},       {"1", 0, 0},
      {nullptr, 0, 0}, {1e300, 0, 0}, {65537, 65537, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(getJsonMode(json{{"mode", c.value}}), c.mode);
    EXPECT_EQ(getJsonIdx(json{{"idx", c.value}}), c.idx);
  }
  EXPECT_EQ(getJsonMode(json::object()), 0u);
  EXPECT_EQ(getJsonIdx(json::object()), 0u);
}

// The op 1 text ends at its first NUL or at the payload's end, whichever comes first, and must be
// strict JSON; whatever the parser refuses (a number beyond a double included) throws one of
// its exceptions, which the connection's handler turns into a refusal.
TEST(PipelineDefinitionTextTest, ParsesThePayloadUpToItsEnd) {
  const std::string definition = R"({"id":"a","source":"en-US","targets":null})";
  // The NUL ends the text, so the brace and junk after it never reach the parser.
  const std::string withJunk = definition + std::string(1, '\0') + "}junk";
  EXPECT_EQ(parsePipelineDefinition(withJunk.data(), withJunk.size()), json::parse(definition));
  // No NUL within the payload: the text ends with it, never beyond it.
  const std::string longer = definition + " trailing";
  EXPECT_EQ(parsePipelineDefinition(longer.data(), definition.size()), json::parse(definition));

  struct Case {
    const char* name;
    std::string text;
  };
  const Case refused[] = {
      {"a comment", definition + " // x"},
      {"junk after the value", definition + "}"},
      {"cut short", definition.substr(0, 10)},
      {"empty", ""},
      {"a number beyond a double", R"({"id":"a","x":9e900})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parsePipelineDefinition(c.text.data(), c.text.size()), json::exception);
  }
}

// A definition that cannot be built is refused whole, with the member named; nothing is made.
TEST_F(JobGraphTest, RefusesADefinitionThatCannotBeBuilt) {
  json tooMany = json::array();
  // Thirty-three entries, one over the limit of 32 that the final check sits exactly on.
  for (int i = 0; i < 33; ++i) tooMany.push_back({{"language", "de-DE"}});
  struct Case {
    json definition;
    const char* reason;
  };
  // Each reason names the first member that fails, with its index in targets. The second entry's
  // numeric language is reported although the first entry is valid, and a missing id reads as not
  // a string.
  const Case cases[] = {
      {json::array(), "the definition is not an object"},
      {json{{"source", "en-US"}, {"targets", nullptr}}, "id is not a string"},
      {json{{"id", 1}, {"source", "en-US"}, {"targets", nullptr}}, "id is not a string"},
      {json{{"id", "a"}, {"targets", nullptr}}, "source is not a string"},
      {json{{"id", "a"}, {"source", "en US"}, {"targets", nullptr}},
       "source is not a language code"},
      {json{{"id", "a"}, {"source", std::string(64, 'a')}, {"targets", nullptr}},
       "source is not a language code"},
      {json{{"id", "a"}, {"source", "en-US"}}, "targets is missing"},
      {json{{"id", "a"}, {"source", "en-US"}, {"targets", "de-DE"}}, "targets is not an array"},
      {json{{"id", "a"}, {"source", "en-US"}, {"targets", {{"language", "de-DE"}}}},
       "targets is not an array"},
      {json{{"id", "a"},
            {"source", "en-US"},
            {"targets", json::parse(R"([{"language":"de"},{"language":7}])")}},
       "targets[1].language is not a string"},
      {json{{"id", "a"}, {"source", "en-US"}, {"targets", json::parse(R"(["de-DE"])")}},
       "targets[0] is not an object"},
      {json{{"id", "a"},
            {"source", "en-US"},
            {"targets", json::parse(R"([{"language":"de/../x"}])")}},
       "targets[0].language is not a language code"},
      {json{{"id", "a"}, {"source", "en-US"}, {"targets", tooMany}},
       "targets has more than 32 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition.dump());
    std::string reason;
    // Both paths must agree. checkPipelineDefinition returns false with the reason, and
    // buildJobGraph throws std::invalid_argument with the list still empty, so no refused case
    // leaves part of a graph.
    EXPECT_FALSE(checkPipelineDefinition(c.definition, &reason));
    EXPECT_EQ(reason, c.reason);
    JobList jobs;
    EXPECT_THROW(buildJobGraph(*pipeline, c.definition, jobs), std::invalid_argument);
    EXPECT_TRUE(jobs.empty());
  }
  std::string reason;
  tooMany.erase(tooMany.begin());
  EXPECT_TRUE(checkPipelineDefinition(json{{"id", "a"}, {"source", "en-US"}, {"targets", tooMany}},
                                      &reason))
      << "32 targets are allowed: " << reason;
}

}  // namespace
