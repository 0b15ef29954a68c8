#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "SpeechTestUtil.h"
#include "speechsdk/AudioDsp.h"
#include "speechsdk/UtteranceSegmenter.h"
#include "support/SynthesizedSpeech.h"

namespace {

using SpeechEngine::UtteranceSegmenter;
using namespace SpeechTest;

struct Cut {
  std::vector<size_t> lengths;  // samples of each finished utterance
  std::vector<size_t> endsAt;   // how many samples had been fed when each finished
  bool pending = false;
};

// Feeds the audio 80 samples at a time and notes where each utterance ended.
Cut segment(const std::vector<int16_t>& pcm, bool flush = false) {
  UtteranceSegmenter segmenter(8000);
  Cut cut;
  std::vector<std::vector<int16_t>> done;
  for (size_t at = 0; at < pcm.size(); at += 80) {
    const size_t n = std::min<size_t>(80, pcm.size() - at);
    segmenter.feed(pcm.data() + at, n, done);
    while (cut.lengths.size() < done.size()) {
      cut.lengths.push_back(done[cut.lengths.size()].size());
      cut.endsAt.push_back(at + n);
    }
  }
  cut.pending = segmenter.inUtterance();
  if (flush) {
    segmenter.flush(done);
    while (cut.lengths.size() < done.size()) cut.lengths.push_back(done[cut.lengths.size()].size());
  }
  return cut;
}

TEST(UtteranceSegmenterTest, WhereUtterancesEnd) {
  struct Case {
    const char* name;
    std::vector<int16_t> audio;
    size_t utterances;
    size_t firstEndsAt;  // samples fed when the first utterance ended (0: not checked)
  };
  const Case cases[] = {
      // 1 s of speech then exact zeros: the utterance ends after 100 ms of zeros (800 samples).
      {"100 ms of zeros ends at once", concat({tone(1000), zeros(300)}), 1, 8000 + 800},
      {"99 ms of zeros does not", concat({tone(1000), zeros(99), tone(200)}), 0, 0},
      // Low-energy audio that is never exactly zero ends it only after the pause.
      {"500 ms of quiet ends it", concat({tone(1000), quiet(600)}), 1, 8000 + 4000},
      {"400 ms of quiet does not", concat({tone(1000), quiet(400), tone(300)}), 0, 0},
      {"two bursts give two utterances", concat({tone(500), zeros(500), tone(700), zeros(500)}), 2,
       4000 + 800},
      {"silence and noise alone are no utterance", concat({zeros(1000), quiet(2000)}), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cut cut = segment(c.audio);
    ASSERT_EQ(cut.lengths.size(), c.utterances);
    if (c.firstEndsAt != 0) {
      EXPECT_EQ(cut.endsAt[0], c.firstEndsAt);
    }
  }
}

TEST(UtteranceSegmenterTest, KeepsTheAudioBeforeTheOnset) {
  // 300 ms of quiet, then speech: the utterance holds the 200 ms that end with the first loud
  // frame, the rest of the speech and the 100 ms of zeros that ended it.
  const Cut cut = segment(concat({quiet(300), tone(500), zeros(200)}));
  ASSERT_EQ(cut.lengths.size(), 1u);
  EXPECT_EQ(cut.lengths[0], 1600u + (4000u - 80u) + 800u);
}

TEST(UtteranceSegmenterTest, CutsContinuousSpeechAtThirtySeconds) {
  const Cut cut = segment(tone(65000));
  ASSERT_EQ(cut.lengths.size(), 2u);
  for (size_t length : cut.lengths) EXPECT_EQ(length, 30u * 8000u);
  EXPECT_TRUE(cut.pending);  // the last 5 s wait for their end
}

TEST(UtteranceSegmenterTest, FlushCompletesPendingSpeech) {
  const Cut cut = segment(concat({tone(700)}), /*flush=*/true);
  ASSERT_EQ(cut.lengths.size(), 1u);
  EXPECT_EQ(cut.lengths[0], 5600u);
}

// A line built from stretches of speech-like audio and pauses, with white noise whose level can
// change along the way. The speech is syllables: 150 ms of a 300-Hz tone (amplitude 6000, about
// -21 dBFS) with 60 ms of nothing between them; it starts and ends with a syllable. Every stretch
// is a whole number of 10-ms frames, so a pause ends an utterance exactly 500 ms after the last
// syllable.
class Line {
 public:
  struct Span {
    size_t begin = 0;
    size_t end = 0;
  };

  Line& noise(double dbfs) {  // from here on; minus infinity: none
    _noiseRms = std::isinf(dbfs) ? 0.0 : 32768.0 * std::pow(10.0, dbfs / 20.0);
    return *this;
  }
  Line& pause(int ms) { return add(std::vector<double>(static_cast<size_t>(ms) * 8, 0.0)); }
  Line& zeros(int ms) {
    const size_t from = _clean.size();
    pause(ms);
    _zeroSpans.push_back({from, _clean.size()});
    return *this;
  }
  Line& speech(int syllables, double amplitude = 6000.0) {
    Span span{_clean.size(), 0};
    for (int i = 0; i < syllables; ++i) {
      if (i > 0) pause(60);
      std::vector<double> syllable(1200);
      for (size_t k = 0; k < syllable.size(); ++k) {
        syllable[k] = amplitude * std::sin(2 * std::numbers::pi * 300.0 * k / 8000.0);
      }
      add(syllable);
    }
    span.end = _clean.size();
    spans.push_back(span);
    return *this;
  }

  std::vector<int16_t> pcm(uint64_t seed = 21) const {
    const std::vector<double> unit = TestSupport::whiteNoise(_clean.size(), 0.0, seed);
    std::vector<int16_t> out(_clean.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const double v = _clean[i] + unit[i] / 32768.0 * _rms[i];
      out[i] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    }
    for (const Span& z : _zeroSpans) std::fill(out.begin() + z.begin, out.begin() + z.end, 0);
    return out;
  }

  std::vector<Span> spans;  // of each speech() in order

 private:
  Line& add(const std::vector<double>& part) {
    _clean.insert(_clean.end(), part.begin(), part.end());
    _rms.insert(_rms.end(), part.size(), _noiseRms);
    return *this;
  }

  double _noiseRms = 0.0;
  std::vector<double> _clean;
  std::vector<double> _rms;
  std::vector<Span> _zeroSpans;
};

struct Placed {
  size_t begin = 0;  // first sample of the utterance in the stream
  size_t end = 0;    // one past its last
};

// Feeds 10 ms at a time: pauses end utterances at frame ends, so `end` is exact for them.
std::vector<Placed> place(const std::vector<int16_t>& pcm, UtteranceSegmenter& segmenter) {
  std::vector<std::vector<int16_t>> done;
  std::vector<Placed> out;
  for (size_t at = 0; at < pcm.size(); at += 80) {
    const size_t n = std::min<size_t>(80, pcm.size() - at);
    segmenter.feed(pcm.data() + at, n, done);
    while (out.size() < done.size()) {
      out.push_back({at + n - done[out.size()].size(), at + n});
    }
  }
  return out;
}

std::vector<Placed> place(const std::vector<int16_t>& pcm) {
  UtteranceSegmenter segmenter(8000);
  return place(pcm, segmenter);
}

constexpr size_t kPause = 4000;  // 500 ms

// On noisy lines as on a quiet one, a 400-ms gap stays inside the utterance, and the utterance
// ends exactly 500 ms after the speech (without any noise, the zero rule cuts after 100 ms); the
// line noise before the speech gives no utterance of its own. A fixed threshold never sees the
// pause once the noise is above it.
TEST(UtteranceSegmenterTest, PausesAreJudgedAgainstTheLineNoise) {
  for (double noise : {-std::numeric_limits<double>::infinity(), -60.0, -45.0, -36.0, -30.0}) {
    SCOPED_TRACE(testing::Message() << "noise " << noise << " dBFS");
    Line line;
    line.noise(noise).pause(2000).speech(14).pause(400).speech(5).pause(2000);
    const std::vector<int16_t> pcm = line.pcm();
    const std::vector<Placed> cuts = place(pcm);
    if (std::isinf(noise)) {
      // Without noise the gaps are exact zeros: the zero rule ends each part after 100 ms.
      ASSERT_EQ(cuts.size(), 2u);
      EXPECT_EQ(cuts[0].end, line.spans[0].end + 800);
      EXPECT_EQ(cuts[1].end, line.spans[1].end + 800);
      continue;
    }
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_LE(cuts[0].begin, line.spans[0].begin);
    EXPECT_EQ(cuts[0].end, line.spans[1].end + kPause);
  }
}

// The floor follows the line when its noise rises or falls. A rise in a pause yields no utterance
// (the noise alone is dropped once the floor has caught up); a rise during speech delays the end
// of that utterance by the time the floor needs to see the new noise as steady; a fall is
// followed at once.
TEST(UtteranceSegmenterTest, FollowsNoiseThatRisesOrFalls) {
  constexpr size_t kSteady = UtteranceSegmenter::kSteadyMs * 8;
  {
    SCOPED_TRACE("rise in a pause");
    Line line;
    line.noise(-60).pause(1000).speech(10).pause(1000).noise(-33).pause(3000).speech(10).pause(
        2000);
    const std::vector<Placed> cuts = place(line.pcm());
    ASSERT_EQ(cuts.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_LE(cuts[i].begin, line.spans[i].begin);
      EXPECT_EQ(cuts[i].end, line.spans[i].end + kPause);
    }
  }
  {
    SCOPED_TRACE("rise during speech");
    Line line;
    line.noise(-60).pause(1000).speech(6).noise(-33).pause(60).speech(6).pause(3000);
    const std::vector<Placed> cuts = place(line.pcm());
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_LE(cuts[0].begin, line.spans[0].begin);
    EXPECT_GE(cuts[0].end, line.spans[1].end + kPause);
    EXPECT_LE(cuts[0].end, line.spans[1].end + kSteady + kPause + 80);
  }
  {
    SCOPED_TRACE("fall");
    Line line;
    line.noise(-30)
        .pause(2000)
        .speech(10)
        .pause(1000)
        .noise(-60)
        .pause(1000)
        .speech(10, 1500.0)
        .pause(1000);
    const std::vector<Placed> cuts = place(line.pcm());
    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_EQ(cuts[0].end, line.spans[0].end + kPause);
    EXPECT_EQ(cuts[1].end, line.spans[1].end + kPause);
  }
}

// A line that carries noise only never holds an utterance open and sends none, up to the highest
// floor the segmenter accepts (-30 dBFS). Steady noise louder than that is taken for a signal, and
// the 30-s cap still bounds every utterance.
TEST(UtteranceSegmenterTest, ALineOfNoiseOnly) {
  for (double noise : {-50.0, -45.0, -36.0, -31.0}) {
    SCOPED_TRACE(testing::Message() << "noise " << noise << " dBFS");
    Line line;
    line.noise(noise).pause(60000);
    UtteranceSegmenter segmenter(8000);
    EXPECT_TRUE(place(line.pcm(), segmenter).empty());
    EXPECT_FALSE(segmenter.inUtterance());
    const double rms = 32768.0 * std::pow(10.0, noise / 20.0);
    EXPECT_GT(segmenter.noiseFloorRms(), rms / 2);  // measured just below the noise's RMS
    EXPECT_LT(segmenter.noiseFloorRms(), rms);
    std::vector<std::vector<int16_t>> done;
    segmenter.flush(done);
    EXPECT_TRUE(done.empty());
  }
  {
    SCOPED_TRACE("noise at -20 dBFS");
    Line line;
    line.noise(-20).pause(65000);
    UtteranceSegmenter segmenter(8000);
    const std::vector<Placed> cuts = place(line.pcm(), segmenter);
    ASSERT_EQ(cuts.size(), 2u);
    for (const Placed& cut : cuts) EXPECT_EQ(cut.end - cut.begin, 30u * 8000u);
    EXPECT_NEAR(segmenter.noiseFloorRms(), UtteranceSegmenter::kMaxFloorRms, 1.0);
  }
}

// Digital silence is no line noise: it leaves the floor where it was, and the zero rule still
// ends an utterance after 100 ms on a noisy line. When the line comes back clean, quiet speech
// that the noisy floor would have hidden is heard again.
TEST(UtteranceSegmenterTest, DigitalSilence) {
  {
    SCOPED_TRACE("silence alone");
    UtteranceSegmenter segmenter(8000);
    EXPECT_TRUE(place(zeros(10000), segmenter).empty());
    EXPECT_NEAR(segmenter.noiseFloorRms(), UtteranceSegmenter::kMinFloorRms, 0.5);
  }
  {
    SCOPED_TRACE("silence after noise");
    Line noisy;
    noisy.noise(-36).pause(3000);
    UtteranceSegmenter segmenter(8000);
    EXPECT_TRUE(place(noisy.pcm(), segmenter).empty());
    const double floor = segmenter.noiseFloorRms();
    EXPECT_TRUE(place(zeros(3000), segmenter).empty());
    EXPECT_EQ(segmenter.noiseFloorRms(), floor);
    // The line comes back clean: 300 ms of it, then speech at about -36 dBFS, below the onset
    // level that the noisy floor asked for.
    Line clean;
    clean.noise(-60).pause(300).speech(8, 700.0).pause(1000);
    const std::vector<Placed> cuts = place(clean.pcm(), segmenter);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].end, clean.spans[0].end + kPause);
  }
  {
    SCOPED_TRACE("zeros end speech on a noisy line");
    Line line;
    line.noise(-30).pause(2000).speech(10).zeros(300);
    const std::vector<Placed> cuts = place(line.pcm());
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].end, line.spans[0].end + 800);
  }
}

