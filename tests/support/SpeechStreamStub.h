#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// SpeechStreamStub: a loopback server of the speech service's WebSocket protocol for continuous
// recognition (ws://127.0.0.1:<port>, any path). Each connection completes the handshake (or
// refuses it), checks every client message (speech.config first; Path, X-RequestId,
// X-Timestamp and Content-Type on each; a WAV header on the first audio of a turn), answers
// turn.start, then per utterance speech.startDetected, scripted hypotheses and a phrase once a
// scripted stretch of low-energy audio follows speech, and turn.end after the empty audio
// message. A fault can be scripted per stub, for every connection or the next few. Phrases carry
// Offset and Duration (100-ns ticks from the turn's first sample) that say where the speech was.
//
// Utterances are numbered per language from 1 across all its connections, so a stream that
// reconnects keeps counting. Threads: one accept thread and one thread per connection; every
// method may be called from any thread. The destructor ends every connection and joins.
class SpeechStreamStub {
 public:
  enum class Fault {
    None,
    Refuse,             // the handshake is answered with refuseStatus
    DropMidTurn,        // the TCP connection is cut after the first hypothesis
    Stall,              // the handshake completes, then nothing is ever answered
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
  };

  struct Script {
    Fault fault = Fault::None;
    int refuseStatus = 401;
    std::string retryAfter;  // Refuse: the Retry-After header's value, "" for none
    size_t closeAfterPhrases = 1;
    // Phrases say Offset 0 and only the speech's Duration, as a service might that counts
    // from something else than the turn's first sample.
    bool zeroOffsets = false;
    // How many connections accepted under this script get the fault; 0: every one.
    size_t faultyConnections = 0;
    size_t hypothesesPerUtterance = 2;  // one per 100 ms of speech, at most this many
    std::chrono::milliseconds quietToEnd{300};
    std::string status = "Success";  // RecognitionStatus of every phrase
    // The phrase of utterance n (from 1) of a language; default "<language> utterance <n>".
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

  SpeechStreamStub();
  explicit SpeechStreamStub(Script script);
  ~SpeechStreamStub();
  SpeechStreamStub(const SpeechStreamStub&) = delete;
  SpeechStreamStub& operator=(const SpeechStreamStub&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  void setScript(Script script);

  std::vector<ConnectionRecord> connections() const;
  size_t connectionCount() const;
  size_t endedConnections() const;
  // The PCM the stub received for a language (WAV headers removed), across its connections.
  std::string audio(const std::string& language) const;
  // Every fault found in the client's messages; empty when the client kept the protocol.
  std::vector<std::string> violations() const;

  // The text a phrase of utterance n of language gets under the current script.
  std::string phraseText(const std::string& language, size_t n) const;

  // Cuts every open connection (TCP shutdown, no close frame), as a service restart would.
  void cutOpenConnections();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace TestSupport
