/*
 * Turns the argument words into a CommandLine: help, a refusal with its message, or a run with
 * filled Options. parseCommandLine first reads the words against kOptionRules, then settles the
 * single mode, then refuses any option whose mode bits leave that mode out. After that it reads
 * and range-checks each value and checks the combinations the table cannot express: the --attach
 * pair, the comparison servers, and the outage kinds, statuses and codes. The first refusal met is
 * the one returned. usageText joins kSynopsis with kDescription for --help, or with a pointer to
 * --help after a refusal.
 */
#include "Options.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace LoadGen {
namespace {

// Printed after "usage: PROGRAM " both for --help and for refusals that show the synopsis; the raw
// string keeps its line breaks and indentation exactly as written.
constexpr const char* kSynopsis = R"(MODE [OPTIONS], one mode per run:
  (the read path)  [--daemon PATH | --attach PID --port PORT] [--seconds S] [--clients 10,100,1000]
                   [--compare thread|epoll [--rounds R] | --idle N | --flood N]
  --pipeline       [--engine streaming|rest|streaming,rest] [--bursts B] [--clients N,...]
                   [--compare relay [--relay PATH]] [--rounds R]
  [--pipeline] --outage S [--engine streaming] [--clients N,...]
                   [--outage-kind tcp|status|accept-close|close-frame|answer-close|
                                  hypothesis-close|phrase-error]
                   [--outage-status CODE] [--outage-retry-after SECONDS] [--outage-close-code N]
  --idle-streams N [--engine E] [--seconds S]
  --shutdown N     [--released] [--rounds R] [--engine E]
  --serve-stream-stub S
  every mode but --serve-stream-stub: [--daemon PATH] [--stack-kib K] (not with --attach);
  --pipeline, --outage, --idle-streams and --shutdown: [--gen-threads K]; --help
)";

// Appended to the synopsis only for --help. The synopsis ends with a newline and this text starts
// with one, which leaves a blank line between them.
constexpr const char* kDescription = R"(
Drives a vantreld over loopback and reports its CPU time, memory and threads. It starts the daemon
of its own build (or --daemon PATH) afresh for each run; the read path can also drive a running one
(--attach PID --port PORT). Not a test: run it by hand on a Release build. One mode per run:

The read path (the default): for each count N of --clients, N connections each send one 20-ms op 3
  frame (320 bytes of 8 kHz 16-bit mono audio) every 20 ms for --seconds S (10). Per N: frames/s
  sent and read by the daemon against the target (N x 50), the time to connect them all, the
  daemon's CPU as a share of one core, its resident memory and its threads, and the connections
  lost (a send failed, or the daemon closed them). When the daemon reads more slowly than the
  clients send, the sends block and the sent rate falls below the target.
  --compare thread|epoll  the same load on the daemon and on a server of bench/servers (one thread
                     per connection, or one epoll thread) in turn, --rounds R (5) rounds per N,
                     the order swapped every round: each round's CPU and the median ratio
  --idle N           N connections that send nothing: the daemon's CPU over S seconds
  --flood N          N connections send op 5 frames back to back for S seconds: the daemon's
                     resident memory during the flood and 3 s after the clients have gone

