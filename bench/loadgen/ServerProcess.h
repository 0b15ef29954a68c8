#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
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

// How a server process ended.
struct ProcessEnd {
  enum class Kind { kExited, kSignalled, kKilled };
  Kind kind = Kind::kKilled;  // kKilled: still there when the time allowed ran out, then killed
  int value = 0;              // the exit status, or the signal
  bool early = false;         // it had ended before anyone asked it to
  double seconds = 0;         // from SIGTERM to the end
  // It was there until asked to end, then exited with status 0 in the time allowed.
  bool inOrder() const { return !early && kind == Kind::kExited && value == 0; }
  // "exit 0", "signal 11", "no exit in 30 s".
  std::string text() const;
};

// A server that the generator started, and its configuration file when it has one. Whatever path a
// run takes, the process is ended and reaped and the file removed: stop() ends it (SIGTERM, then
// SIGKILL when it is still there after the time allowed) and the destructor does the same for one
// still running. Owned and used by one thread (the main thread); movable, not copyable.
class ServerProcess {
 public:
  static constexpr std::chrono::seconds kStopLimit{30};

  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The daemon at `path` (or the relay, which reads the same configuration) on a free port, with a
  // configuration file of its own. `extraSettings`: more members of "settings", each followed by a
  // comma. `maxPipelines` (when not 0) is the daemon's pipeline cap: the runs that make one
  // pipeline per stream set it to their stream count, since the cap the daemon derives from its
  // descriptors assumes pipelines of the largest kind (32 targets), not the generator's two. Then
  // waits until it accepts connections: !listening() (and a line on standard error) when it could
  // not be started, ended, or did not accept within 20 s.
  static ServerProcess startDaemon(const std::string& path, const std::string& extraSettings = {},
                                   int maxPipelines = 0);
  // A comparison server of bench/servers: `path PORT`, on a free port; as startDaemon.
  static ServerProcess startServer(const std::string& path);

  bool listening() const { return _listening; }
  pid_t pid() const { return _pid; }
  uint16_t port() const { return _port; }

  // SIGTERM, then waits up to `limit` for the end (and kills it after that); reaps it. A process
  // that had already ended is only reaped (early). Once ended, returns the same end again.
  ProcessEnd stop(std::chrono::seconds limit = kStopLimit);

 private:
  ServerProcess(pid_t pid, uint16_t port, std::string configPath);
  void waitUntilListening(const std::string& path);
  void release();

  pid_t _pid = -1;
  uint16_t _port = 0;
  bool _listening = false;
  std::string _configPath;  // removed with the process; "" for none
  std::optional<ProcessEnd> _end;
};

}  // namespace LoadGen
