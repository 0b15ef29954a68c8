#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"

// The speech service's WebSocket protocol for continuous recognition, served to the daemon under
// load: thousands of connections on a few threads of the load generator.
namespace LoadGen {

// Every 20-ms frame the load generator sends begins with four samples that name the stream and the
// utterance: kMarkFirst, kMarkSecond, the stream and the utterance (16 bits each, little-endian).
// Both marks lie outside the range of the generator's tone, so a reader of the sample stream finds
// them wherever a message boundary falls, and a phrase is matched to its utterance by the last mark
// heard before it, not by counting.
constexpr int16_t kMarkFirst = 0x5A5A;
constexpr int16_t kMarkSecond = -0x5A5B;  // 0xA5A5
constexpr size_t kMarkBytes = 8;

// Writes the mark into the first kMarkBytes of 16-bit little-endian PCM.
void markAudio(uint8_t* pcm, uint32_t stream, uint32_t utterance);

// "#<stream>.<utterance>#": the text of every phrase, carried on by the daemon into its final
// transcription, the translations and the synthesis requests.
std::string utteranceText(uint32_t stream, uint32_t utterance);

// Told of every phrase the server sends, from the server's threads (concurrently from several).
class RecognitionObserver {
 public:
  virtual ~RecognitionObserver() = default;
  // `lastAudio`: when the audio message carrying the utterance's last mark arrived; `answered`:
  // when the phrase had been queued on the connection.
  virtual void recognised(uint32_t stream, uint32_t utterance, Clock::time_point lastAudio,
                          Clock::time_point answered) = 0;
};

// SpeechStreamServer: ws://127.0.0.1:<port>, any path. Each connection completes the upgrade
// (RFC 6455), takes speech.config, then audio messages; the first audio of a turn (a new
// X-RequestId, with a WAV header) is answered with turn.start; utterances are found by the audio's
// energy in 10-ms blocks: the first loud block sends speech.startDetected, every second of speech a
// hypothesis, and 300 ms of quiet after speech speech.endDetected and the phrase (RecognitionStatus
// Success, DisplayText utteranceText()); the empty audio message ends the turn with turn.end. Pings
// are answered with pongs, close frames with a close frame.
//
// Threads: start() runs `threads` I/O threads, each with its own listening socket on the one port
// (SO_REUSEPORT), its own epoll and its own connections, all non-blocking; no thread per
// connection. start() and stop() from the owner's thread; setDown(), setUp(), counters() and
// cpuSeconds() from any thread. The observer must outlive stop().
class SpeechStreamServer {
 public:
  struct Counters {
    uint64_t accepted = 0;    // TCP connections accepted
    uint64_t upgraded = 0;    // WebSocket handshakes completed
    uint64_t refused = 0;     // connections closed while down (at once or after their upgrade)
    uint64_t dropped = 0;     // open connections closed by setDown()
    uint64_t open = 0;        // connections open now
    uint64_t phrases = 0;     // phrases sent
    uint64_t unmarked = 0;    // phrases of audio without a mark
    uint64_t violations = 0;  // client messages or frames that broke the protocol
    uint64_t pings = 0;       // pings answered
    uint64_t closes = 0;      // close frames received
    uint64_t audioBytes = 0;  // audio received, WAV headers excluded
  };

  SpeechStreamServer(RecognitionObserver& observer, int threads);
  ~SpeechStreamServer();
  SpeechStreamServer(const SpeechStreamServer&) = delete;
  SpeechStreamServer& operator=(const SpeechStreamServer&) = delete;

  // Listens on a free loopback port; false when a socket or a thread could not be set up.
  bool start();
  void stop();
  uint16_t port() const { return _port; }

  // What a connection meets while the server is down.
  enum class OutageKind {
    // Closed as soon as it is accepted, before any answer to its upgrade.
    kCloseOnAccept,
    // The upgrade is answered with an HTTP error status (Content-Length: 0, Connection: close, and
    // Retry-After when given), then the connection is closed.
    kAnswerStatus,
    // The upgrade completes (101), then the connection is closed at once, before any message: a
    // back end behind a balancer that accepts and dies.
    kCloseAfterUpgrade,
  };
  struct Outage {
    OutageKind kind = OutageKind::kCloseOnAccept;
    int status = 503;            // kAnswerStatus: the status code
    int retryAfterSeconds = -1;  // kAnswerStatus: Retry-After's value; none when negative
  };

  // From setDown() to setUp(), every new connection meets `outage`; setDown() also drops every open
  // connection. Each takes effect on each I/O thread's next wake-up, which it forces.
  void setDown(const Outage& outage);
  void setUp();

  Counters counters() const;
  // CPU time of each I/O thread, in seconds.
  std::vector<double> cpuSeconds() const;

  class Worker;

 private:
  RecognitionObserver& _observer;
  std::vector<std::unique_ptr<Worker>> _workers;
  uint16_t _port = 0;
};

}  // namespace LoadGen
