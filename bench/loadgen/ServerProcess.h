#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Starting and ending the servers under test (the daemon, the comparison servers of bench/servers,
// the relay of bench/relay) from the generator's main thread. A server started here inherits the
// generator's descriptor and stack limits (setServerLimits) and logs at the daemon's warning level,
// or at debug level with VTL_LOADGEN_DAEMON_LOG=1 in the environment.
namespace LoadGen {

// Raises the descriptor limit for the generator and every server it starts: 1000 clients need 1000
// descriptors here and in the servers, and the daemon derives its caps from its limit. With
// `stackKib` > 0 it also sets the stack limit, which the C library takes as the size of every
// thread's stack in the servers started afterwards. Call once, before any server starts.
void setServerLimits(long stackKib);

// A loopback port that was free a moment ago, for a server to listen on.
uint16_t freePort();

// Starts arguments[0] with the rest as its arguments; -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& arguments);

// Starts the daemon listening on `port` with a configuration file of its own, whose path goes to
// *configPath (the caller removes it). `extraSettings`: more members of "settings", each followed
// by a comma. `maxPipelines` (when not 0) is the daemon's pipeline cap: the runs that make one
// pipeline per stream set it to their stream count, since the cap the daemon derives from its
// descriptors assumes pipelines of the largest kind (32 targets), not the generator's two.
pid_t startDaemon(const std::string& path, uint16_t port, std::string* configPath,
                  const std::string& extraSettings = {}, int maxPipelines = 0);

// Waits up to 20 s until something accepts connections on the port.
bool waitUntilListening(uint16_t port);

// SIGTERM, then waits for the exit.
void stopProcess(pid_t pid);

// Stops the daemon of a run; one that already ended during the run is reported instead.
void endDaemon(pid_t pid);

}  // namespace LoadGen