--pipeline: the whole speech path, against stub services inside the generator that answer at once.
  For each N of --clients a fresh daemon; each of N streams sends op 1 with two targets, then
  --bursts B (5) bursts of 2 s of real-time tone between op 6 and op 7, each followed by a 1 s
  pause. Per N: the daemon's CPU, peak resident memory and threads, the utterances that did not
  come back whole, p50/p99 of the latency the daemon adds ("in": op 7 sent to the recognition
  reaching the stub; "final": the recognition's answer to the final op 9; "audio": a synthesis
  answer to the first op 4 of that audio), and "create ms", the daemon's CPU per stream to set its
  pipeline up.
  --engine E         the daemon's recognition engine: rest (the default) or streaming, whose stub
                     speaks the streaming protocol over WebSocket; streaming,rest runs both in
                     turn for --rounds R on fresh daemons and prints their CPU time ratio and each
                     one's figures as median (min-max)
  --compare relay    the same with bench/relay's minimal relay (--relay PATH) as the yardstick
  --outage S         (the streaming engine) the streams talk all along; after a 9-s warm-up the
                     streaming stub is down for S seconds, then serves again. Once for each N:
                     the daemon's memory and CPU during the outage, the connections it tried, each
                     stream's time from the return to its next final, the utterances begun 5 s
                     after the return that did not come back whole
  --outage-kind K    what the daemon meets while the stub is down: tcp (the default: open
                     connections dropped, new ones closed as soon as accepted), status (every
                     upgrade answered with an HTTP error status, Content-Length: 0, Connection:
                     close), accept-close (every upgrade completed with 101, then the connection
                     closed at once, before any message: a back end that accepts and dies),
                     close-frame (every upgrade completed with 101, then a close frame with
                     --outage-close-code before any message), answer-close (the turn's first
                     audio answered with turn.start, then that close frame: a service that
                     answers and then fails), hypothesis-close (the turn's audio answered with
                     a hypothesis, then that close frame: a service that recognises a little
                     and then fails), phrase-error (every utterance heard and answered with a
                     phrase whose status is Error: a service that fails every turn)
  --outage-status CODE  the status kind answering CODE (503 when only --outage-kind status is
                     given); 0 is the tcp kind and 101 the accept-close kind
  --outage-retry-after SECONDS  the status kind's answers carry Retry-After: SECONDS (none when
                     not given)
  --outage-close-code N  the close frame's code of the close-frame, answer-close and
                     hypothesis-close kinds (1011)

--idle-streams N: N streams each send one utterance, so that each recogniser connects, then nobody
  talks for --seconds S; the daemon's CPU over that silence, its sdkStream thread's share, and the
  connections, pings and reconnections the streaming stub saw. The streaming engine, or each one
  --engine names (rest gives the share that is not the recognisers').

--shutdown N: a daemon with N pipelines gets SIGTERM while they stream bursts (with --released:
  right after every client has closed its connection); --rounds R runs (5), each with the exit
  status, the time from the signal to the exit and the creation CPU per pipeline, for each engine
  --engine names.

--serve-stream-stub S: the streaming stub alone for S seconds, for a daemon or a client started by
  hand; prints its port, then what it saw.

For every mode:
  --stack-kib K      the servers start with a stack limit of K KiB, which the C library also takes
                     as the size of every thread's stack
  --gen-threads K    --pipeline, --shutdown, --idle-streams and --outage split the streams over K
                     client threads (default half the cores, at most 4), each with its own epoll
                     and 20-ms timer, and run the stubs on (K + 1) / 2 threads; the generator's
                     CPU line shows each one's share of a core, another line the time the
                     server's threads waited for a core. These modes set the daemon's pipeline cap
                     to the stream count.
  VTL_LOADGEN_DAEMON_LOG=info in the environment lets the daemon log at info level (its
                     default), VTL_LOADGEN_DAEMON_LOG=1 at debug level.

Options that do not apply to the mode, or contradict each other, are refused. Exit status: 0 when
every run went in order; 1 when one did not (a daemon, server or stub that did not start, a
connection that could not be made, a read-path connection that a send failed on or that the server
closed during the run, an utterance that did not come back whole in --pipeline or
--idle-streams, a daemon that ended during a run or did not exit with status 0 within 30 s of
SIGTERM, which --shutdown measures); 2 when the command line was refused.
)";

// The client threads and stub threads by default: enough for 2,000 streams, few enough to leave
// the cores to the server under test.
int defaultGeneratorThreads() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp then gives 1. With 16
  // cores: 8, clamped to 4. With 3 cores: 1. With 1 core: 0, raised to 1.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, 4);
}

// --outage-kind's words.
bool outageKindNamed(const std::string& name, SpeechStreamServer::OutageKind* kind) {
  using Kind = SpeechStreamServer::OutageKind;
  // Each word stands for one kind. An unknown word leaves *kind as it was and returns false.
  if (name == "tcp") {
    *kind = Kind::kCloseOnAccept;
  } else if (name == "status") {
    *kind = Kind::kAnswerStatus;
  } else if (name == "accept-close") {
    *kind = Kind::kCloseAfterUpgrade;
  } else if (name == "close-frame") {
    *kind = Kind::kCloseFrame;
  } else if (name == "answer-close") {
    *kind = Kind::kAnswerThenClose;
  } else if (name == "hypothesis-close") {
    *kind = Kind::kHypothesisThenClose;
  } else if (name == "phrase-error") {
    *kind = Kind::kPhraseError;
  } else {
    return false;
  }
  return true;
}