// The interpolated samples of tones below 4 kHz match the tone at 16 kHz, away from the edges.
TEST(AudioDspTest, UpsamplingInterpolatesBandLimitedAudio) {
  for (double hz : {300.0, 1000.0, 3000.0}) {
    SCOPED_TRACE(hz);
    const std::vector<int16_t> in = tone(200, 10000.0, hz, 8000);
    const std::vector<int16_t> out = SpeechEngine::upsampleByTwo(in.data(), in.size());
    ASSERT_EQ(out.size(), in.size() * 2);
    const std::vector<int16_t> ideal = tone(200, 10000.0, hz, 16000);
    double worst = 0.0;
    for (size_t i = 100; i + 100 < out.size(); ++i) {
      worst = std::max(worst, std::abs(static_cast<double>(out[i]) - ideal[i]));
    }
    EXPECT_LT(worst, 10000.0 * (hz > 2000 ? 0.02 : 0.005));
  }
}

TEST(AudioDspTest, WavHeaderDescribesTheData) {
  std::string wav;
  SpeechEngine::appendWavHeader(wav, 16000, 6);
  const int16_t samples[] = {1, -2, 300};
  SpeechEngine::appendPcm(wav, samples, 3);
  ASSERT_EQ(wav.size(), 50u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(static_cast<unsigned char>(wav[24]) | static_cast<unsigned char>(wav[25]) << 8,
            16000 & 0xffff);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(static_cast<unsigned char>(wav[46]), 0xfe);  // -2, little-endian
  EXPECT_EQ(static_cast<unsigned char>(wav[47]), 0xff);
}

}  // namespace
