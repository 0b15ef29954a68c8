// The message transformer's throughput, and the key derivation that every encrypted secret read or
// write of the platform secret store pays once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "shared/Crypto/KeyDerivation.h"
#include "shared/Crypto/Transformer.h"

namespace {

using Crypto::Transformer;

// One fixed key for every encryptor and decryptor below, so a decryptor built with it reads what
// the matching encryptor wrote.
const unsigned char kKey[Transformer::kKeySize] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                   12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                   23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// One whole message per iteration: fresh IV, cipher, padding. Bytes counted are plaintext bytes.
void BM_TransformerEncrypt(benchmark::State& state) {
  // range(0) is the algorithm and range(1) the plaintext size, as registered by transformerSizes.
  const auto algorithm = static_cast<uint32_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  auto encryptor = Transformer::createEncryptor(algorithm, kKey, 256);
  std::vector<unsigned char> input(size, 0x5a);
  // Input and output are allocated once, before the timed loop; the output takes the encryptor's
  // requiredOutputSize, not the plaintext size.
  std::vector<unsigned char> output(encryptor->requiredOutputSize(size));
  for (auto _ : state) {
    const uint64_t n = encryptor->transform(input.data(), size, 0, output.data());
    // A zero return is taken as failure, and the run is marked as skipped with this error.
    if (n == 0) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_TransformerDecrypt(benchmark::State& state) {
  const auto algorithm = static_cast<uint32_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  auto encryptor = Transformer::createEncryptor(algorithm, kKey, 256);
  auto decryptor = Transformer::createDecryptor(algorithm, kKey, 256);
  std::vector<unsigned char> input(size, 0x5a);
  std::vector<unsigned char> message(encryptor->requiredOutputSize(size));
  // Encrypted once before the loop so that only decryption is timed; length is the ciphertext size
  // that the decryptor's buffer is sized from.
  const uint64_t length = encryptor->transform(input.data(), size, 0, message.data());
  std::vector<unsigned char> output(decryptor->requiredOutputSize(length));
  for (auto _ : state) {
    const uint64_t n = decryptor->transform(message.data(), length, 0, output.data());
    // Success means exactly the plaintext size comes back, e.g. 4096 bytes out of a message made
    // from 4096 bytes.
    if (n != size) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(output.data());
  }
  // Plaintext bytes again, so the encrypt and decrypt rates for one pair of args compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void transformerSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"alg", "bytes"});
  // Two algorithms by three sizes gives six runs for each benchmark.
  for (const int64_t algorithm : {Transformer::kAes256Cbc, Transformer::kChaCha20}) {
    for (const int64_t size : {64, 4096, 65536}) b->Args({algorithm, size});
  }
}
BENCHMARK(BM_TransformerEncrypt)->Apply(transformerSizes);
BENCHMARK(BM_TransformerDecrypt)->Apply(transformerSizes);

// 15,000 PBKDF2-HMAC-SHA1 rounds over a 16-byte key given in hex.
void BM_DeriveKeyFromHex(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char* key = nullptr;
    if (!Crypto::deriveKeyFromHex("00112233445566778899AABBCCDDEEFF", &key)) {
      state.SkipWithError("derivation failed");
    }
    benchmark::DoNotOptimize(key);
    // The caller owns the key and frees it each iteration; on failure it stays null and delete[]
    // frees nothing.
    delete[] key;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeriveKeyFromHex)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
