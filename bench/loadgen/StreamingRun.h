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
#include "SpeechStreamServer.h"
#include "UtteranceBook.h"

namespace LoadGen {

// A daemon for one run of --idle-streams or --outage: fresh stubs (the streaming one always), N
// streams connected and their pipelines created (op 1), and client threads that follow a plan. The
// destructor ends the clients, closes the streams and stops the daemon (or reports that it ended
// during the run). From the main thread only.
class StreamingRun {
 public:
  StreamingRun(const std::string& daemonPath, Engine engine, int clients, size_t utterances,
               int threads);
  ~StreamingRun();
  StreamingRun(const StreamingRun&) = delete;
  StreamingRun& operator=(const StreamingRun&) = delete;

  // Stubs, daemon, connections and op 1; then the clients follow `bursts` bursts from the end of
  // the set-up wait (1 s + 10 ms per stream). False when something did not start.
  bool start(int bursts, int totalTicks);

  pid_t pid() const { return _pid; }
  const SendPlan& plan() const { return _plan; }
  UtteranceBook& book() { return _book; }
  SpeechStreamServer& stream() { return *_stub.stream(); }
  const PipelineStub& stub() const { return _stub; }
  size_t streams() const { return _fds.size(); }
  int failed() const { return _failed; }
  const ClientThreads& clients() const { return *_clientThreads; }

  // Streams with a final transcription of utterance `utterance` (that arrived at or after `since`).
  size_t finals(uint32_t utterance, Clock::time_point since = {});

 private:
  const std::string _daemonPath;
  const Engine _engine;
  const int _clients;
  const int _threads;
  UtteranceBook _book;
  PipelineStub _stub;
  pid_t _pid = -1;
  std::string _configPath;
  std::vector<int> _fds;
  int _failed = 0;
  SendPlan _plan;
  std::unique_ptr<ClientThreads> _clientThreads;
};

// The first line of --idle-streams and --outage: the cores and what each stream sends.
void printStreamingRunTitle();

}  // namespace LoadGen
