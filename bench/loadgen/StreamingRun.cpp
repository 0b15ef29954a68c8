#include "StreamingRun.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "LoopbackClient.h"
#include "ServerProcess.h"

namespace LoadGen {

using namespace std::chrono_literals;

StreamingRun::StreamingRun(const std::string& daemonPath, Engine engine, int clients,
                           size_t utterances, int threads)
    : _daemonPath(daemonPath),
      _engine(engine),
      _clients(clients),
      _threads(threads),
      _book(static_cast<size_t>(std::max(clients, 0)), utterances),
      _stub(_book, stubThreads(threads), true) {}

StreamingRun::~StreamingRun() {
  if (_clientThreads) _clientThreads->stop();
  for (const int fd : _fds) close(fd);
  if (_pid > 0) endDaemon(_pid);
  if (!_configPath.empty()) unlink(_configPath.c_str());
}

bool StreamingRun::start(int bursts, int totalTicks) {
  if (!_stub.start()) {
    std::perror("stub");
    return false;
  }
  const uint16_t port = freePort();
  _pid = startDaemon(_daemonPath, port, &_configPath, stubSettings(_stub, _engine), _clients);
  if (_pid < 0 || !waitUntilListening(port)) {
    std::fprintf(stderr, "cannot start %s\n", _daemonPath.c_str());
    return false;
  }
  _fds = openConnections(port, _clients, &_failed);
  createPipelines(_fds, &_failed);
  _plan.start =
      std::chrono::time_point_cast<Clock::duration>(Clock::now() + 1s + _fds.size() * 10ms);
  _plan.totalTicks = totalTicks;
  _plan.bursts = bursts;
  _clientThreads = std::make_unique<ClientThreads>(_fds, _threads, _plan, _book);
  if (!_clientThreads->start()) {
    std::perror("client threads");
    return false;
  }
  return true;
}

size_t StreamingRun::finals(uint32_t utterance, Clock::time_point since) {
  size_t count = 0;
  for (size_t k = 0; k < _fds.size(); ++k) {
    const Utterance u = _book.read(static_cast<uint32_t>(k), utterance);
    count += u.finalReceived != Clock::time_point() && u.finalReceived >= since ? 1 : 0;
  }
  return count;
}

void printStreamingRunTitle() {
  std::printf(
      "cores: %u; per stream: op 1 with %d targets, bursts of 2 s of 20-ms frames, each "
      "followed by a 1 s pause\n",
      std::thread::hardware_concurrency(), kTargets);
  std::fflush(stdout);
}

}  // namespace LoadGen
