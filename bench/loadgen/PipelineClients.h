#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"

namespace LoadGen {

class UtteranceBook;

constexpr int kBurstFrames = 100;  // 2 s of 20-ms frames
constexpr int kCycleFrames = 150;  // the burst and a 1 s pause

// When each stream sends what: bursts of `kBurstFrames` tone frames between op 6 and op 7, each
// followed by a pause, one 20-ms tick after another from `start`. With `bursts` > 0 stream k of N
// starts its first burst at tick k * kCycleFrames / N and stops after `bursts` of them; with 0 it
// goes on until stopped and starts mid-cycle (stream k at position k * kCycleFrames / N), so that
// every stream is busy from the first ticks on.
struct SendPlan {
  Clock::time_point start;
  int totalTicks = 0;  // 0: nothing is sent
  int bursts = 0;
};

// The clients of a run, split over `threads` client threads (stream k to thread k mod threads),
// each with its own epoll, its own share of the streams and its own 20-ms timer, so that at
// thousands of streams the generator is not what limits the server. Each thread sends its streams'
// frames as the plan says, every tone frame marked with its stream and utterance (markAudio), and
// reads what the daemon sends back: the times of each utterance's op 7, final transcription, first
// audio block per target and captions go into the book.
//
// Built, started and stopped from the owner's thread; sentAll(), the counters and cpuSeconds() from
// any thread. The connections stay the caller's (stop() leaves them open); the book must outlive
// the threads.
class ClientThreads {
 public:
  ClientThreads(const std::vector<int>& fds, int threads, const SendPlan& plan,
                UtteranceBook& book);
  ~ClientThreads();
  ClientThreads(const ClientThreads&) = delete;
  ClientThreads& operator=(const ClientThreads&) = delete;

  // False when an epoll, a timer or a thread could not be set up.
  bool start();
  void stop();
  // Every tick of the plan has been sent (or given up) by every thread.
  bool sentAll() const;
  // Frames not sent: the connection was gone, or the daemon had stopped reading.
  uint64_t sendFailures() const;
  // Outputs that named no utterance of the book.
  uint64_t unmatched() const;
  // Each client thread's CPU time, in seconds.
  std::vector<double> cpuSeconds() const;

 private:
  class Thread;

  std::vector<std::unique_ptr<Thread>> _threads;
};

// The op 1 payload of stream k: pipeline "s<k>" from en-US with the stream's number as a
// private-use subtag (en-US-x-s<k>, which the stubs read), into de-DE and fr-FR.
std::string pipelineDefinition(size_t k);

// Sends stream k's op 1 on fds[k], for every k; *failed counts the sends that failed.
void createPipelines(const std::vector<int>& fds, int* failed);

}  // namespace LoadGen
