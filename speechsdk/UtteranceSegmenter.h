#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace SpeechEngine {

// UtteranceSegmenter: cuts a stream of 16-bit mono PCM into utterances to recognise.
//
// An utterance starts with the first 10-ms frame whose RMS level reaches kSpeechRms (with the
// 200 ms of audio before it, so that a soft onset is kept) and ends at the first of:
//  - kZeroRunMs (100 ms) of consecutive samples that are exactly zero. Real recordings never
//    hold that much digital silence, while the transcription job appends runs of exact zeros
//    after every burst: this ends the utterance at once.
//  - kPauseMs (500 ms) of consecutive frames below kQuietRms, a pause in real speech. Pauses
//    between words and hesitations inside a sentence mostly stay under 300-400 ms, so a shorter
//    pause would split sentences and hurt both recognition and translation; much longer pauses
//    delay every result that does not end in digital zeros. 500 ms is the usual end-of-turn
//    choice of telephone voice systems and keeps sentences whole.
//  - kMaxUtteranceMs (30 s) of audio: the utterance is cut there, which bounds memory and the
//    size of one request whatever the caller writes.
// Audio outside utterances (silence, zeros, noise below kSpeechRms) is not recognised.
//
// Not thread-safe: owned and used by one recogniser thread.
class UtteranceSegmenter {
 public:
  static constexpr uint32_t kFrameMs = 10;
  static constexpr uint32_t kZeroRunMs = 100;
  static constexpr uint32_t kPauseMs = 500;
  static constexpr uint32_t kMaxUtteranceMs = 30000;
  static constexpr uint32_t kPrerollMs = 200;
  // RMS levels on the 16-bit scale: about -42 dBFS to start speech, about -47 dBFS counts as
  // quiet. Telephone line noise sits well below the first; quiet speech stays above it.
  static constexpr double kSpeechRms = 250.0;
  static constexpr double kQuietRms = 150.0;

  explicit UtteranceSegmenter(uint32_t sampleRate);

  // Appends every utterance that the samples complete to `done`.
  void feed(const int16_t* samples, size_t count, std::vector<std::vector<int16_t>>& done);
  // End of the stream: an utterance in progress is complete.
  void flush(std::vector<std::vector<int16_t>>& done);
  // Forgets everything fed so far.
  void reset();

  bool inUtterance() const { return _inSpeech; }

 private:
  void endUtterance(std::vector<std::vector<int16_t>>& done);

  const size_t _frameSamples;
  const size_t _zeroRunSamples;
  const size_t _pauseFrames;
  const size_t _maxSamples;
  const size_t _prerollSamples;

  bool _inSpeech = false;
  std::vector<int16_t> _utterance;
  std::deque<int16_t> _preroll;  // the last audio while no utterance runs
  size_t _zeroRun = 0;           // trailing samples that are exactly zero
  size_t _quietFrames = 0;       // trailing frames below kQuietRms
  size_t _frameFill = 0;
  double _frameEnergy = 0.0;
};

}  // namespace SpeechEngine