// The kind that --outage-status CODE alone stands for: 0 answers nothing, and 101 completes the
// upgrade, which is the accept-close kind.
SpeechStreamServer::OutageKind outageKindOfStatus(int status) {
  using Kind = SpeechStreamServer::OutageKind;
  // 0 answers no upgrade at all (the tcp kind), 101 completes the upgrade (accept-close), and any
  // other code, such as 503, is answered as an HTTP status.
  if (status == 0) return Kind::kCloseOnAccept;
  return status == 101 ? Kind::kCloseAfterUpgrade : Kind::kAnswerStatus;
}

// The modes, as bits, for the table of what goes with what.
enum ModeBit : unsigned {
  // Powers of two, so that a set of modes is the OR of their bits: the read path with
  // --idle-streams is 1 | 8 = 9.
  kReadBit = 1,
  kPipelineBit = 2,
  kOutageBit = 4,
  kIdleStreamsBit = 8,
  kShutdownBit = 16,
  kStubBit = 32,
};

// kServeStreamStub leaves the switch and takes the final return. So does any value outside the
// enumerators, since the switch has no default.
unsigned bitOf(Mode mode) {
  switch (mode) {
    case Mode::kReadPath:
      return kReadBit;
    case Mode::kPipeline:
      return kPipelineBit;
    case Mode::kOutage:
      return kOutageBit;
    case Mode::kIdleStreams:
      return kIdleStreamsBit;
    case Mode::kShutdown:
      return kShutdownBit;
    case Mode::kServeStreamStub:
      break;
  }
  return kStubBit;
}

// The names as a user types them, used in refusals; the read path has no option word of its own,
// so it gets a phrase.
const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::kReadPath:
      return "the read path";
    case Mode::kPipeline:
      return "--pipeline";
    case Mode::kOutage:
      return "--outage";
    case Mode::kIdleStreams:
      return "--idle-streams";
    case Mode::kShutdown:
      return "--shutdown";
    case Mode::kServeStreamStub:
      break;
  }
  return "--serve-stream-stub";
}

// Every option: whether it takes a value, and the modes it applies to. The mode options themselves
// (and --pipeline, which --outage may carry) apply only to their mode.
struct OptionRule {
  // Matched exactly against the argument word, so "--seconds=5" is not recognised.
  const char* name;
  // When true, the next word is taken as the value, whatever it looks like.
  bool takesValue;
  // An OR of ModeBit values; an option whose mask lacks the chosen mode's bit is refused.
  unsigned modes;
};

// Every mode starts a server except the stub mode, which is why --daemon and --stack-kib use
// kServerModes.
constexpr unsigned kEveryMode =
    kReadBit | kPipelineBit | kOutageBit | kIdleStreamsBit | kShutdownBit | kStubBit;
constexpr unsigned kServerModes = kEveryMode & ~kStubBit;
// The modes that open speech streams and so accept --engine and --gen-threads.
constexpr unsigned kStreamModes = kPipelineBit | kOutageBit | kIdleStreamsBit | kShutdownBit;

// findRule searches this table linearly, so order does not matter. --help and -h are not listed;
// parseCommandLine checks them before it looks a word up.
constexpr OptionRule kOptionRules[] = {
    {"--daemon", true, kServerModes},
    {"--attach", true, kReadBit},
    {"--port", true, kReadBit},
    {"--seconds", true, kReadBit | kIdleStreamsBit},
    {"--clients", true, kReadBit | kPipelineBit | kOutageBit},
    {"--compare", true, kReadBit | kPipelineBit},
    {"--rounds", true, kReadBit | kPipelineBit | kShutdownBit},
    {"--idle", true, kReadBit},
    {"--flood", true, kReadBit},
    {"--pipeline", false, kPipelineBit | kOutageBit},
    {"--engine", true, kStreamModes},
    {"--bursts", true, kPipelineBit},
    {"--relay", true, kPipelineBit},
    {"--outage", true, kOutageBit},
    {"--outage-kind", true, kOutageBit},
    {"--outage-status", true, kOutageBit},
    {"--outage-retry-after", true, kOutageBit},
    {"--outage-close-code", true, kOutageBit},
    {"--idle-streams", true, kIdleStreamsBit},
    {"--shutdown", true, kShutdownBit},
    {"--released", false, kShutdownBit},
    {"--serve-stream-stub", true, kStubBit},
    {"--stack-kib", true, kServerModes},
    {"--gen-threads", true, kStreamModes},
};

