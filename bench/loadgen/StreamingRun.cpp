/*
 * Drives one server run from the main thread. start() brings up the stubs, then the daemon, the
 * connections and op 1 for each stream, in that order. It then hands the descriptors to client
 * threads that follow a timed plan. finish() tears everything down once and judges the run. The
 * utterance book is declared before the stub, which takes it, so it is built first. A process-wide
 * counter keeps how many runs did not go in order.
 */
#include "StreamingRun.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "LoopbackClient.h"
#include "ProcessProbe.h"

namespace LoadGen {
namespace {

using namespace std::chrono_literals;

// Counts failed runs across every StreamingRun in the process; failedRuns() reads it.
std::atomic<int> g_failedRuns{0};

}  // namespace

StreamingRun::StreamingRun(const std::string& serverPath, Engine engine, int clients,
                           size_t utterances, int threads, bool streamingStub)
    : _serverPath(serverPath),
      _engine(engine),
      _clients(clients),
      _threads(threads),
      _book(static_cast<size_t>(std::max(clients, 0)), utterances),
      _stub(_book, stubThreads(threads), streamingStub || engine == Engine::Streaming) {}

StreamingRun::~StreamingRun() { finish(); }

bool StreamingRun::start(int bursts, int totalTicks) {
  if (!_stub.start()) {
    std::perror("stub");
    return false;
  }
  // _clients is passed as the pipeline cap, since there is one pipeline per stream.
  _server = ServerProcess::startDaemon(_serverPath, stubSettings(_stub, _engine), _clients);
  if (!_server.listening()) return false;
  _fds = openConnections(_server.port(), _clients, &_failed);
  // Sampled after connecting but before op 1, so creationCpuMs counts pipeline creation and not
  // accepting.
  const ProcessSample beforeCreation = sampleProcess(_server.pid());
  createPipelines(_fds, &_failed);
  // Pipelines set up: each starts its jobs and their threads. The plan begins after that.
  _plan.start =
      std::chrono::time_point_cast<Clock::duration>(Clock::now() + 1s + _fds.size() * 10ms);
  _plan.totalTicks = totalTicks;
  _plan.bursts = bursts;
  _clientThreads = std::make_unique<ClientThreads>(_fds, _threads, _plan, _book);
  if (!_clientThreads->start()) {
    std::perror("client threads");
    return false;
  }
  // Waking 5 ms early lets the CPU sample below be taken just before the plan begins.
  std::this_thread::sleep_until(_plan.start - 5ms);
  // This avoids dividing by zero: with no connections the figure stays 0.
  if (!_fds.empty()) {
    _creationCpuMs = (sampleProcess(_server.pid()).cpuSeconds - beforeCreation.cpuSeconds) *
                     1000.0 / static_cast<double>(_fds.size());
  }
  _started = true;
  return true;
}

size_t StreamingRun::finals(uint32_t utterance, Clock::time_point since) {
  size_t count = 0;
  for (size_t k = 0; k < _fds.size(); ++k) {
    const Utterance u = _book.read(static_cast<uint32_t>(k), utterance);
    // A default time point means no final has arrived. `since` defaults to the epoch, so by
    // default every final counts.
    count += u.finalReceived != Clock::time_point() && u.finalReceived >= since ? 1 : 0;
  }
  return count;
}

void StreamingRun::closeStreams() {
  // The clients stop before their descriptors close, so no client thread is still using a
  // descriptor as it closes.
  if (_clientThreads) _clientThreads->stop();
  for (int& fd : _fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

ProcessEnd StreamingRun::stopServer() { return _server.stop(); }

bool StreamingRun::finish() {
  // Repeat calls, such as the one from the destructor, return the first verdict and do not count
  // the failure twice.
  if (_finished) return _inOrder;
  _finished = true;
  closeStreams();
  const bool serverStarted = _server.listening();
  const ProcessEnd end = _server.stop();
  _inOrder = _started && _failed == 0 && end.inOrder();
  if (_started && _failed > 0) {
    std::fprintf(stderr, "%d of %d streams could not connect or send their op 1\n", _failed,
                 _clients);
  }
  // Only a server that was listening is reported here; a failed start has already printed its own
  // line.
  if (serverStarted && !end.inOrder()) {
    std::fprintf(stderr, "%s %s: %s\n", _serverPath.c_str(),
                 end.early ? "ended during the run" : "did not end in order when asked",
                 end.text().c_str());
  }
  if (!_inOrder) g_failedRuns.fetch_add(1);
  return _inOrder;
}

int StreamingRun::failedRuns() { return g_failedRuns.load(); }

void printStreamingRunTitle() {
  std::printf(
      "cores: %u; per stream: op 1 with %d targets, bursts of 2 s of 20-ms frames, each "
      "followed by a 1 s pause\n",
      std::thread::hardware_concurrency(), kTargets);
  std::fflush(stdout);
}

}  // namespace LoadGen
