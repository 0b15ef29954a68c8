#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "Options.h"
#include "PipelineClients.h"
#include "PipelineStubs.h"
#include "ServerProcess.h"
#include "SpeechStreamServer.h"
#include "UtteranceBook.h"

namespace LoadGen {

// One run of a server with N streams, for --pipeline, --shutdown, --idle-streams and --outage:
// fresh stubs, the server (the daemon, or the relay, which reads the same configuration) pointed at
// them, N streams connected and their pipelines created (op 1), the set-up wait, and client threads
// that follow a plan. Whatever path the run takes, the clients are stopped, the streams closed, the
// server ended and reaped and its configuration file removed (by finish() or the destructor). From
// the main thread only.
class StreamingRun {
 public:
  // `streamingStub`: the streaming recognition stub runs beside the REST one (always needed by the
  // streaming engine; --idle-streams and --outage read its counters with either engine).
  StreamingRun(const std::string& serverPath, Engine engine, int clients, size_t utterances,
               int threads, bool streamingStub = true);
  ~StreamingRun();
  StreamingRun(const StreamingRun&) = delete;
  StreamingRun& operator=(const StreamingRun&) = delete;

  // Stubs, server, connections and op 1; then the clients follow `bursts` bursts over `totalTicks`
  // ticks from the end of the set-up wait (1 s + 10 ms per stream), which start() waits for (to
  // 5 ms before it). False, with a line on standard error, when something did not start; every
  // stream that could not connect or send its op 1 counts in failed() (the run goes on).
  bool start(int bursts, int totalTicks);

  pid_t pid() const { return _server.pid(); }
  const SendPlan& plan() const { return _plan; }
  UtteranceBook& book() { return _book; }
  SpeechStreamServer& stream() { return *_stub.stream(); }
  const PipelineStub& stub() const { return _stub; }
  size_t streams() const { return _fds.size(); }
  int failed() const { return _failed; }
  const ClientThreads& clients() const { return *_clientThreads; }
  // The server's CPU time per stream from the first op 1 to the end of the set-up wait, in ms.
  double creationCpuMs() const { return _creationCpuMs; }

  // Streams with a final transcription of utterance `utterance` (that arrived at or after `since`).
  size_t finals(uint32_t utterance, Clock::time_point since = {});

  // Stops the clients and closes the streams; the server goes on.
  void closeStreams();
  // SIGTERM to the server and its end (see ServerProcess::stop).
  ProcessEnd stopServer();

  // Ends the run (closes the streams, stops the server unless stopServer() did). True when the run
  // went in order: everything started, every stream connected and sent its op 1, and the server
  // was there until asked to end, then exited with status 0; otherwise a line on standard error
  // says what went wrong. The destructor calls it when the owner did not.
  bool finish();

  // Runs in this process so far that did not go in order (see finish()), for modes that return no
  // status of their own.
  static int failedRuns();

 private:
  const std::string _serverPath;
  const Engine _engine;
  const int _clients;
  const int _threads;
  UtteranceBook _book;
  PipelineStub _stub;
  ServerProcess _server;
  std::vector<int> _fds;
  int _failed = 0;
  bool _started = false;
  bool _finished = false;
  bool _inOrder = false;
  double _creationCpuMs = 0;
  SendPlan _plan;
  std::unique_ptr<ClientThreads> _clientThreads;
};

// The first line of --idle-streams and --outage: the cores and what each stream sends.
void printStreamingRunTitle();

}  // namespace LoadGen
