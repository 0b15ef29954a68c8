/*
 * Runs the daemon binary as a child process and watches it for tests. start builds the argument
 * list and an environment whose PLOVIK_LOG_ variables are replaced, sends the child's standard
 * output and error into a pipe or a file, and starts a reader thread that appends to _output under
 * _mutex and notifies _changed. The wait methods block on _changed with a predicate over the
 * collected text. waitForExit reaps the child, sets _childEnded so a reader following a file
 * drains it and stops, then joins the reader. The destructor kills and reaps a child not yet
 * reaped, joins the reader and removes the temporary configuration.
 */
#include "DaemonProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/ProcessThreads.h"

extern char** environ;

namespace {

// Counts entries other than "." and ".."; -1 when the directory cannot be opened, as happens once
// the child's /proc entry is gone.
int countEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

DaemonProcess::~DaemonProcess() {
  if (_pid > 0 && !_exited) {
    kill(_pid, SIGKILL);
    int status = 0;
    waitpid(_pid, &status, 0);
  }
  // Without this flag, a reader following a file keeps polling at its end and the join below never
  // returns.
  _childEnded.store(true);
  if (_reader.joinable()) _reader.join();
  if (!_configPath.empty()) unlink(_configPath.c_str());
}

std::string DaemonProcess::configText(uint32_t maxRunSecs, uint16_t listenPort,
                                      const std::string& metricsDirectory,
                                      uint16_t maxFileAgeDays) {
  // Metrics are enabled exactly when a directory is given; the interval is fixed at 30 seconds.
  nlohmann::json config = {{"settings",
                            {{"general", {{"maxRunSecs", maxRunSecs}}},
                             {"networking", {{"listenPort", listenPort}}},
                             {"metrics",
                              {{"enabled", !metricsDirectory.empty()},
                               {"directory", metricsDirectory},
                               {"intervalSecs", 30},
                               {"maxFileAgeDays", maxFileAgeDays}}}}}};
  return config.dump(2);
}

bool DaemonProcess::startWithConfig(const std::string& config) {
  char pattern[] = "/tmp/vtl-e2e-config-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return false;
  _configPath = pattern;
  // A short write counts as failure; _configPath is already set, so the destructor still unlinks
  // the file.
  const bool written =
      write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
  close(fd);
  return written && start({_configPath});
}

bool DaemonProcess::start(const std::vector<std::string>& arguments) {
  // pipeFds[0]: what the reader reads; pipeFds[1]: the child's standard output and error.
  int pipeFds[2];
  if (_outputPath.empty()) {
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  } else {
    // In file mode the file is opened twice, so the reader's offset stays independent of the
    // child's appends; O_TRUNC empties a file left by an earlier start.
    pipeFds[1] = open(_outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (pipeFds[1] < 0) return false;
    pipeFds[0] = open(_outputPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (pipeFds[0] < 0) {
      close(pipeFds[1]);
      return false;
    }
  }

  std::vector<std::string> argStrings = {VANTRELD_PATH};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers point into argStrings, which must stay alive until the spawn or exec has
  // happened.
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    // 11 is the length of "PLOVIK_LOG_", so every inherited variable with that prefix is dropped
    // and only the three added below reach the child.
    if (std::strncmp(*e, "PLOVIK_LOG_", 11) != 0) envStrings.emplace_back(*e);
  }
  envStrings.emplace_back("PLOVIK_LOG_LEVEL=4");
  envStrings.emplace_back("PLOVIK_LOG_USE_COLORS=no");
  envStrings.emplace_back("PLOVIK_LOG_USE_EMOJI=no");
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = 0;
  if (_fileSizeLimit == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    // posix_spawn returns an error number instead of setting errno, so rc is nonzero only on
    // failure.
    rc = posix_spawn(&_pid, VANTRELD_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
  } else {
    // posix_spawn sets no resource limits: fork, and only async-signal-safe calls in the child.
    const rlimit limit{static_cast<rlim_t>(_fileSizeLimit), static_cast<rlim_t>(_fileSizeLimit)};
    _pid = fork();
    if (_pid == 0) {
      if (dup2(pipeFds[1], STDOUT_FILENO) < 0 || dup2(pipeFds[1], STDERR_FILENO) < 0 ||
          setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        // Exit code 127 marks a failed setup, as it does for a failed execve.
        _exit(127);
      }
      execve(VANTRELD_PATH, argv.data(), envp.data());
      _exit(127);
    }
    rc = _pid < 0 ? errno : 0;
  }
  // The parent's write end must be closed, or a reader of the pipe would never see end of file
  // after the child exits.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    _pid = -1;
    return false;
  }
  _childEnded.store(false);
  _reader = std::thread([this, fd = pipeFds[0]] { _readOutput(fd); });
  return true;
}

void DaemonProcess::_readOutput(int fd) {
  char chunk[4096];
  const bool file = !_outputPath.empty();
  for (;;) {
    // A file has no end while the child may still write: it is looked at again shortly, until
    // the child has ended and what it wrote last has been read.
    const bool ended = file && _childEnded.load();
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 && file && !ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Any error other than EINTR ends the reader as well.
    if (got <= 0) break;
    std::lock_guard<std::mutex> lock(_mutex);
    _output.append(chunk, static_cast<size_t>(got));
    _changed.notify_all();
  }
  close(fd);
}

bool DaemonProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForOutputWhere(
      [&text](const std::string& output) { return output.find(text) != std::string::npos; },
      timeout);
}

bool DaemonProcess::waitForOutputWhere(const std::function<bool(const std::string&)>& holds,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(_mutex);
  // Returns false on time-out unless holds is true at the last check.
  return _changed.wait_for(lock, timeout, [&] { return holds(_output); });
}

std::string DaemonProcess::output() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _output;
}

