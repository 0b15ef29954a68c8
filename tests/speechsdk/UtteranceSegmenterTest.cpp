#include <gtest/gtest.h>

#include <cmath>

#include "SpeechTestUtil.h"
#include "speechsdk/AudioDsp.h"
#include "speechsdk/UtteranceSegmenter.h"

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
