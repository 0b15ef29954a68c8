// vtl_loadgen: drives a vantreld over loopback in one of several modes and reports what the daemon
// spent (CPU, memory, threads) and, for the speech path, what came back and how late. The modes,
// their options and what each line means: vtl_loadgen --help (Options.cpp), and each mode's header.
// Exit status: 0 when every run went in order, 1 when one did not, 2 for a refused command line.

#include <cstdio>
#include <string>
#include <vector>

#include "IdleStreamsMode.h"
#include "Options.h"
#include "OutageMode.h"
#include "PipelineMode.h"
#include "ReadPathMode.h"
#include "ServerProcess.h"
#include "ShutdownMode.h"
#include "StreamStubMode.h"
#include "StreamingRun.h"

int main(int argc, char** argv) {
  using namespace LoadGen;
  const std::string program = argc > 0 ? argv[0] : "vtl_loadgen";
  const CommandLine commandLine =
      parseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (commandLine.action) {
    case CommandLine::Action::kHelp:
      std::fputs(usageText(program, true).c_str(), stdout);
      return 0;
    case CommandLine::Action::kRefuse:
      std::fprintf(stderr, "%s: %s\n", program.c_str(), commandLine.error.c_str());
      if (commandLine.showSynopsis) std::fputs(usageText(program, false).c_str(), stderr);
      return 2;
    case CommandLine::Action::kRun:
      break;
  }
  const Options& options = commandLine.options;
  setServerLimits(options.stackKib);

  switch (options.mode) {
    case Mode::kShutdown:
      return runShutdownMode(options);
    case Mode::kServeStreamStub:
      return runStreamStubMode(options);
    case Mode::kIdleStreams:
      printStreamingRunTitle();
      return runIdleStreamsMode(options);
    case Mode::kOutage:
      printStreamingRunTitle();
      return runOutageMode(options) != 0 || StreamingRun::failedRuns() > 0 ? 1 : 0;
    case Mode::kPipeline:
      return runPipelineMode(options);
    case Mode::kReadPath:
      break;
  }
  return runReadPathMode(options);
}