// nullptr marks a word that is no option; parseCommandLine refuses it as unknown.
const OptionRule* findRule(const std::string& name) {
  for (const OptionRule& rule : kOptionRules) {
    if (name == rule.name) return &rule;
  }
  return nullptr;
}

// The modes an option applies to, for a refusal: "--pipeline or --shutdown".
std::string modeList(unsigned modes) {
  // Walks the modes in a fixed order, so the --rounds mask (1 | 2 | 16) reads "the read path or
  // --pipeline or --shutdown".
  std::string text;
  const Mode all[] = {Mode::kReadPath,    Mode::kPipeline, Mode::kOutage,
                      Mode::kIdleStreams, Mode::kShutdown, Mode::kServeStreamStub};
  for (const Mode mode : all) {
    if ((modes & bitOf(mode)) == 0) continue;
    if (!text.empty()) text += " or ";
    text += modeName(mode);
  }
  return text;
}

// A whole decimal integer within [low, high].
bool readInteger(const std::string& text, long low, long high, long* out) {
  // Without this test, strtol would read "" as 0 with end already at '\0' and errno unset, and 0
  // would pass wherever low allows it.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // errno catches ERANGE overflow and *end rejects trailing text such as "5x". strtol still
  // accepts leading blanks and a sign, so " +5" reads as 5.
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// A finite number of seconds above 0.
bool readSeconds(const std::string& text, double* out) {
  // Same reason as in readInteger: strtod reads "" as 0 without an error.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan", which isfinite rejects. ERANGE also refuses values too small
  // to represent, such as "1e-400". A value of 0 or below is refused.
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0) return false;
  *out = value;
  return true;
}

}  // namespace

// Any engine that is not Streaming is named "rest".
const char* engineName(Engine engine) { return engine == Engine::Streaming ? "streaming" : "rest"; }

std::string usageText(const std::string& program, bool full) {
  std::string text = "usage: " + program + " " + kSynopsis;
  // The short form ends the synopsis with a pointer to --help instead of the full description.
  text += full ? kDescription : "(--help says what each mode measures)\n";
  return text;
}

// Fills defaults first, so that every option read later overrides them. Then it checks the words,
// the mode, the values and the combinations in that order, and returns at the first refusal.
CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine result;
#ifdef VANTRELD_PATH
  // The daemon path set at build time, if any. --daemon replaces it near the end, and a run with
  // neither is refused unless it attaches or serves the stub.
  result.options.daemonPath = VANTRELD_PATH;
