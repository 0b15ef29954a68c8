#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SpeechStreamServer.h"

namespace LoadGen {

// How the daemon under test recognises speech (settings.azure.transcription.engine).
enum class Engine { Streaming, Rest };

const char* engineName(Engine engine);

// Everything the command line chose: the mode (the first of shutdownPipelines, serveStreamStub,
// idleStreams or outageSeconds, pipeline that is set; the read path otherwise) and its settings.
// Made once by parseOptions() on the main thread, then only read.
struct Options {
  std::string daemonPath;      // the daemon of this build unless --daemon; "" when there is none
  std::string comparison;      // --compare: thread, epoll or relay; "" for none
  std::string comparisonPath;  // the comparison server's program, when `comparison` is set
  pid_t attach = -1;           // --attach: a running daemon, with `port`
  uint16_t port = 0;
  double seconds = 10;
  int rounds = 5;
  int idle = 0;
  int flood = 0;
  bool pipeline = false;
  int bursts = 5;
  int shutdownPipelines = 0;
  long stackKib = 0;
  bool released = false;
  std::vector<Engine> engines = {Engine::Rest};
  bool engineGiven = false;
  int idleStreams = 0;
  double outageSeconds = 0;
  SpeechStreamServer::Outage outage;
  double serveStreamStub = 0;
  int generatorThreads = 0;  // half the cores, at most 4, unless --gen-threads
  std::vector<int> counts = {10, 100, 1000};
};

// The options of the command line; nothing when the run must not go on, with the exit status in
// *exitStatus: 0 after --help (the usage on standard output), 2 after an error (a line on standard
// error, the usage after an unknown option).
std::optional<Options> parseOptions(int argc, char** argv, int* exitStatus);

}  // namespace LoadGen
