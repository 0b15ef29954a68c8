/*
 * Cuts 16-bit PCM into utterances. feed() keeps samples in a preroll ring while idle and in the
 * utterance while speech runs, and adds each sample's square to the frame energy; each full frame
 * goes to endFrame(), which judges it against onset and quiet levels derived from the current
 * noise floor and then moves the floor. startUtterance() seeds the utterance from the ring, and
 * endUtterance() keeps or drops it. flush() keeps the floor; reset() also forgets it.
 */
#include "speechsdk/UtteranceSegmenter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace SpeechEngine {

namespace {

// Levels are dB of the mean square on the 16-bit scale: 20 log10 of an RMS level.
double rmsDb(double rms) { return 20.0 * std::log10(rms); }

const double kSpeechDb = rmsDb(UtteranceSegmenter::kSpeechRms);
const double kQuietDb = rmsDb(UtteranceSegmenter::kQuietRms);
const double kMinFloorDb = rmsDb(UtteranceSegmenter::kMinFloorRms);
const double kMaxFloorDb = rmsDb(UtteranceSegmenter::kMaxFloorRms);
const double kLoudDb = rmsDb(UtteranceSegmenter::kLoudRms);
// A frame of exact zeros has no logarithm; it counts as far below any floor.
constexpr double kSilentDb = -100.0;

}  // namespace

UtteranceSegmenter::UtteranceSegmenter(uint32_t sampleRate)
    : _frameSamples(sampleRate * kFrameMs / 1000),
      _zeroRunSamples(sampleRate * kZeroRunMs / 1000),
      _pauseFrames(kPauseMs / kFrameMs),
      _maxSamples(static_cast<size_t>(sampleRate) * kMaxUtteranceMs / 1000),
      _frameDbOffset(-10.0 * std::log10(static_cast<double>(_frameSamples))),
      _preroll(sampleRate * kPrerollMs / 1000),
      _floorDb(kMinFloorDb) {}

double UtteranceSegmenter::noiseFloorRms() const { return std::pow(10.0, _floorDb / 20.0); }

double UtteranceSegmenter::onsetLevel(double floorDb) const {
  // In dB of the 16-bit scale: floor 30.4 gives max(47.96, 40.4) = 47.96; floor 50 gives 60; floor
  // 60.3 is capped at the loud level of 65.3.
  return std::max(kSpeechDb, std::min(floorDb + kOnsetMarginDb, kLoudDb));
}

double UtteranceSegmenter::quietLevel(double floorDb) const {
  return std::max(kQuietDb, floorDb + kPauseMarginDb);
}

void UtteranceSegmenter::feed(const int16_t* samples, size_t count,
                              std::vector<std::vector<int16_t>>& done) {
  for (size_t i = 0; i < count; ++i) {
    const int16_t s = samples[i];
    if (_inSpeech) {
      _utterance.push_back(s);
      _zeroRun = (s == 0) ? _zeroRun + 1 : 0;
    } else if (!_preroll.empty()) {
      _preroll[_prerollNext] = s;
      _prerollNext = (_prerollNext + 1 == _preroll.size()) ? 0 : _prerollNext + 1;
      _prerollFill = std::min(_prerollFill + 1, _preroll.size());
    }
    _frameEnergy += static_cast<double>(s) * static_cast<double>(s);
    // The frame is judged before the end checks, so the frame that completes a 500-ms pause ends
    // the utterance on that same sample.
    if (++_frameFill == _frameSamples) endFrame();
    if (_inSpeech) {
      if (_zeroRun >= _zeroRunSamples || _quietFrames >= _pauseFrames) {
        endUtterance(done, false);
      } else if (_utterance.size() >= _maxSamples) {
        endUtterance(done, true);
      }
    }
  }
}

void UtteranceSegmenter::endFrame() {
  const bool silent = _frameEnergy == 0.0;
  // Adding the offset turns the energy sum into the mean square: 160 samples of 250 give 70 -
  // 22.04 = 47.96 dB.
  const double level = silent ? kSilentDb : 10.0 * std::log10(_frameEnergy) + _frameDbOffset;
  _frameFill = 0;
  _frameEnergy = 0.0;

  // Judged against the floor of the frames before this one.
  if (_inSpeech) {
    _quietFrames = (level < quietLevel(_floorDb)) ? _quietFrames + 1 : 0;
    _peakDb = std::max(_peakDb, level);
  } else if (level >= onsetLevel(_floorDb)) {
    startUtterance();
    _peakDb = level;
  }

  // Digital silence says nothing about the line's noise: the floor stays where it was.
  if (silent) return;
  // Down at once, up slowly; up at once to a level that has stayed steady.
  _floorDb = std::min(_floorDb + kFloorRiseDbPerSecond * kFrameMs / 1000.0, level);
  _recent[_recentNext] = level;
  _recentNext = (_recentNext + 1) % kSteadyFrames;
  _recentFill = std::min(_recentFill + 1, kSteadyFrames);
  if (_recentFill == kSteadyFrames) {
    const auto [low, high] = std::minmax_element(_recent.begin(), _recent.end());
    // With 50 levels whose spread is within 6 dB, the floor jumps to the lowest of them.
    if (*high - *low <= kSteadySpreadDb) _floorDb = std::max(_floorDb, *low);
  }
  _floorDb = std::clamp(_floorDb, kMinFloorDb, kMaxFloorDb);
}

void UtteranceSegmenter::startUtterance() {
  _inSpeech = true;
  _utterance.clear();
  _utterance.reserve(_prerollFill + _frameSamples);
  if (_prerollFill > 0) {
    // Oldest valid sample: with 3200 slots, fill 3200 and next 100, reading starts at 100; the
    // ring already holds the onset frame itself.
    const size_t first = (_prerollNext + _preroll.size() - _prerollFill) % _preroll.size();
    for (size_t k = 0; k < _prerollFill; ++k) {
      _utterance.push_back(_preroll[(first + k) % _preroll.size()]);
    }
  }
  _prerollFill = 0;
  _prerollNext = 0;
  _zeroRun = 0;
  _quietFrames = 0;
}

void UtteranceSegmenter::flush(std::vector<std::vector<int16_t>>& done) {
  if (_inSpeech) endUtterance(done, false);
  _prerollFill = 0;
  _prerollNext = 0;
}

void UtteranceSegmenter::reset() {
  _inSpeech = false;
  _utterance = {};
  _prerollFill = 0;
  _prerollNext = 0;
  _zeroRun = 0;
  _quietFrames = 0;
  _frameFill = 0;
  _frameEnergy = 0.0;
  _floorDb = kMinFloorDb;
  _recentNext = 0;
  _recentFill = 0;
}

void UtteranceSegmenter::endUtterance(std::vector<std::vector<int16_t>>& done, bool always) {
  // Compared with the onset at the floor as it is now, so an utterance whose floor caught up with
  // it is dropped.
  if (always || _peakDb >= onsetLevel(_floorDb)) done.push_back(std::move(_utterance));
  _utterance = {};
  _inSpeech = false;
  _zeroRun = 0;
  _quietFrames = 0;
}

}  // namespace SpeechEngine
