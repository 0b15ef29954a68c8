#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "Clock.h"
#include "SpeechStreamServer.h"

namespace LoadGen {

// Every pipeline the generator creates translates into two targets (de-DE, fr-FR).
constexpr int kTargets = 2;
// The first sample of the synthesis stub's audio; the stream and the utterance follow it.
constexpr uint16_t kAudioMagic = 0x5A5A;

// What became of one utterance; an unset time point: it never happened.
struct Utterance {
  Clock::time_point op7Sent;
  Clock::time_point recognitionArrived;
  Clock::time_point recognitionAnswered;
  Clock::time_point finalReceived;
  Clock::time_point synthesisAnswered[kTargets];
  Clock::time_point firstAudioReceived[kTargets];
  bool caption[kTargets] = {false, false};
};

// What the stubs and the clients learn about each utterance: one record per stream and utterance,
// made before the run. Each field is written by the client thread that owns the stream or by the
// stub thread that answers that utterance (with the streaming stub, a stream that reconnects may
// move to another stub thread, and the last writer wins), so the records are plain atomics, no
// lock; the main thread reads them while the run goes on (to see whether everything came back) and
// after it. Updates for a stream or an utterance outside the table are dropped.
class UtteranceBook : public RecognitionObserver {
 public:
  UtteranceBook(size_t streams, size_t utterancesPerStream);

  struct Record {
    std::atomic<int64_t> op7Sent{0};
    std::atomic<int64_t> recognitionArrived{0};
    std::atomic<int64_t> recognitionAnswered{0};
    std::atomic<int64_t> finalReceived{0};
    std::atomic<int64_t> synthesisAnswered[kTargets]{};
    std::atomic<int64_t> firstAudioReceived[kTargets]{};
    std::atomic<bool> caption[kTargets]{};
  };

  static int64_t stamp(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  // The record of the utterance; null outside the table.
  Record* find(uint32_t stream, uint32_t utterance);

  // A phrase of the streaming stub: the last audio of the utterance arrived, the answer went out.
  void recognised(uint32_t stream, uint32_t utterance, Clock::time_point lastAudio,
                  Clock::time_point answered) override;

  // The stream's next utterance number: the count of its recognition requests so far. False for a
  // stream outside the table.
  bool nextRecognition(uint32_t stream, uint32_t* utterance);

  Utterance read(uint32_t stream, uint32_t utterance);

  size_t streams() const { return _streams; }
  size_t utterancesPerStream() const { return _perStream; }

 private:
  const size_t _streams;
  const size_t _perStream;
  std::unique_ptr<Record[]> _records;
  std::unique_ptr<std::atomic<uint32_t>[]> _recognitions;
};

// Reads "#<stream>.<utterance>#" (utteranceText()) from the text.
bool readMarker(std::string_view text, uint32_t* stream, uint32_t* utterance);

// The utterance came back whole: its final transcription, and per target audio and a caption.
bool isWhole(const Utterance& u);

}  // namespace LoadGen
