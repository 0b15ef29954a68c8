#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace SpeechEngine {

// UtteranceSegmenter: cuts a stream of 16-bit mono PCM into utterances to recognise.
//
// The audio is measured in 10-ms frames (mean square energy, in dB). Speech and pauses are judged
// against the line's own noise floor, so that a pause is a pause relative to the line:
//  - The floor follows the frame levels down at once and up slowly (kFloorRiseDbPerSecond), so
//    the dips between words hold it at the line's noise while speech runs. When the level has
//    stayed within kSteadySpreadDb for kSteadyMs, the line carries noise or a tone, not speech,
//    and the floor moves up to it at once: a line that gets noisier is followed within about
//    half a second. Speech never holds one level that long.
//  - The floor stays between kMinFloorRms and kMaxFloorRms (-60 and -30 dBFS): a steady signal
//    louder than -30 dBFS is taken for a signal (a tone, music), never for line noise, while a
//    steady tone below about -26 dBFS counts as line noise.
//  - A frame starts speech at kOnsetMarginDb above the floor, or at kLoudRms (-25 dBFS) whatever
//    the floor, and is quiet below kPauseMarginDb above it; the gap between the two keeps onset
//    and pause apart. Neither goes below the fixed levels kSpeechRms and kQuietRms, which alone
//    decide on a clean line (a floor under about -52 dBFS), as they always did.
//
// An utterance starts with the first frame that starts speech (with the 200 ms of audio before
// it, so that a soft onset is kept) and ends at the first of:
//  - kZeroRunMs (100 ms) of consecutive samples that are exactly zero. Real recordings never
//    hold that much digital silence, while the transcription job appends runs of exact zeros
//    after every burst: this ends the utterance at once.
//  - kPauseMs (500 ms) of consecutive quiet frames, a pause in real speech. Pauses between words
//    and hesitations inside a sentence mostly stay under 300-400 ms, so a shorter pause would
//    split sentences and hurt both recognition and translation; much longer pauses delay every
//    result that does not end in digital zeros. 500 ms is the usual end-of-turn choice of
//    telephone voice systems and keeps sentences whole.
//  - kMaxUtteranceMs (30 s) of audio: the utterance is cut there, which bounds memory and the
//    size of one request whatever the caller writes.
// An utterance that ends by a pause, by zeros or by flush() and in which no frame reached the
// onset level of the floor at its end held line noise only (the line got noisier and the floor
// caught up) and is dropped. One cut at 30 s is always kept. Frames of exact zeros leave the
// floor alone: digital silence says nothing about the line's noise.
// Audio outside utterances (silence, zeros, line noise) is not recognised.
//
// Cost per sample: a multiply-add and a copy; per frame a logarithm and a pass over the last
// kSteadyMs of frame levels.
//
// Not thread-safe: owned and used by one recogniser thread.
class UtteranceSegmenter {
 public:
  static constexpr uint32_t kFrameMs = 10;
  static constexpr uint32_t kZeroRunMs = 100;
  static constexpr uint32_t kPauseMs = 500;
  static constexpr uint32_t kMaxUtteranceMs = 30000;
  static constexpr uint32_t kPrerollMs = 200;
  // RMS levels on the 16-bit scale. On a clean line about -42 dBFS starts speech and below about
  // -47 dBFS is quiet; quiet speech stays above both.
  static constexpr double kSpeechRms = 250.0;
  static constexpr double kQuietRms = 150.0;
  // The noise floor stays within [kMinFloorRms, kMaxFloorRms] (-60 and -30 dBFS), and a frame at
  // kLoudRms (-25 dBFS) or above always starts speech.
  static constexpr double kMinFloorRms = 33.0;
  static constexpr double kMaxFloorRms = 1036.0;
  static constexpr double kLoudRms = 1843.0;
  static constexpr double kOnsetMarginDb = 10.0;
  static constexpr double kPauseMarginDb = 4.0;
  static constexpr double kFloorRiseDbPerSecond = 3.0;
  static constexpr uint32_t kSteadyMs = 500;
  static constexpr double kSteadySpreadDb = 6.0;

  explicit UtteranceSegmenter(uint32_t sampleRate);

  // Appends every utterance that the samples complete to `done`.
  void feed(const int16_t* samples, size_t count, std::vector<std::vector<int16_t>>& done);
  // End of the stream: an utterance in progress is complete.
  void flush(std::vector<std::vector<int16_t>>& done);
  // Forgets everything fed so far, the noise floor included.
  void reset();

  bool inUtterance() const { return _inSpeech; }
  // The current noise floor as an RMS level on the 16-bit scale.
  double noiseFloorRms() const;

 private:
  static constexpr size_t kSteadyFrames = kSteadyMs / kFrameMs;

  void endFrame();
  void startUtterance();
  // `always`: keep it even when it held noise only (the 30-s cut).
  void endUtterance(std::vector<std::vector<int16_t>>& done, bool always);
  double onsetLevel(double floorDb) const;
  double quietLevel(double floorDb) const;

  const size_t _frameSamples;
  const size_t _zeroRunSamples;
  const size_t _pauseFrames;
  const size_t _maxSamples;
  const double _frameDbOffset;  // dB of 1/_frameSamples: frame energy sum to mean square

  bool _inSpeech = false;
  std::vector<int16_t> _utterance;
  std::vector<int16_t> _preroll;  // ring of the last audio while no utterance runs
  size_t _prerollNext = 0;        // where the next sample goes
  size_t _prerollFill = 0;        // valid samples in the ring
  size_t _zeroRun = 0;            // trailing samples that are exactly zero
  size_t _quietFrames = 0;        // trailing quiet frames
  size_t _frameFill = 0;
  double _frameEnergy = 0.0;

  double _floorDb;                              // the noise floor, dB of mean square
  std::array<double, kSteadyFrames> _recent{};  // the last frame levels, a ring
  size_t _recentNext = 0;
  size_t _recentFill = 0;
  double _peakDb = 0.0;  // loudest frame of the utterance in progress
};

}  // namespace SpeechEngine