#endif
  result.options.generatorThreads = defaultGeneratorThreads();
  // Marks result refused and returns a copy of it, so that each check can be written as return
  // refuse(...). showSynopsis is set only for word-level faults: an unknown option or a missing
  // value.
  const auto refuse = [&result](std::string error, bool showSynopsis = false) {
    result.action = CommandLine::Action::kRefuse;
    result.error = std::move(error);
    result.showSynopsis = showSynopsis;
    return result;
  };

  // The words: every option known, its value there, none given twice.
  std::map<std::string, std::string> given;
  for (size_t k = 0; k < arguments.size(); ++k) {
    const std::string& arg = arguments[k];
    // Help wins only if no fault comes earlier. "--help --bogus" prints help, "--bogus --help"
    // refuses the unknown option, and in "--seconds --help" the word is consumed as the value of
    // --seconds.
    if (arg == "--help" || arg == "-h") {
      result.action = CommandLine::Action::kHelp;
      return result;
    }
    const OptionRule* rule = findRule(arg);
    if (rule == nullptr) return refuse("unknown option " + arg, true);
    // Checked before the value is read, so "--seconds 1 --seconds 2" is refused at the second
    // --seconds.
    if (given.count(arg) != 0) return refuse(arg + " given twice");
    if (rule->takesValue) {
      if (k + 1 >= arguments.size()) return refuse(arg + " needs a value", true);
      // The next word is taken even if it is an option: "--clients --seconds" stores "--seconds"
      // as the client list, which the count checks later refuse.
      given[arg] = arguments[++k];
    } else {
      // Flags store an empty value; only their presence is ever tested.
      given[arg] = "";
    }
  }
  const auto has = [&given](const char* name) { return given.count(name) != 0; };

  // One mode per run; --outage may carry --pipeline, whose variant it is.
  Options& options = result.options;
  std::vector<std::pair<const char*, Mode>> modes;
  // The list order decides which two modes a refusal names: "--pipeline --shutdown 3" reads
  // "--shutdown and --pipeline are two modes".
  for (const auto& [name, mode] : {std::pair<const char*, Mode>{"--outage", Mode::kOutage},
                                   {"--idle-streams", Mode::kIdleStreams},
                                   {"--shutdown", Mode::kShutdown},
                                   {"--serve-stream-stub", Mode::kServeStreamStub},
                                   {"--pipeline", Mode::kPipeline}}) {
    // --pipeline next to --outage is not a second mode, since --outage is its variant; on its own
    // it selects the pipeline mode.
    if (has(name) && !(mode == Mode::kPipeline && has("--outage"))) modes.emplace_back(name, mode);
  }
  if (modes.size() > 1) {
    return refuse(std::string(modes[0].first) + " and " + modes[1].first +
                  " are two modes: one mode per run");
  }
  // No mode word at all selects the read path.
  options.mode = modes.empty() ? Mode::kReadPath : modes.front().second;
  const unsigned modeBit = bitOf(options.mode);
  // given is a std::map, so options are checked in alphabetical order, and the first misplaced one
  // by that order is reported. Every key already passed findRule, so rule is never null here.
  for (const auto& entry : given) {
    const OptionRule* rule = findRule(entry.first);
    if ((rule->modes & modeBit) == 0) {
      return refuse(entry.first + " does not apply to " + modeName(options.mode) +
                    "; it goes with " + modeList(rule->modes));
    }
  }

  // The values.
  long number = 0;
  // An absent option returns true and leaves the default in *out. number is shared scratch, and
  // each value is cast to the type of its target field.
  const auto count = [&](const char* name, long low, long high, auto* out) {
    if (!has(name)) return true;
    if (!readInteger(given[name], low, high, &number)) return false;
    *out = static_cast<std::remove_pointer_t<decltype(out)>>(number);
    return true;
  };
  const auto seconds = [&](const char* name, double* out) {
    return !has(name) || readSeconds(given[name], out);
  };
  // The upper bound for counts, so that a wild value is refused before the cast.
  constexpr long kMany = 1000000;
  // The order of these checks decides which refusal a line with several bad values gets.
  if (!count("--shutdown", 1, kMany, &options.shutdownPipelines)) {
    return refuse("--shutdown takes a number of pipelines (1 or more)");
  }
  if (!count("--idle-streams", 1, kMany, &options.idleStreams)) {
    return refuse("--idle-streams takes a number of streams (1 or more)");
  }
  if (!seconds("--outage", &options.outageSeconds)) {
    return refuse("--outage takes the outage's length in seconds (above 0)");
  }
  if (!seconds("--serve-stream-stub", &options.serveStreamStub)) {
    return refuse("--serve-stream-stub takes a time in seconds (above 0)");
  }
  if (!seconds("--seconds", &options.seconds)) {
    return refuse("--seconds takes a time in seconds (above 0)");
  }
  if (!count("--rounds", 1, kMany, &options.rounds)) {
    return refuse("--rounds takes a number of rounds (1 or more)");
  }
  if (!count("--bursts", 1, kMany, &options.bursts)) {
    return refuse("--bursts takes a number of bursts (1 or more)");
  }
  if (!count("--idle", 1, kMany, &options.idle)) {
    return refuse("--idle takes a number of connections (1 or more)");
  }
  if (!count("--flood", 1, kMany, &options.flood)) {
    return refuse("--flood takes a number of connections (1 or more)");
  }
  if (!count("--gen-threads", 1, 1024, &options.generatorThreads)) {
    return refuse("--gen-threads takes a number of threads (1 to 1024)");
  }
  if (!count("--stack-kib", 1, kMany, &options.stackKib)) {
    return refuse("--stack-kib takes a stack size in KiB (1 or more)");
  }
  // The bound keeps the value within pid_t; 0 and negative ids are refused.
  if (!count("--attach", 1, std::numeric_limits<pid_t>::max(), &options.attach)) {
    return refuse("--attach takes a process id");
  }
  // The range is that of a TCP port.
  if (!count("--port", 1, 65535, &options.port)) return refuse("--port takes a port (1-65535)");
  if (has("--clients")) {
    options.counts.clear();
    std::stringstream list(given["--clients"]);
    // getline splits on commas. "10,,100" and ",10" give an empty item, which readInteger refuses.
    // "10," gives only "10" and is accepted.
    for (std::string item; std::getline(list, item, ',');) {
      if (!readInteger(item, 1, kMany, &number)) {
        return refuse("--clients takes counts of 1 or more, comma-separated");
      }
      options.counts.push_back(static_cast<int>(number));
    }
    // Reached when the value is empty, since getline then yields no item at all.
    if (options.counts.empty()) {
      return refuse("--clients takes counts of 1 or more, comma-separated");
    }
  }
  // Each mode's engine unless --engine names them.
  options.engines = {options.mode == Mode::kOutage || options.mode == Mode::kIdleStreams
                         ? Engine::Streaming
                         : Engine::Rest};
  if (has("--engine")) {
    options.engines.clear();
    std::stringstream list(given["--engine"]);
    for (std::string item; std::getline(list, item, ',');) {
      Engine engine;
      if (item == "streaming") {
        engine = Engine::Streaming;
      } else if (item == "rest") {
        engine = Engine::Rest;
      } else {
        return refuse("--engine takes streaming, rest or both, comma-separated");
      }
      // Each engine may be named once, so "rest,rest" is refused.
      if (std::find(options.engines.begin(), options.engines.end(), engine) !=
          options.engines.end()) {
        return refuse("--engine names " + item + " twice");
      }
      options.engines.push_back(engine);
    }
    if (options.engines.empty()) {
      return refuse("--engine takes streaming, rest or both, comma-separated");
    }
    // --idle-streams may name rest or both, but --outage takes streaming alone.
    if (options.mode == Mode::kOutage &&
        (options.engines.size() != 1 || options.engines.front() != Engine::Streaming)) {
      return refuse("--outage runs the streaming engine only: --engine streaming or none");
    }
  }

  // What the modes would otherwise ignore or do half.
  if (has("--attach") != has("--port")) {
    return refuse("--attach PID and --port PORT go together: the running daemon and its port");
  }
  if (has("--attach") && has("--daemon")) {
    return refuse("--attach drives a running daemon, --daemon starts one: give one of them");
  }
  if (has("--attach") && has("--stack-kib")) {
    return refuse("--stack-kib sets the stack of the servers started here, not of an attached one");
  }
  // Stored before the per-mode checks, because the --relay check and the server path lookup below
  // read it in every mode.
  if (has("--compare")) options.comparison = given["--compare"];
  if (options.mode == Mode::kReadPath) {
    if (has("--compare") && options.comparison != "thread" && options.comparison != "epoll") {
      return refuse(
          "the read path compares with --compare thread or epoll (relay goes with "
          "--pipeline)");
    }
    // Each of --compare, --idle and --flood is a run of its own; at most one may be given.
    const int subModes =
        (has("--compare") ? 1 : 0) + (has("--idle") ? 1 : 0) + (has("--flood") ? 1 : 0);
    if (subModes > 1) {
      return refuse("--compare, --idle and --flood are runs of their own: one per run");
    }
    if (has("--rounds") && !has("--compare")) {
      return refuse("--rounds counts the rounds of --compare in the read path");
    }
    if (has("--clients") && (has("--idle") || has("--flood"))) {
      return refuse("--idle N and --flood N give their own connection count: no --clients");
    }
  }
  if (options.mode == Mode::kPipeline) {
    if (has("--compare") && options.comparison != "relay") {
      return refuse(
          "--pipeline compares with --compare relay only (thread and epoll go with the "
          "read path)");
    }
    // In --pipeline, --rounds needs something to repeat: a relay comparison or two engines.
    if (has("--rounds") && !has("--compare") && options.engines.size() < 2) {
      return refuse(
          "--rounds counts the rounds of a comparison: --compare relay or --engine "
          "streaming,rest");
    }
  }
  // The mode table already confines --relay to --pipeline; this also requires --compare relay.
  if (has("--relay") && options.comparison != "relay") {
    return refuse("--relay names the server of --compare relay");
  }

  using Kind = SpeechStreamServer::OutageKind;
  const std::string outageKind = has("--outage-kind") ? given["--outage-kind"] : std::string();
  const bool outageStatusGiven = has("--outage-status");
  long outageStatusValue = 0;
  // readInteger admits 0 to 599; the next check then refuses 1 to 99, so 42 passes here and is
  // refused there with the same message.
  if (outageStatusGiven && !readInteger(given["--outage-status"], 0, 599, &outageStatusValue)) {
    return refuse("--outage-status takes an HTTP status code (100-599), or 0");
  }
  const int outageStatus = static_cast<int>(outageStatusValue);
  if (outageStatusGiven && outageStatus != 0 && (outageStatus < 100 || outageStatus > 599)) {
    return refuse("--outage-status takes an HTTP status code (100-599), or 0");
  }
  // Writes the named kind straight into options.outage.kind.
  if (!outageKind.empty() && !outageKindNamed(outageKind, &options.outage.kind)) {
    return refuse(
        "--outage-kind takes tcp, status, accept-close, close-frame, answer-close, "
        "hypothesis-close or phrase-error");
  }
  if (outageStatusGiven) {
    const Kind implied = outageKindOfStatus(outageStatus);
    // A given status must imply the given kind: "--outage-kind tcp --outage-status 503" is
    // refused, while "--outage-kind status --outage-status 429" is kept.
    if (!outageKind.empty() && implied != options.outage.kind) {
      return refuse("--outage-status " + std::to_string(outageStatus) +
                    " is not of --outage-kind " + outageKind);
    }
    options.outage.kind = implied;
    // The code is stored only for the status kind; 0 and 101 select their kinds and leave status
    // as it was.
    if (implied == Kind::kAnswerStatus) options.outage.status = outageStatus;
  }
  if (has("--outage-retry-after")) {
    if (!readInteger(given["--outage-retry-after"], 0, kMany, &number)) {
      return refuse("--outage-retry-after takes a number of seconds (0 or more)");
    }
    options.outage.retryAfterSeconds = static_cast<int>(number);
    // Retry-After means something to a client only on 429 and 503 answers.
    if (options.outage.kind != Kind::kAnswerStatus ||
        (options.outage.status != 429 && options.outage.status != 503)) {
      return refuse(
          "--outage-retry-after goes with the status kind answering 429 or 503 "
          "(--outage-status 429|503, or --outage-kind status for 503)");
    }
  }
  if (has("--outage-close-code")) {
    // A close frame may carry 1000-1014 but the three codes kept for local use, and 3000-4999.
    const bool ofKind = options.outage.kind == Kind::kCloseFrame ||
                        options.outage.kind == Kind::kAnswerThenClose ||
                        options.outage.kind == Kind::kHypothesisThenClose;
    // 1011 is accepted. 1005 falls in the refused 1004-1006 band, and 2000 falls between 1014 and
    // 3000, so both are refused. The code is also refused when the kind sends no close frame.
    if (!ofKind || !readInteger(given["--outage-close-code"], 1000, 4999, &number) ||
        (number > 1014 && number < 3000) || (number >= 1004 && number <= 1006)) {
      return refuse(
          "--outage-close-code takes a close frame's code (1000-1014, 3000-4999) and goes with "
          "--outage-kind close-frame, answer-close or hypothesis-close");
    }
    options.outage.closeCode = static_cast<uint16_t>(number);
  }

  // Each comparison server's path comes from its build-time define. For relay, --relay replaces
  // that path.
  if (options.comparison == "thread") {
#ifdef VTL_THREADSERVER_PATH
    options.comparisonPath = VTL_THREADSERVER_PATH;
#endif
  } else if (options.comparison == "epoll") {
#ifdef VTL_EPOLLSERVER_PATH
    options.comparisonPath = VTL_EPOLLSERVER_PATH;
#endif
  } else if (options.comparison == "relay") {
#ifdef VTL_RELAY_PATH
    options.comparisonPath = VTL_RELAY_PATH;
#endif
    if (has("--relay")) options.comparisonPath = given["--relay"];
  }
  // A comparison whose server has no path, such as a build without the epoll server, is refused
  // here rather than failing at launch.
  if (!options.comparison.empty() && options.comparisonPath.empty()) {
    return refuse("the " + options.comparison + " server was not built");
  }
  if (has("--daemon")) options.daemonPath = given["--daemon"];
  // Only the stub mode and an attached daemon run without a daemon path.
  if (options.mode != Mode::kServeStreamStub && !has("--attach") && options.daemonPath.empty()) {
    return refuse("no daemon of this build: give --daemon PATH");
  }
  // Reached only after every check has passed.
  result.action = CommandLine::Action::kRun;
  return result;
}

}  // namespace LoadGen
