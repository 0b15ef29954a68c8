#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// DaemonProcess: the built vantreld as a child process for end-to-end tests. Its standard output
// and error (through a pipe, or a file) are collected by a reader thread, so a test can wait for a
// line to appear. The child is started with debug logging and without colours; a configuration
// text is written to a temporary file first. The destructor kills a child that is still running
// and removes the file.
//
// One test thread uses an instance; the reader thread only appends to the collected output.
class DaemonProcess {
 public:
  DaemonProcess() = default;
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // A configuration with the given required settings (port 0: the system chooses) and, when
  // metricsDirectory is not empty, metrics enabled in it.
  static std::string configText(uint32_t maxRunSecs, uint16_t listenPort = 0,
                                const std::string& metricsDirectory = "",
                                uint16_t maxFileAgeDays = 30);

  // Files the child writes cannot grow past `bytes` (RLIMIT_FSIZE, set in the child before it
  // runs the daemon, as `ulimit -f` or a service manager would); 0: the limit is inherited. For the
  // next start.
  void setFileSizeLimit(uint64_t bytes) { _fileSizeLimit = bytes; }
  // The child's standard output and error go to this file (created, or emptied) instead of a
  // pipe, as a service manager may send them; the reader follows the file. For the next start.
  void setOutputFile(const std::string& path) { _outputPath = path; }

  // Writes the configuration to a temporary file and starts the daemon with its path.
  bool startWithConfig(const std::string& config);
  // Starts the daemon with these arguments (after the program name).
  bool start(const std::vector<std::string>& arguments);

  // Waits until the collected output contains `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until `holds` is true of the collected output (called under the output's lock).
  bool waitForOutputWhere(const std::function<bool(const std::string&)>& holds,
                          std::chrono::milliseconds timeout);
  std::string output();
  // The port from the line "listening on port N", waiting for it; 0 on time-out.
  uint16_t waitForPort(std::chrono::milliseconds timeout);

  pid_t pid() const { return _pid; }
  const std::string& configPath() const { return _configPath; }
  bool signal(int number);
  // Waits for the child to end; *status receives its exit code, or 128 + signal number.
  bool waitForExit(std::chrono::milliseconds timeout, int* status);

  // Entries of /proc/<pid>/task and /proc/<pid>/fd; -1 when they cannot be read.
  int threadCount() const;
  int descriptorCount() const;
  // Threads of the child named `name` (from /proc/<pid>/task/*/comm).
  int threadCount(const std::string& name) const;
  // Threads of the child that are not parked idle for reuse ("vtlParked"), in one scan; -1 when
  // they cannot be read.
  int workingThreadCount() const;
  // The child ignores this signal (from /proc/<pid>/status).
  bool ignoresSignal(int number) const;

 private:
  void _readOutput(int fd);

  pid_t _pid = -1;
  uint64_t _fileSizeLimit = 0;
  std::string _outputPath;
  std::atomic<bool> _childEnded{false};  // the reader of a file reads to its end and stops
  bool _exited = false;
  std::string _configPath;
  std::thread _reader;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::string _output;  // guarded by _mutex
};
