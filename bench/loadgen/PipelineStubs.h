#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Options.h"
#include "SpeechStreamServer.h"

namespace LoadGen {

class UtteranceBook;

// The services the daemon calls, stubbed inside the generator for --pipeline and the modes built on
// it: `threads` workers on one loopback port for the REST services (recognition over REST,
// Translator, synthesis), and with `streaming` as many threads of the streaming recognition stub
// (SpeechStreamServer) on a port of its own. Every request is answered at once; what each answer
// was for goes into the UtteranceBook, by the marker "#<stream>.<utterance>#" that every utterance
// carries from the recognition answer through the translations into the synthesis request (the
// synthesised audio carries the same two numbers in its first samples).
//
// Each worker has its own listening socket on the shared port (SO_REUSEPORT), its own epoll and
// connections, and speaks keep-alive HTTP/1.1 with Content-Length bodies. start() and stop() from
// one thread; the counters and cpuSeconds() from any thread. The book must outlive the stub.
class PipelineStub {
 public:
  PipelineStub(UtteranceBook& book, int threads, bool streaming = false);
  ~PipelineStub();
  PipelineStub(const PipelineStub&) = delete;
  PipelineStub& operator=(const PipelineStub&) = delete;

  // False when a socket or a thread could not be set up.
  bool start();
  void stop();

  uint16_t port() const { return _port; }
  // The streaming stub; null without one.
  SpeechStreamServer* stream() const { return _stream.get(); }
  uint64_t badRequests() const;
  uint64_t requests() const;
  // Each stub thread's CPU time, in seconds: the stubs must not be what limits the run.
  std::vector<double> cpuSeconds() const;

 private:
  struct SynthesisReply;
  class Worker;

  const std::unique_ptr<const SynthesisReply> _synthesis;
  std::vector<std::unique_ptr<Worker>> _workers;
  std::unique_ptr<SpeechStreamServer> _stream;
  uint16_t _port = 0;
};

// The daemon's "azure" settings (each followed by a comma, for startDaemon) that point it at the
// stubs: recognition to the streaming stub (ws://) with the streaming engine, to the REST stub
// otherwise; Translator and synthesis always to the REST stub. The relay reads the same settings
// and always speaks REST.
std::string stubSettings(const PipelineStub& stub, Engine engine);

// What the streaming stub saw, when there is one: a line, and one more for protocol violations.
void reportStreamStub(const PipelineStub& stub);

// The stub threads for `threads` client threads: the stubs answer 4 requests per utterance, the
// clients read every frame of its outputs, so half as many suffice.
int stubThreads(int threads);

}  // namespace LoadGen
