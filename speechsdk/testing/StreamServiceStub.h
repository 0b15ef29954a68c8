#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace SpeechEngine::Testing {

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

// "#<stream>.<utterance>#": the text of every phrase of marked audio.
std::string utteranceText(uint32_t stream, uint32_t utterance);

// Told of every phrase of marked audio the stub sends but those with a status other than Success
// (which recognise nothing), from the stub's I/O threads (concurrently from several).
class RecognitionObserver {
 public:
  virtual ~RecognitionObserver() = default;
  // `lastAudio`: when the audio message carrying the utterance's last mark arrived; `answered`:
  // when the phrase had been queued on the connection.
  virtual void recognised(uint32_t stream, uint32_t utterance,
                          std::chrono::steady_clock::time_point lastAudio,
                          std::chrono::steady_clock::time_point answered) = 0;
};

// A certificate, its key and the chain sent after it, for a TLS listener. Borrowed until start()
// returns (the stub's TLS context takes its own references).
struct TlsIdentity {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509*> chain;
};

// StreamServiceStub: a loopback server of the speech service's WebSocket protocol for continuous
// recognition (ws://127.0.0.1:<port>, any path; wss with a TlsIdentity), for the tests and the load
// generator. Each connection completes the upgrade (RFC 6455) or refuses it, checks every client
// message (speech.config first; Path, X-RequestId, X-Timestamp and Content-Type on each; a WAV
// header on the first audio of a turn), answers turn.start, then per utterance (found by the
// audio's energy in 10-ms blocks) speech.startDetected, hypotheses and, once a stretch of quiet
// follows speech, speech.endDetected and the phrase; the empty audio message ends the turn with
// turn.end. Pings are answered with pongs, close frames with a close frame. Phrases carry Offset
// and Duration (100-ns ticks from the turn's first sample). A fault can be scripted for every
// connection or the next few.
//
// A phrase's text: the script's phrase(), else utteranceText() of the last mark heard (audio of
// the load generator), else "<language> utterance <n>". Utterances are numbered per language from
// 1 across all its connections, so a stream that reconnects keeps counting.
//
// Threads: start() runs `threads` I/O threads, each with its own listening socket on the one port
// (SO_REUSEPORT), its own epoll and its own connections, all non-blocking: thousands of
// connections on a few threads. start() and stop() from the owner's thread; every other method
// from any thread. The observer, called under no lock, must outlive stop() and never call stop().
// A TLS listener is on 127.0.0.1 alone, though its url() names localhost.
class StreamServiceStub {
 public:
  enum class Fault {
    None,
    Refuse,             // the handshake is answered with refuseStatus (no body) and closed
    DropMidTurn,        // the TCP connection is cut (a FIN) after the first hypothesis
    Stall,              // the handshake completes, then no message is ever answered
    Garbage,            // a text message without the blank line after its headers
    Oversized,          // a text message of 1 MiB
    DeepPhrase,         // a Success phrase whose JSON body also holds 30,000 nested arrays
    CloseBetweenTurns,  // after closeAfterPhrases phrases: turn.end, then the connection is
                        // closed as soon as the client starts its next turn (not acknowledged)
    GoSilent,           // after closeAfterPhrases phrases the stub neither reads nor writes on
                        // the connection again (no pongs either) and never closes it: a peer
                        // that vanished behind a NAT
    CloseAtOnce,        // the TCP connection is closed before the handshake is read (an outage)
    CloseAfterUpgrade,  // the upgrade is accepted (101), then the connection is closed before
                        // any message: a back end behind a balancer that accepts and dies
    CloseFrameAfterUpgrade,  // the upgrade is accepted (101), then a close frame with closeCode
                             // and closeReason comes before any message; the TCP connection is
                             // closed once the client answers it (or closes)
    AnswerThenClose,      // the turn's first audio is answered with turn.start, then a close frame
                          // with closeCode and closeReason ends the connection as above (that audio
                          // is not heard): a service that answers and then fails
    HypothesisThenClose,  // the first hypothesis is followed by a close frame with closeCode and
                          // closeReason, which ends the connection as above (nothing more is
                          // heard); an utterance that ends before its first hypothesis was due
                          // gets one then, never a phrase: an overloaded service that begins and
                          // then fails
  };

