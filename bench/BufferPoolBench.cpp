// Pooled buffers sit on the audio path of every client: each received and each sent message
// takes one buffer from the pool and gives it back.
#include <benchmark/benchmark.h>

#include "shared/SmartBuffer.h"

namespace {

// One acquireBuffer + releaseBuffer pair per iteration; items/s is pairs per second (per thread
// for the multi-threaded runs, which share the one pool).
void BM_AcquireRelease(benchmark::State& state) {
  for (auto _ : state) {
    SmartBuffer<unsigned char>* buffer = acquireBuffer();
    benchmark::DoNotOptimize(buffer->data);
    releaseBuffer(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireRelease)->Threads(1)->Threads(4)->UseRealTime();

// The same with a message-sized write in between, as a sender fills the buffer before it goes.
void BM_AcquireFillRelease(benchmark::State& state) {
  static const unsigned char kAudio[320] = {};  // 20 ms of 8 kHz 16-bit mono PCM
  for (auto _ : state) {
    SmartBuffer<unsigned char>* buffer = acquireBuffer();
    buffer->append(kAudio, sizeof kAudio);
    benchmark::DoNotOptimize(buffer->data);
    releaseBuffer(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireFillRelease)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
