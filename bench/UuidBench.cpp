// Every recognised utterance gets a new identifier.
#include <benchmark/benchmark.h>

#include <string>

#include "shared/UtilsEncoding.h"

namespace {

// The normal path: the kernel's identifier, read from /proc.
void BM_GenerateUuid(benchmark::State& state) {
  for (auto _ : state) {
    std::string id = Utils::generateUuid();
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateUuid)->Threads(1)->Threads(4)->UseRealTime();

// The fallback when the kernel file cannot be read: 16 bytes from the crypto module's generator.
void BM_GenerateUuidRandomFallback(benchmark::State& state) {
  for (auto _ : state) {
    std::string id = Utils::internal::generateUuidFrom("/nonexistent/kernel/uuid");
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateUuidRandomFallback)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
