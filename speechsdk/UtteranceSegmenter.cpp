#include "speechsdk/UtteranceSegmenter.h"

#include <cmath>
#include <utility>

namespace SpeechEngine {

UtteranceSegmenter::UtteranceSegmenter(uint32_t sampleRate)
    : _frameSamples(sampleRate * kFrameMs / 1000),
      _zeroRunSamples(sampleRate * kZeroRunMs / 1000),
      _pauseFrames(kPauseMs / kFrameMs),
      _maxSamples(static_cast<size_t>(sampleRate) * kMaxUtteranceMs / 1000),
      _prerollSamples(sampleRate * kPrerollMs / 1000) {}

void UtteranceSegmenter::feed(const int16_t* samples, size_t count,
                              std::vector<std::vector<int16_t>>& done) {
  const double speechEnergy = kSpeechRms * kSpeechRms * static_cast<double>(_frameSamples);
  const double quietEnergy = kQuietRms * kQuietRms * static_cast<double>(_frameSamples);
  for (size_t i = 0; i < count; ++i) {
    const int16_t s = samples[i];
    if (_inSpeech) {
      _utterance.push_back(s);
      _zeroRun = (s == 0) ? _zeroRun + 1 : 0;
    } else {
      _preroll.push_back(s);
      if (_preroll.size() > _prerollSamples) _preroll.pop_front();
    }
    _frameEnergy += static_cast<double>(s) * static_cast<double>(s);
    if (++_frameFill == _frameSamples) {
      if (_inSpeech) {
        _quietFrames = (_frameEnergy < quietEnergy) ? _quietFrames + 1 : 0;
      } else if (_frameEnergy >= speechEnergy) {
        _inSpeech = true;
        _utterance.assign(_preroll.begin(), _preroll.end());
        _preroll.clear();
        _zeroRun = 0;
        _quietFrames = 0;
      }
      _frameFill = 0;
      _frameEnergy = 0.0;
    }
    if (_inSpeech && (_zeroRun >= _zeroRunSamples || _quietFrames >= _pauseFrames ||
                      _utterance.size() >= _maxSamples)) {
      endUtterance(done);
    }
  }
}

void UtteranceSegmenter::flush(std::vector<std::vector<int16_t>>& done) {
  if (_inSpeech) endUtterance(done);
  _preroll.clear();
}

void UtteranceSegmenter::reset() {
  _inSpeech = false;
  _utterance = {};
  _preroll.clear();
  _zeroRun = 0;
  _quietFrames = 0;
  _frameFill = 0;
  _frameEnergy = 0.0;
}

void UtteranceSegmenter::endUtterance(std::vector<std::vector<int16_t>>& done) {
  done.push_back(std::move(_utterance));
  _utterance = {};
  _inSpeech = false;
  _zeroRun = 0;
  _quietFrames = 0;
}

}  // namespace SpeechEngine