  struct Script {
    Fault fault = Fault::None;
    int refuseStatus = 401;
    std::string retryAfter;     // Refuse: the Retry-After header's value, "" for none
    uint16_t closeCode = 1011;  // CloseFrameAfterUpgrade, AnswerThenClose, HypothesisThenClose
    std::string closeReason;    // the same; at most 123 bytes are sent
    // Those faults: once the client answers the close frame, the TCP connection is reset instead
    // of closed with a FIN (over TLS neither way sends a close_notify).
    bool resetAfterClose = false;
    // Garbage, Oversized, DeepPhrase and a status other than Success apply to the phrases after
    // each connection's first goodPhrases, which are the service's as usual.
    size_t goodPhrases = 0;
    size_t closeAfterPhrases = 1;
    // Phrases say Offset 0 and only the speech's Duration, as a service might that counts
    // from something else than the turn's first sample.
    bool zeroOffsets = false;
    // How many connections accepted under this script get the fault; 0: every one.
    size_t faultyConnections = 0;
    // One hypothesis per hypothesisEvery of speech, at most hypothesesPerUtterance.
    size_t hypothesesPerUtterance = 2;
    std::chrono::milliseconds hypothesisEvery{100};
    std::chrono::milliseconds quietToEnd{300};
    std::string status = "Success";  // RecognitionStatus of every phrase (see goodPhrases)
    // The phrase of utterance n (from 1) of a language; see the class comment when empty.
    std::function<std::string(const std::string& language, size_t n)> phrase;
    std::string expectedKey;  // "" accepts any key (and none)
  };

  struct ConnectionRecord {
    std::string language;  // from the query
    std::string target;
    bool keyMatched = false;
    std::string connectionId;
    std::vector<std::string> paths;  // of the client's messages, in order
    bool ended = false;              // the connection is over (closed by either side)
    std::string audio;               // PCM received on this connection (WAV headers removed)
    bool faulty = false;             // the script's fault applied to it
  };

  struct Counters {
    uint64_t accepted = 0;    // TCP connections accepted
    uint64_t upgraded = 0;    // WebSocket handshakes completed
    uint64_t refused = 0;     // connections ended by an outage-like fault (CloseAtOnce,
                              // Refuse, the close-after-upgrade kinds, AnswerThenClose,
                              // HypothesisThenClose)
    uint64_t dropped = 0;     // open connections cut by cutOpenConnections() or setScriptAndCut()
    uint64_t open = 0;        // connections open now
    uint64_t phrases = 0;     // phrases sent
    uint64_t unmarked = 0;    // phrases of audio without a mark
    uint64_t violations = 0;  // client messages or frames that broke the protocol
    uint64_t pings = 0;       // pings answered
    uint64_t closes = 0;      // close frames received
    uint64_t audioBytes = 0;  // audio received, WAV headers excluded
    uint64_t tlsHandshakes = 0;  // TLS handshakes begun by a client (its first bytes arrived)
  };

  struct Options {
    int threads = 1;
    // Per-connection records, the audio per language and the violations' texts: for tests. A load
    // run keeps only the counters.
    bool keepRecords = true;
    RecognitionObserver* observer = nullptr;
    std::optional<TlsIdentity> tls;  // a wss listener presenting this identity
  };

  StreamServiceStub();
  explicit StreamServiceStub(Script script);
  StreamServiceStub(Script script, Options options);
  ~StreamServiceStub();
  StreamServiceStub(const StreamServiceStub&) = delete;
  StreamServiceStub& operator=(const StreamServiceStub&) = delete;

  // Listens on a free loopback port; false when a socket, the TLS context or a thread could not
  // be set up.
  bool start();
  // Ends every connection and joins the I/O threads.
  void stop();

  uint16_t port() const;
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" for a TLS listener.
  std::string url() const;

  // For connections accepted from now on.
  void setScript(Script script);
  // Sets the script and cuts every connection accepted under an earlier one: a service that goes
  // down (or comes back) at once.
  void setScriptAndCut(Script script);
  // Cuts every open connection (TCP shutdown, no close frame), as a service restart would. Takes
  // effect on each I/O thread's next wake-up, which it forces.
  void cutOpenConnections();

  // Records (with Options::keepRecords).
  std::vector<ConnectionRecord> connections() const;
  size_t connectionCount() const;  // TCP connections accepted
  size_t endedConnections() const;
  // The PCM the stub received for a language (WAV headers removed), across its connections.
  std::string audio(const std::string& language) const;
  // Every fault found in the client's messages (the first 100); empty when the client kept the
  // protocol.
  std::vector<std::string> violations() const;

  // The text a phrase of utterance n of language gets under the current script (unmarked audio).
  std::string phraseText(const std::string& language, size_t n) const;

  Counters counters() const;
  uint64_t tlsHandshakes() const;
  // CPU time of each I/O thread, in seconds.
  std::vector<double> cpuSeconds() const;

  class Worker;
  struct Shared;

 private:
  std::unique_ptr<Shared> _shared;
  std::vector<std::unique_ptr<Worker>> _workers;
};

}  // namespace SpeechEngine::Testing