uint16_t DaemonProcess::waitForPort(std::chrono::milliseconds timeout) {
  static const std::string marker = "listening on port ";
  std::unique_lock<std::mutex> lock(_mutex);
  size_t at = std::string::npos;
  const bool found = _changed.wait_for(lock, timeout, [&] {
    at = _output.find(marker);
    // The newline is also required so that the digits are complete; output ending in "listening on
    // port 4" could otherwise parse 4 before "1234" arrives.
    return at != std::string::npos && _output.find('\n', at) != std::string::npos;
  });
  if (!found) return 0;
  return static_cast<uint16_t>(std::strtoul(_output.c_str() + at + marker.size(), nullptr, 10));
}

// Sends nothing once the child has been reaped.
bool DaemonProcess::signal(int number) { return _pid > 0 && !_exited && kill(_pid, number) == 0; }

bool DaemonProcess::waitForExit(std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, so the loop polls every 2 ms until the
    // deadline.
    const pid_t done = waitpid(_pid, &raw, WNOHANG);
    if (done == _pid) {
      _exited = true;
      *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      _childEnded.store(true);
      // Joining here ensures all of the child's output is in _output before the caller reads it.
      if (_reader.joinable()) _reader.join();  // the pipe ends with the child
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int DaemonProcess::threadCount() const {
  return countEntries("/proc/" + std::to_string(_pid) + "/task");
}

int DaemonProcess::threadCount(const std::string& name) const {
  return countThreadsOf(_pid, [&name](const std::string& line) { return line == name; });
}

int DaemonProcess::workingThreadCount() const { return workingThreadsOf(_pid); }

int DaemonProcess::descriptorCount() const {
  return countEntries("/proc/" + std::to_string(_pid) + "/fd");
}

bool DaemonProcess::ignoresSignal(int number) const {
  std::ifstream status("/proc/" + std::to_string(_pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      // SigIgn is a hexadecimal mask in which signal n is bit n - 1, so SIGPIPE (13) is bit 12.
      const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (mask >> (number - 1)) & 1;
    }
  }
  return false;
}
