#pragma once

// Process and descriptor helpers, and a command runner with a time limit.
//
// Thread safety: every function may be called from any thread; runCommand keeps no shared state
// and blocks its caller until the command's output has ended or the limit has passed.

#include <cstdint>
#include <string>

class ILogger;

// Runs `command` through /bin/sh in a process group of its own and returns its standard output,
// or the empty text on any failure or time-out (standard error is not captured, the exit status
// is not examined). `timeoutMs` bounds the whole call: on expiry the command's process group gets
// SIGTERM, then SIGKILL if it lingers, and is reaped before the call returns. Problems go to
// `logger` (must not be null) at error level with `tag`. The command starts with no signal blocked
// and the default disposition of every signal the daemon ignores or handles (SIGPIPE, SIGXFSZ,
// SIGTERM, SIGINT, SIGQUIT, SIGHUP). Never throws.
std::string runCommand(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs);

namespace Utils {

// getpid(), as printed in every log line.
int getProcessId();

// Sends SIGKILL to the caller's own process group, the caller included: returns only when kill
// fails, with its result.
int killProcessGroup();

// Clears (blocking) or sets (non-blocking) O_NONBLOCK. False for fd < 0 or a failed fcntl.
bool setBlocking(int fd, bool blocking);

// Soft RLIMIT_NOFILE in its low 32 bits (unlimited reads 4294967295); 1 when getrlimit fails.
uint32_t getMaxOpenFiles();

// Hardware threads, or 4294967295 when the system cannot tell.
uint32_t getProcessorCount();

// The calling thread's errno.
int64_t getLastError();

// Hook called by an executor's worker before its first task when the executor runs in mode 3.
// Does nothing here and returns 0.
int onWorkerThreadStart();

}  // namespace Utils
