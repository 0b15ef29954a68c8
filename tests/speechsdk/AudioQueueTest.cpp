// When the queue between a push stream and its recogniser wakes the reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "speechsdk/AudioQueue.h"

namespace {

using SpeechEngine::AudioQueue;

constexpr size_t kFrameBytes = 320;  // 20 ms of 8 kHz 16-bit mono, as a connection writes it
constexpr size_t kBlockBytes = 160;  // one 10-ms block of the silence that ends a burst
constexpr AudioQueue::Batch kBatch{1600, 800};  // 100 ms, 100 ms of zero samples

// A reader that takes everything whenever it is woken (on the writer's thread, for determinism).
struct EagerReader {
  explicit EagerReader(AudioQueue& queue) : queue(queue) {}
  void wake() {
    ++wakes;
    taken.clear();
    closed = queue.take(taken);
    total += taken.size();
  }
  // What a reader would still find if it looked now (and so what waits for the next wake-up).
  size_t stranded() {
    std::vector<uint8_t> rest;
    queue.take(rest);
    return rest.size();
  }
  AudioQueue& queue;
  int wakes = 0;
  size_t total = 0;
  bool closed = false;
  std::vector<uint8_t> taken;
};

void writeSpeech(AudioQueue& queue, int frames) {
  std::vector<uint8_t> frame(kFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(0x40 + i % 7);
  for (int i = 0; i < frames; ++i) queue.write(frame.data(), frame.size());
}

void writeSilence(AudioQueue& queue, int blocks) {
  const std::vector<uint8_t> block(kBlockBytes, 0);
  for (int i = 0; i < blocks; ++i) queue.write(block.data(), block.size());
}

TEST(AudioQueueTest, AnUnbatchedReaderHearsEveryWriteAndTheClose) {
  AudioQueue queue(1 << 20);
  int calls = 0;
  ASSERT_TRUE(queue.attach([&] { ++calls; }));
  writeSpeech(queue, 7);
  writeSilence(queue, 3);
  queue.close();
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(queue.wakeups(), 11u);
  EXPECT_FALSE(queue.attach([] {}, kBatch));  // one reader per queue
}

// A batched reader is woken once per 100 ms of audio, and not again until it has taken.
TEST(AudioQueueTest, ABatchedReaderIsWokenOncePerBatch) {
  AudioQueue queue(1 << 20);
  EagerReader reader(queue);
  ASSERT_TRUE(queue.attach([&] { reader.wake(); }, kBatch));
  writeSpeech(queue, 50);  // one second in 50 writes
  EXPECT_EQ(reader.wakes, 10);
  EXPECT_EQ(reader.total, 50 * kFrameBytes);

  // A reader that does not take hears nothing more until it does.
  AudioQueue lazy(1 << 20);
  int calls = 0;
  ASSERT_TRUE(lazy.attach([&] { ++calls; }, kBatch));
  writeSpeech(lazy, 50);
  EXPECT_EQ(calls, 1);
  std::vector<uint8_t> out;
  EXPECT_FALSE(lazy.take(out));
  EXPECT_EQ(out.size(), 50 * kFrameBytes);
  writeSpeech(lazy, 5);
  EXPECT_EQ(calls, 2);
}

// A burst ends with digital silence (the transcription job appends 10-ms blocks of zeros); once
// 100 ms of zero samples stand at the end of the stream the recogniser can cut the utterance, so
// the reader is woken then, whatever has gathered: nothing of the burst waits for more audio.
// Shorter runs, which cut nothing, wait for the batch.
TEST(AudioQueueTest, TheEndOfABurstWakesTheReaderWhateverHasGathered) {
  struct Case {
    const char* name;
    bool oddStart;  // one byte before the audio: every later sample straddles two writes
    int frames;
    int blocks;
    bool allTaken;  // after the last block nothing waits
  };
  const Case cases[] = {
      {"the job's default: 50 blocks", false, 12, 50, true},
      {"exactly the cutting run: 10 blocks", false, 12, 10, true},
      {"a run too short to cut: 9 blocks", false, 12, 9, false},
      {"a burst shorter than a batch", false, 2, 10, true},
      {"stream off by a byte: 10 blocks are 799 zero samples", true, 12, 10, false},
      {"stream off by a byte: 11 blocks", true, 12, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioQueue queue(1 << 20);
    EagerReader reader(queue);
    ASSERT_TRUE(queue.attach([&] { reader.wake(); }, kBatch));
    if (c.oddStart) {
      const uint8_t one = 1;
      queue.write(&one, 1);
    }
    writeSpeech(queue, c.frames);
    writeSilence(queue, c.blocks);
    const size_t written = (c.oddStart ? 1 : 0) + c.frames * kFrameBytes + c.blocks * kBlockBytes;
    const size_t stranded = reader.stranded();
    EXPECT_EQ(stranded == 0, c.allTaken) << stranded << " bytes wait";
    EXPECT_EQ(reader.total + stranded, written);
    // One wake-up per batch and one for the end of the burst, not one per write.
    EXPECT_LE(reader.wakes, static_cast<int>(written / kBatch.bytes) + 1);
  }
}

// A zero sample is two zero bytes of one sample: a last speech sample whose high byte is zero
// does not count towards the run, nor does half a sample.
TEST(AudioQueueTest, ZeroRunsCountWholeSamples) {
  AudioQueue queue(1 << 20);
  int calls = 0;
  ASSERT_TRUE(queue.attach([&] { ++calls; }, AudioQueue::Batch{1 << 20, 800}));
  const uint8_t sample[2] = {0x05, 0x00};  // 5, little-endian
  queue.write(sample, sizeof sample);
  std::vector<uint8_t> almost(2 * 799, 0);
  queue.write(almost.data(), almost.size());
  EXPECT_EQ(calls, 0);
  queue.write(sample + 1, 1);  // half a sample more: still 799 whole ones
  EXPECT_EQ(calls, 0);
  queue.write(sample + 1, 1);
  EXPECT_EQ(calls, 1);
}

TEST(AudioQueueTest, ClearStartsTheStreamAgainAndCloseWakesTheReader) {
  AudioQueue queue(1 << 20);
  int calls = 0;
  ASSERT_TRUE(queue.attach([&] { ++calls; }, AudioQueue::Batch{1 << 20, 800}));
  writeSilence(queue, 9);
  queue.clear();  // the run counts from here: 9 + 9 blocks are not a run of 10
  writeSilence(queue, 9);
  EXPECT_EQ(calls, 0);
  writeSilence(queue, 1);
  EXPECT_EQ(calls, 1);
  // Woken and not taken: nothing more, until clear() or take() re-arms the wake-up.
  writeSilence(queue, 20);
  EXPECT_EQ(calls, 1);
  queue.clear();
  writeSilence(queue, 10);
  EXPECT_EQ(calls, 2);
  std::vector<uint8_t> out;
  EXPECT_FALSE(queue.take(out));
  EXPECT_EQ(out.size(), 10 * kBlockBytes);

  writeSpeech(queue, 1);  // far below a batch: the close wakes the reader for it
  EXPECT_EQ(calls, 2);
  queue.close();
  EXPECT_EQ(calls, 3);
  out.clear();
  EXPECT_TRUE(queue.take(out));
  EXPECT_EQ(out.size(), kFrameBytes);
  queue.close();
  EXPECT_EQ(calls, 3);
}

}  // namespace
