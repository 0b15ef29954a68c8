// vtl_loadgen: drives a vantreld over loopback in one of several modes and reports what the daemon
// spent (CPU, memory, threads) and, for the speech path, what came back and how late. The modes,
// their options and what each line means: vtl_loadgen --help (Options.cpp), and each mode's header.

#include <cstdio>
#include <optional>

#include "IdleStreamsMode.h"
#include "Options.h"
#include "OutageMode.h"
#include "PipelineMode.h"
#include "ReadPathMode.h"
#include "ServerProcess.h"
#include "ShutdownMode.h"
#include "StreamStubMode.h"
#include "StreamingRun.h"

namespace {

// Every mode but the read path (which may attach to a running daemon) starts daemons of its own.
bool haveDaemon(const LoadGen::Options& options) {
  if (!options.daemonPath.empty()) return true;
  std::fprintf(stderr, "no daemon: give --daemon PATH\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace LoadGen;
  int exitStatus = 0;
  const std::optional<Options> parsed = parseOptions(argc, argv, &exitStatus);
  if (!parsed) return exitStatus;
  const Options& options = *parsed;
  setServerLimits(options.stackKib);

  if (options.shutdownPipelines > 0) {
    return haveDaemon(options) ? runShutdownMode(options) : 2;
  }
  if (options.serveStreamStub > 0) return runStreamStubMode(options);
  if (options.idleStreams > 0 || options.outageSeconds > 0) {
    if (!haveDaemon(options)) return 2;
    printStreamingRunTitle();
    if (options.idleStreams > 0) runIdleStreamsMode(options);
    if (options.outageSeconds > 0) runOutageMode(options);
    return 0;
  }
  if (options.pipeline) return haveDaemon(options) ? runPipelineMode(options) : 2;
  return runReadPathMode(options);
}
