#pragma once

#include <cstdint>
#include <vector>

#include "speechsdk/testing/StreamServiceStub.h"

// The speech service's WebSocket protocol for continuous recognition, served to the daemon under
// load: the shared stub (SpeechEngine::Testing::StreamServiceStub) on a few threads, keeping no
// records, with the load generator's settings and outages.
namespace LoadGen {

using SpeechEngine::Testing::kMarkBytes;
using SpeechEngine::Testing::kMarkFirst;
using SpeechEngine::Testing::kMarkSecond;
using SpeechEngine::Testing::markAudio;
using SpeechEngine::Testing::RecognitionObserver;
using SpeechEngine::Testing::utteranceText;

// SpeechStreamServer: ws://127.0.0.1:<port>, any path. Phrases say utteranceText() of the marks in
// the audio; a hypothesis comes every second of speech. Threads as the stub's: start() and stop()
// from the owner's thread; setDown(), setUp(), counters() and cpuSeconds() from any thread. The
// observer must outlive stop().
class SpeechStreamServer {
 public:
  using Counters = SpeechEngine::Testing::StreamServiceStub::Counters;

  SpeechStreamServer(RecognitionObserver& observer, int threads);

  // Listens on a free loopback port; false when a socket or a thread could not be set up.
  bool start() { return _stub.start(); }
  void stop() { _stub.stop(); }
  uint16_t port() const { return _stub.port(); }

  // What a connection meets while the server is down.
  enum class OutageKind {
    // Closed as soon as it is accepted, before any answer to its upgrade.
    kCloseOnAccept,
    // The upgrade is answered with an HTTP error status (Connection: close, and Retry-After when
    // given), then the connection is closed.
    kAnswerStatus,
    // The upgrade completes (101), then the connection is closed at once, before any message: a
    // back end behind a balancer that accepts and dies.
    kCloseAfterUpgrade,
    // The upgrade completes (101), then a close frame with closeCode comes before any message.
    kCloseFrame,
    // The turn's first audio is answered with turn.start, then a close frame with closeCode: a
    // service that answers and then fails.
    kAnswerThenClose,
    // The turn's audio is answered with a hypothesis, then a close frame with closeCode: a service
    // that recognises a little and then fails.
    kHypothesisThenClose,
    // The upgrade completes and every utterance is heard, but its phrase has RecognitionStatus
    // Error: a service that answers and fails every turn.
    kPhraseError,
  };
  struct Outage {
    OutageKind kind = OutageKind::kCloseOnAccept;
    int status = 503;            // kAnswerStatus: the status code
    int retryAfterSeconds = -1;  // kAnswerStatus: Retry-After's value; none when negative
    uint16_t closeCode = 1011;   // kCloseFrame, kAnswerThenClose, kHypothesisThenClose: its code
  };

  // From setDown() to setUp(), every new connection meets `outage`; setDown() also drops every open
  // connection. Each takes effect on each I/O thread's next wake-up, which it forces.
  void setDown(const Outage& outage);
  void setUp();

  Counters counters() const { return _stub.counters(); }
  // CPU time of each I/O thread, in seconds.
  std::vector<double> cpuSeconds() const { return _stub.cpuSeconds(); }

 private:
  SpeechEngine::Testing::StreamServiceStub _stub;
};

}  // namespace LoadGen
