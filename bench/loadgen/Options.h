#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SpeechStreamServer.h"

namespace LoadGen {

// How the daemon under test recognises speech (settings.azure.transcription.engine).
enum class Engine { Streaming, Rest };

const char* engineName(Engine engine);

// What one run of the generator measures; one mode per run.
enum class Mode { kReadPath, kPipeline, kOutage, kIdleStreams, kShutdown, kServeStreamStub };

// Everything the command line chose: the mode and its settings. Made once by parseCommandLine() on
// the main thread, then only read.
struct Options {
  Mode mode = Mode::kReadPath;
  std::string daemonPath;      // the daemon of this build unless --daemon; "" when there is none
  std::string comparison;      // --compare: thread, epoll or relay; "" for none
  std::string comparisonPath;  // the comparison server's program, when `comparison` is set
  pid_t attach = -1;           // --attach: a running daemon, with `port`
  uint16_t port = 0;
  double seconds = 10;
  int rounds = 5;
  int idle = 0;
  int flood = 0;
  int bursts = 5;
  int shutdownPipelines = 0;
  long stackKib = 0;
  bool released = false;
  // --engine; unless given, rest for --pipeline and --shutdown, streaming for --idle-streams and
  // --outage.
  std::vector<Engine> engines = {Engine::Rest};
  int idleStreams = 0;
  double outageSeconds = 0;
  SpeechStreamServer::Outage outage;
  double serveStreamStub = 0;
  int generatorThreads = 0;  // half the cores, at most 4, unless --gen-threads
  std::vector<int> counts = {10, 100, 1000};
};

// What a command line asks for: a run with `options`, the usage (--help), or nothing, for the
// reason in `error`. Options that cannot go together (two modes, an option of another mode, a
// setting that the mode would ignore) are refused, not half-followed.
struct CommandLine {
  enum class Action { kRun, kHelp, kRefuse };
  Action action = Action::kRefuse;
  Options options;            // kRun
  std::string error;          // kRefuse: why, in one line
  bool showSynopsis = false;  // kRefuse: an unknown option or a missing value
};

// Reads the arguments (without the program's name). Prints nothing and never exits.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The synopsis, and with `full` what each mode measures (--help).
std::string usageText(const std::string& program, bool full);

}  // namespace LoadGen
