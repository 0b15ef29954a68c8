/*
 * Tests parseCommandLine and usageText from Options.h against tables of argument lists. One table
 * holds combinations that must be refused with a reason and no synopsis, and another holds unknown
 * words or missing values, which must be refused with the synopsis. Further tables hold valid
 * runs, checked for their mode and engines, and runs whose values must reach CommandLine::options,
 * including how the outage flags choose an OutageKind, status, Retry-After and close code. Each
 * case is labelled with its joined arguments through SCOPED_TRACE, so a failure names the command
 * line that caused it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace LoadGen {
namespace {

using ::testing::HasSubstr;
using Action = CommandLine::Action;
using Kind = SpeechStreamServer::OutageKind;

// Builds the SCOPED_TRACE label for a case. For example, {"--outage", "5"} becomes "--outage 5",
// and an empty argument list gives "".
std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  // A space is added only once text is non-empty, so the label has no leading space.
  for (const std::string& argument : arguments) text += (text.empty() ? "" : " ") + argument;
  return text;
}

// Every pair that one mode would ignore or do half is refused with a line that names the reason.
TEST(LoadGenOptionsTest, RefusesWhatCannotGoTogether) {
  // `says` is a substring that the refusal's error must contain, not the whole message, so the
  // wording around the named reason can change without breaking the test.
  struct Case {
    std::vector<std::string> arguments;
    const char* says;
  };
  // The comments in the table group the cases by the kind of conflict. Note that "--pipeline"
  // together with "--outage" is not a mode clash (see the accepted cases), so the "--outage 5
  // --pipeline --compare relay" case is refused only for --compare.
  const Case cases[] = {
      // Two modes in one run.
      {{"--idle-streams", "10", "--outage", "5"}, "one mode per run"},
      {{"--shutdown", "10", "--pipeline"}, "one mode per run"},
      {{"--serve-stream-stub", "5", "--idle-streams", "3"}, "one mode per run"},
      // A comparison of the wrong path.
      {{"--pipeline", "--compare", "thread"}, "--compare relay only"},
      {{"--pipeline", "--compare", "epoll"}, "--compare relay only"},
      {{"--compare", "relay"}, "thread or epoll"},
      {{"--outage", "5", "--pipeline", "--compare", "relay"},
       "--compare does not apply to --outage"},
      {{"--relay", "/bin/true"}, "--relay does not apply to the read path"},
      {{"--pipeline", "--relay", "/bin/true"}, "--relay names the server of --compare relay"},
      // Engines.
      {{"--outage", "5", "--engine", "rest"}, "streaming engine only"},
      {{"--outage", "5", "--engine", "streaming,rest"}, "streaming engine only"},
      {{"--engine", "streaming"}, "--engine does not apply to the read path"},
      {{"--serve-stream-stub", "5", "--engine", "rest"}, "--engine does not apply"},
      {{"--pipeline", "--engine", "rest,rest"}, "names rest twice"},
      {{"--pipeline", "--engine", "grpc"}, "--engine takes"},
      // The read path's own options elsewhere, and its runs together.
      {{"--pipeline", "--attach", "1", "--port", "9"}, "--attach does not apply to --pipeline"},
      {{"--shutdown", "5", "--port", "9"}, "--port does not apply to --shutdown"},
      {{"--attach", "1"}, "go together"},
      {{"--port", "9"}, "go together"},
      {{"--attach", "1", "--port", "9", "--daemon", "/bin/true"}, "give one of them"},
      {{"--attach", "1", "--port", "9", "--stack-kib", "512"}, "not of an attached one"},
      {{"--idle", "5", "--flood", "5"}, "one per run"},
      {{"--compare", "thread", "--idle", "5"}, "one per run"},
      {{"--flood", "5", "--clients", "10"}, "no --clients"},
      {{"--rounds", "3"}, "rounds of --compare"},
      {{"--pipeline", "--rounds", "3"}, "rounds of a comparison"},
      {{"--shutdown", "5", "--idle", "3"}, "--idle does not apply to --shutdown"},
      // Settings a mode would ignore.
      {{"--bursts", "3"}, "--bursts does not apply to the read path"},
      {{"--outage", "5", "--bursts", "3"}, "--bursts does not apply to --outage"},
      {{"--pipeline", "--released"}, "--released does not apply to --pipeline"},
      {{"--shutdown", "5", "--clients", "10"}, "--clients does not apply to --shutdown"},
      {{"--pipeline", "--seconds", "5"}, "--seconds does not apply to --pipeline"},
      {{"--gen-threads", "2"}, "--gen-threads does not apply to the read path"},
      {{"--serve-stream-stub", "5", "--daemon", "/bin/true"}, "--daemon does not apply"},
      {{"--outage-kind", "status"}, "--outage-kind does not apply to the read path"},
      {{"--pipeline", "--outage-status", "503"}, "--outage-status does not apply to --pipeline"},
      // The outage's kinds.
      {{"--outage", "5", "--outage-status", "500", "--outage-retry-after", "3"}, "429 or 503"},
      {{"--outage", "5", "--outage-kind", "tcp", "--outage-retry-after", "3"}, "429 or 503"},
      {{"--outage", "5", "--outage-kind", "accept-close", "--outage-retry-after", "3"},
       "429 or 503"},
      {{"--outage", "5", "--outage-kind", "tcp", "--outage-status", "503"}, "is not of"},
      {{"--outage", "5", "--outage-status", "42"}, "HTTP status code"},
      {{"--outage", "5", "--outage-kind", "flaky"}, "--outage-kind takes"},
      {{"--outage", "5", "--outage-kind", "tcp", "--outage-close-code", "1011"},
       "--outage-close-code takes"},
      {{"--outage", "5", "--outage-kind", "close-frame", "--outage-close-code", "1005"},
       "--outage-close-code takes"},
      {{"--outage", "5", "--outage-kind", "answer-close", "--outage-close-code", "2000"},
       "--outage-close-code takes"},
      {{"--outage", "5", "--outage-kind", "hypothesis-close", "--outage-close-code", "1006"},
       "--outage-close-code takes"},
      {{"--outage", "5", "--outage-kind", "hypothesis-close", "--outage-status", "503"},
       "is not of"},
      {{"--outage", "5", "--outage-kind", "hypothesis-close", "--outage-retry-after", "3"},
       "429 or 503"},
      {{"--outage", "5", "--outage-kind", "phrase-error", "--outage-close-code", "1011"},
       "--outage-close-code takes"},
      {{"--outage", "5", "--outage-kind", "phrase-error", "--outage-status", "503"}, "is not of"},
      // Values.
      {{"--pipeline", "--pipeline"}, "given twice"},
      {{"--clients", "10", "--clients", "20"}, "given twice"},
      {{"--clients", "10,abc"}, "--clients takes"},
      {{"--clients", "10,0"}, "--clients takes"},
      {{"--shutdown", "0"}, "--shutdown takes"},
      {{"--outage", "-1"}, "--outage takes"},
      {{"--seconds", "ten"}, "--seconds takes"},
      {{"--port", "70000", "--attach", "1"}, "--port takes"},
  };
  // Every case here must be refused with showSynopsis false, which sets a recognised but
  // incompatible combination apart from the unknown words tested below.
  for (const Case& c : cases) {
    // The trace adds the joined arguments to any failure reported inside this iteration.
    SCOPED_TRACE(joined(c.arguments));
    const CommandLine line = parseCommandLine(c.arguments);
    EXPECT_EQ(line.action, Action::kRefuse);
    EXPECT_THAT(line.error, HasSubstr(c.says));
    EXPECT_FALSE(line.showSynopsis);
  }
}

// Words that are not the generator's at all are refused with the synopsis.
TEST(LoadGenOptionsTest, UnknownWordsAndMissingValuesShowTheSynopsis) {
  // The cases are: a flag with no value at the end ("--clients"), a value-taking flag left without
  // its value after a valid mode ("--pipeline --outage"), an unknown flag, and a bare word without
  // dashes. All of them must be refused, must show the synopsis and must carry a non-empty error.
  const std::vector<std::string> cases[] = {
      {"--clients"}, {"--pipeline", "--outage"}, {"--verbose"}, {"pipeline"}};
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(joined(arguments));
    const CommandLine line = parseCommandLine(arguments);
    EXPECT_EQ(line.action, Action::kRefuse);
    EXPECT_TRUE(line.showSynopsis);
    EXPECT_FALSE(line.error.empty());
  }
  // --help wins over an otherwise runnable line, so the action is kHelp rather than kRun.
  EXPECT_EQ(parseCommandLine({"--pipeline", "--help"}).action, Action::kHelp);
  // The usage text built with the second argument true must contain the "Exit status" section.
  EXPECT_THAT(usageText("vtl_loadgen", true), HasSubstr("Exit status"));
}

// Each mode with the options it documents, among them the commands the README reproduces.
TEST(LoadGenOptionsTest, AcceptsEachModeWithItsOwnOptions) {
  // `engines` is compared in order as a whole vector, so "streaming,rest" must yield {Streaming,
  // Rest} and not the reverse.
  struct Case {
    std::vector<std::string> arguments;
    Mode mode;
    std::vector<Engine> engines;
  };
  // The defaults follow from the rows. No arguments gives the read path on Rest. --outage and
  // --idle-streams alone default to Streaming, while --shutdown defaults to Rest unless --engine
  // names streaming. "--pipeline --engine streaming --outage 30" gives kOutage, so --outage sets
  // the mode even after --pipeline.
  const Case cases[] = {
      {{}, Mode::kReadPath, {Engine::Rest}},
      {{"--clients", "10,100", "--seconds", "2"}, Mode::kReadPath, {Engine::Rest}},
      {{"--compare", "epoll", "--rounds", "2", "--clients", "10"}, Mode::kReadPath, {Engine::Rest}},
      {{"--attach", "123", "--port", "9701", "--flood", "10"}, Mode::kReadPath, {Engine::Rest}},
      {{"--pipeline"}, Mode::kPipeline, {Engine::Rest}},
      {{"--pipeline", "--engine", "streaming,rest", "--clients", "1500,2000", "--rounds", "1"},
       Mode::kPipeline,
       {Engine::Streaming, Engine::Rest}},
      {{"--pipeline", "--clients", "1000", "--compare", "relay", "--rounds", "2"},
       Mode::kPipeline,
       {Engine::Rest}},
      {{"--pipeline", "--engine", "streaming", "--outage", "30", "--clients", "1000"},
       Mode::kOutage,
       {Engine::Streaming}},
      {{"--outage", "30"}, Mode::kOutage, {Engine::Streaming}},
      {{"--idle-streams", "1000", "--engine", "streaming,rest", "--seconds", "20"},
       Mode::kIdleStreams,
       {Engine::Streaming, Engine::Rest}},
      {{"--idle-streams", "10"}, Mode::kIdleStreams, {Engine::Streaming}},
      {{"--shutdown", "2000", "--released", "--rounds", "5", "--stack-kib", "256"},
       Mode::kShutdown,
       {Engine::Rest}},
      {{"--shutdown", "20", "--engine", "streaming", "--gen-threads", "2"},
       Mode::kShutdown,
       {Engine::Streaming}},
      {{"--serve-stream-stub", "5"}, Mode::kServeStreamStub, {Engine::Rest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.arguments));
    const CommandLine line = parseCommandLine(c.arguments);
    // ASSERT_EQ returns from the whole test on the first refused case and prints its error, so the
    // remaining cases in the table go unchecked until that case passes.
    ASSERT_EQ(line.action, Action::kRun) << line.error;
    EXPECT_EQ(line.options.mode, c.mode);
    EXPECT_EQ(line.options.engines, c.engines);
  }
}

// The values reach the options: counts, comparison programs and the outage's answer.
TEST(LoadGenOptionsTest, AcceptedValuesReachTheOptions) {
  // --relay is accepted here only because --compare relay names it, and its path becomes
  // comparisonPath. "7,8" is split into counts {7, 8}.
  CommandLine line = parseCommandLine({"--pipeline", "--compare", "relay", "--relay", "/opt/relay",
                                       "--bursts", "3", "--clients", "7,8", "--rounds", "4"});
  ASSERT_EQ(line.action, Action::kRun) << line.error;
  EXPECT_EQ(line.options.comparisonPath, "/opt/relay");
  EXPECT_EQ(line.options.bursts, 3);
  EXPECT_EQ(line.options.counts, (std::vector<int>{7, 8}));
  EXPECT_EQ(line.options.rounds, 4);

  // Without --relay, --compare thread still gets a non-empty comparisonPath. The test checks only
  // that it is non-empty, not which path it is.
  line = parseCommandLine({"--compare", "thread"});
  ASSERT_EQ(line.action, Action::kRun) << line.error;
  EXPECT_FALSE(line.options.comparisonPath.empty());  // the comparison server of this build

  // closeCode defaults to 1011, so rows that give only four values still expect 1011. retryAfter
  // -1 stands for no Retry-After given.
  struct Outage {
    std::vector<std::string> arguments;
    Kind kind;
    int status;
    int retryAfter;
    uint16_t closeCode = 1011;
  };
  // The status picks the kind when --outage-kind is absent. No status gives kCloseOnAccept with
  // 503. A status of 0 also gives kCloseOnAccept with 503, while 101 gives kCloseAfterUpgrade and
  // the status stays 503. Any other valid code, such as 429 or 500, gives kAnswerStatus carrying
  // that code. An explicit --outage-retry-after 0 is kept as 0 rather than being turned into -1.
  const Outage outages[] = {
      {{"--outage", "5"}, Kind::kCloseOnAccept, 503, -1},
      {{"--outage", "5", "--outage-status", "429", "--outage-retry-after", "7"},
       Kind::kAnswerStatus,
       429,
       7},
      {{"--outage", "5", "--outage-kind", "status", "--outage-retry-after", "0"},
       Kind::kAnswerStatus,
       503,
       0},
      {{"--outage", "5", "--outage-status", "500"}, Kind::kAnswerStatus, 500, -1},
      {{"--outage", "5", "--outage-status", "101"}, Kind::kCloseAfterUpgrade, 503, -1},
      {{"--outage", "5", "--outage-status", "0"}, Kind::kCloseOnAccept, 503, -1},
      {{"--outage", "5", "--outage-kind", "close-frame"}, Kind::kCloseFrame, 503, -1, 1011},
      {{"--outage", "5", "--outage-kind", "answer-close", "--outage-close-code", "1013"},
       Kind::kAnswerThenClose,
       503,
       -1,
       1013},
      {{"--outage", "5", "--outage-kind", "close-frame", "--outage-close-code", "4000"},
       Kind::kCloseFrame,
       503,
       -1,
       4000},
      {{"--outage", "5", "--outage-kind", "hypothesis-close"},
       Kind::kHypothesisThenClose,
       503,
       -1,
       1011},
      {{"--outage", "5", "--outage-kind", "hypothesis-close", "--outage-close-code", "1013"},
       Kind::kHypothesisThenClose,
       503,
       -1,
       1013},
      {{"--outage", "5", "--outage-kind", "phrase-error"}, Kind::kPhraseError, 503, -1, 1011},
  };
  // `line` is reused from the earlier checks, and each iteration overwrites it completely with a
  // fresh parse.
  for (const Outage& o : outages) {
    SCOPED_TRACE(joined(o.arguments));
    line = parseCommandLine(o.arguments);
    ASSERT_EQ(line.action, Action::kRun) << line.error;
    EXPECT_EQ(line.options.outage.kind, o.kind);
    EXPECT_EQ(line.options.outage.status, o.status);
    EXPECT_EQ(line.options.outage.retryAfterSeconds, o.retryAfter);
    // closeCode is compared for every kind, including kinds that send no close frame, so those
    // kinds must leave it at 1011.
    EXPECT_EQ(line.options.outage.closeCode, o.closeCode);
  }
}

}  // namespace
}  // namespace LoadGen
