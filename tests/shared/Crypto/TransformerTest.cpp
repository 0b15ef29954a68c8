#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "OpenSslCli.h"
#include "shared/Crypto/Transformer.h"
#include "shared/ILogger.h"
#include "support/CapturingLogger.h"

namespace {

using Crypto::Transformer;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAlgorithms[] = {Transformer::kAes256Cbc, Transformer::kChaCha20};

Bytes sequence(size_t length, uint8_t start = 0) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(start + i * 7);
  return bytes;
}

// Runs one message through the transformer; an empty result with ok false means refusal.
struct Result {
  bool ok;
  Bytes bytes;
};

Result run(Transformer& t, const Bytes& input, uint64_t prefix = 0) {
  Bytes out(t.requiredOutputSize(input.size()) + 1);
  const uint64_t n = t.transform(input.data(), input.size(), prefix, out.data());
  // A refusal is 0; so is a ChaCha20 message that decrypts to nothing at all.
  out.resize(n);
  return {n != 0, out};
}

class TransformerTest : public ::testing::Test {
 protected:
  static const char* cliCipher(uint32_t algorithm) {
    return algorithm == Transformer::kAes256Cbc ? "-aes-256-cbc" : "-chacha20";
  }

  // The command-line tool's cipher over `input` with the given IV; `decrypt` chooses -d.
  Bytes cli(uint32_t algorithm, bool decrypt, const uint8_t* iv, const uint8_t* input,
            size_t length) {
    const std::string in = dir_.path() + "/in", out = dir_.path() + "/out";
    std::filesystem::remove(out);
    EXPECT_TRUE(OpenSslCli::writeFile(in, input, length));
    EXPECT_TRUE(OpenSslCli::run(
        std::string("enc ") + (decrypt ? "-d " : "") + cliCipher(algorithm) + " -K " +
        OpenSslCli::toHex(key_, sizeof key_) + " -iv " +
        OpenSslCli::toHex(iv, Transformer::kIvSize) + " -in " + in + " -out " + out));
    return OpenSslCli::readFile(out);
  }

  CapturingLogger logger_;
  ScopedGlobalLogger scopedLogger_{&logger_};
  TestPki::TempDir dir_;
  uint8_t key_[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                      0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                      0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
};

// What one side writes the other reads, for both ciphers, both ways.
TEST_F(TransformerTest, InteroperatesWithTheCommandLineTool) {
  for (const uint32_t algorithm : kAlgorithms) {
    for (const size_t size : {0, 1, 15, 16, 17, 1000}) {
      SCOPED_TRACE(std::string(cliCipher(algorithm)) + " size " + std::to_string(size));
      const Bytes plain = sequence(size, 3);
      auto encryptor = Transformer::createEncryptor(algorithm, key_, 256);
      const Result message = run(*encryptor, plain);
      ASSERT_TRUE(message.ok);
      EXPECT_EQ(cli(algorithm, true, message.bytes.data(), message.bytes.data() + 16,
                    message.bytes.size() - 16),
                plain);

      const Bytes iv = sequence(16, 0xa0);
      Bytes theirs = iv;
      const Bytes cipher = cli(algorithm, false, iv.data(), plain.data(), plain.size());
      theirs.insert(theirs.end(), cipher.begin(), cipher.end());
      auto decryptor = Transformer::createDecryptor(algorithm, key_, 256);
      EXPECT_EQ(run(*decryptor, theirs).bytes, plain);
    }
  }
}

// Lengths and round trips over sizes around the block size, with and without a clear prefix.
TEST_F(TransformerTest, SizesAndPrefixes) {
  for (const uint32_t algorithm : kAlgorithms) {
    auto encryptor = Transformer::createEncryptor(algorithm, key_, 256);
    auto decryptor = Transformer::createDecryptor(algorithm, key_, 256);
    for (const size_t size : {0, 1, 15, 16, 17, 1000}) {
      for (const size_t prefix : {0, 5}) {
        SCOPED_TRACE(std::string(cliCipher(algorithm)) + " size " + std::to_string(size) +
                     " prefix " + std::to_string(prefix));
        const Bytes input = sequence(size, 9);
        const Result message = run(*encryptor, input, prefix);
        if (prefix > size) {
          EXPECT_FALSE(message.ok);
          continue;
        }
        const size_t body = size - prefix;
        const size_t cipherLength =
            algorithm == Transformer::kAes256Cbc ? 16 * (body / 16 + 1) : body;
        ASSERT_EQ(message.bytes.size(), 16 + prefix + cipherLength);
        EXPECT_TRUE(std::equal(input.begin(), input.begin() + prefix, message.bytes.begin() + 16))
            << "the prefix stands in clear right after the IV";

        const Result again = run(*encryptor, input, prefix);
        EXPECT_NE(again.bytes, message.bytes) << "every message gets a fresh IV";

        for (const Result* m : {&message, &again}) {
          Bytes out(decryptor->requiredOutputSize(m->bytes.size()));
          const uint64_t n =
              decryptor->transform(m->bytes.data(), m->bytes.size(), prefix, out.data());
          out.resize(n);
          EXPECT_EQ(out, input);
        }
      }
    }
  }
  EXPECT_TRUE(logger_.lines().empty());
}

// Messages are independent: they decrypt in any order, and a refused one does not disturb the
// next.
TEST_F(TransformerTest, ManyMessagesOnOneObject) {
  for (const uint32_t algorithm : kAlgorithms) {
    SCOPED_TRACE(cliCipher(algorithm));
    auto encryptor = Transformer::createEncryptor(algorithm, key_, 256);
    auto decryptor = Transformer::createDecryptor(algorithm, key_, 256);
    std::vector<Bytes> inputs, messages;
    for (int i = 0; i < 5; ++i) {
      inputs.push_back(sequence(10 + i * 13, static_cast<uint8_t>(i)));
      messages.push_back(run(*encryptor, inputs.back()).bytes);
    }
    for (int i = 4; i >= 0; --i) {
      Bytes damaged = messages[i];
      damaged.back() ^= 0x55;  // AES-256-CBC: nearly always a padding failure in the library
      EXPECT_NE(run(*decryptor, damaged).bytes, inputs[i]);
      EXPECT_EQ(run(*decryptor, messages[i]).bytes, inputs[i]);
    }
  }
}

TEST_F(TransformerTest, SourcesAreOnePlaintext) {
  const Bytes a = sequence(7, 1), b = sequence(0), c = sequence(40, 2), d = sequence(3, 5);
  Bytes all = a;
  for (const Bytes* part : {&b, &c, &d}) all.insert(all.end(), part->begin(), part->end());
  for (const uint32_t algorithm : kAlgorithms) {
    SCOPED_TRACE(cliCipher(algorithm));
    auto encryptor = Transformer::createEncryptor(algorithm, key_, 256);
    auto decryptor = Transformer::createDecryptor(algorithm, key_, 256);
    const Transformer::Source sources[] = {
        {a.data(), 7}, {nullptr, 0}, {c.data(), 40}, {d.data(), 3}};
    Bytes message(encryptor->requiredOutputSize(all.size()));
    const uint64_t n = encryptor->encryptSources(sources, 4, message.data());
    ASSERT_EQ(n, run(*encryptor, all).bytes.size());
    message.resize(n);
    EXPECT_EQ(run(*decryptor, message).bytes, all);

    const Transformer::Source missing[] = {{nullptr, 4}};
    EXPECT_EQ(encryptor->encryptSources(missing, 1, message.data()), 0u);
  }
  auto decryptor = Transformer::createDecryptor(Transformer::kAes256Cbc, key_, 256);
  const Transformer::Source one[] = {{a.data(), 7}};
  Bytes out(64);
  EXPECT_EQ(decryptor->encryptSources(one, 1, out.data()), 0u);
  const auto lines = logger_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ILogger::kFatal);
  EXPECT_EQ(lines[0].tag, "Crypto");
  EXPECT_EQ(lines[0].text, "encryptSources called but this is a decryptor!");
}

// Objects that cannot work refuse every message with the fatal line, and never read a key they
// were not given in full.
TEST_F(TransformerTest, UnusableObjects) {
  struct Case {
    const char* label;
    uint32_t direction;
    uint32_t algorithm;
    const uint8_t* key;
    uint64_t keyBits;
  };
  const uint8_t shortKey[16] = {};  // ASan reports a read past it
  const Case cases[] = {
      {"algorithm 3", Transformer::kEncryptor, 3, key_, 256},
      {"algorithm 0", Transformer::kDecryptor, 0, key_, 256},
      {"direction 0", 0, Transformer::kAes256Cbc, key_, 256},
      {"direction 3", 3, Transformer::kChaCha20, key_, 256},
      {"128-bit key", Transformer::kEncryptor, Transformer::kAes256Cbc, shortKey, 128},
      {"512-bit key", Transformer::kDecryptor, Transformer::kChaCha20, key_, 512},
      {"null key", Transformer::kEncryptor, Transformer::kChaCha20, nullptr, 256},
  };
  const Bytes input = sequence(48);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = Transformer::create(c.direction, c.algorithm, c.key, c.keyBits);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getDirection(), Transformer::kUnusable);
    EXPECT_FALSE(run(*t, input).ok);
    const auto lines = logger_.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ILogger::kFatal);
    EXPECT_EQ(lines[0].text, "no crypto");
  }
  Transformer inPlace(Transformer::kEncryptor, 7, key_, 256);
  EXPECT_FALSE(run(inPlace, input).ok);
}

TEST_F(TransformerTest, RefusedMessages) {
  auto aesEncryptor = Transformer::createEncryptor(Transformer::kAes256Cbc, key_, 256);
  auto aesDecryptor = Transformer::createDecryptor(Transformer::kAes256Cbc, key_, 256);
  auto chaDecryptor = Transformer::createDecryptor(Transformer::kChaCha20, key_, 256);
  Bytes out(64);

  // An AES-256-CBC message needs IV, prefix and a block; ChaCha20 only IV and prefix.
  const Bytes short31 = sequence(31), short35 = sequence(35), exact21 = sequence(21);
  EXPECT_EQ(aesDecryptor->transform(short31.data(), 31, 0, out.data()), 0u);
  EXPECT_EQ(aesDecryptor->transform(short35.data(), 35, 5, out.data()), 0u);
  EXPECT_EQ(chaDecryptor->transform(exact21.data(), 21, 5, out.data()), 5u);
  EXPECT_EQ(chaDecryptor->transform(exact21.data(), 21, 6, out.data()), 0u);
  EXPECT_EQ(aesEncryptor->transform(exact21.data(), 21, 22, out.data()), 0u);

  // Lengths beyond what the library counts are refused before anything is read.
  EXPECT_EQ(
      aesEncryptor->transform(exact21.data(), Transformer::kMaxInputLength + 1, 0, out.data()), 0u);
  EXPECT_EQ(
      aesDecryptor->transform(exact21.data(), Transformer::kMaxInputLength + 49, 0, out.data()),
      0u);
  EXPECT_EQ(aesEncryptor->transform(nullptr, 4, 0, out.data()), 0u);
  EXPECT_EQ(aesEncryptor->transform(exact21.data(), 21, 0, nullptr), 0u);
  EXPECT_TRUE(logger_.lines().empty());
}

TEST_F(TransformerTest, EmptyInputGivesHeaderAndPadding) {
  auto aes = Transformer::createEncryptor(Transformer::kAes256Cbc, key_, 256);
  auto cha = Transformer::createEncryptor(Transformer::kChaCha20, key_, 256);
  EXPECT_EQ(run(*aes, {}).bytes.size(), 32u);
  EXPECT_EQ(run(*cha, {}).bytes.size(), 16u);
}

// A fixed message made by the command-line tool (key 00..1F, IV A0..AF) decrypts with its key and
// fails on the padding with a key that differs in one bit.
TEST_F(TransformerTest, WrongKeyFailsOnFixedMessage) {
  const Bytes message = OpenSslCli::fromHex(
      "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"
      "cdb542691ea6be54220d8e6bf68f4769f47558a790c2f821db0ca3357df8755cfeab81059b0f46b1af5fb3d8d0"
      "74c70c");
  auto right = Transformer::createDecryptor(Transformer::kAes256Cbc, key_, 256);
  const Bytes plain = run(*right, message).bytes;
  EXPECT_EQ(std::string(plain.begin(), plain.end()),
            "a message made once by the command-line tool");

  uint8_t wrongKey[32];
  std::copy(std::begin(key_), std::end(key_), wrongKey);
  wrongKey[31] ^= 1;
  auto wrong = Transformer::createDecryptor(Transformer::kAes256Cbc, wrongKey, 256);
  EXPECT_FALSE(run(*wrong, message).ok);
  EXPECT_EQ(run(*right, message).bytes, plain) << "the failure left the other object alone";
  EXPECT_TRUE(logger_.lines().empty());
}

TEST_F(TransformerTest, PoolMode) {
  // The pool: the IV of an IV-header message, so the pool message can be built by hand.
  auto headerEncryptor = Transformer::createEncryptor(Transformer::kAes256Cbc, key_, 256);
  const Bytes plain = sequence(40, 4);
  const Bytes ivMessage = run(*headerEncryptor, plain).bytes;
  const Bytes pool(ivMessage.begin(), ivMessage.begin() + 16);
  const Bytes cipher(ivMessage.begin() + 16, ivMessage.end());

  auto decryptor = Transformer::createDecryptor(Transformer::kAes256Cbc, key_, 256);
  EXPECT_FALSE(decryptor->setIvPool(pool.data(), 15));
  ASSERT_TRUE(decryptor->setIvPool(pool.data(), pool.size()));
  EXPECT_EQ(decryptor->headerLength(), 2u);
  for (const uint16_t offset : {0, 16, 17}) {
    SCOPED_TRACE(offset);
    Bytes message = {static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
    message.insert(message.end(), cipher.begin(), cipher.end());
    // Offset 16 equals the pool size and wraps to its start; 17 lies beyond the pool.
    EXPECT_EQ(run(*decryptor, message).bytes, offset <= 16 ? plain : Bytes());
  }

  // Every IV an encryptor takes from a 16-byte pool is a rotation of it: decrypting the message
  // as an IV-header message with that rotation gives the plaintext.
  auto encryptor = Transformer::createEncryptor(Transformer::kAes256Cbc, key_, 256);
  ASSERT_TRUE(encryptor->setIvPool(pool.data(), pool.size()));
  auto plainDecryptor = Transformer::createDecryptor(Transformer::kAes256Cbc, key_, 256);
  for (int i = 0; i < 8; ++i) {
    const Bytes message = run(*encryptor, plain, 0).bytes;
    ASSERT_EQ(message.size(), 2u + 48u);
    const size_t offset = size_t{message[0]} << 8 | message[1];
    ASSERT_LT(offset, 16u);
    Bytes rebuilt;
    for (size_t k = 0; k < 16; ++k) rebuilt.push_back(pool[(offset + k) % 16]);
    rebuilt.insert(rebuilt.end(), message.begin() + 2, message.end());
    EXPECT_EQ(run(*plainDecryptor, rebuilt).bytes, plain);
    EXPECT_EQ(run(*decryptor, message).bytes, plain);
  }

  // Back to IV-header mode.
  ASSERT_TRUE(encryptor->setIvPool(nullptr, 0));
  EXPECT_EQ(encryptor->headerLength(), 16u);
  EXPECT_EQ(run(*plainDecryptor, run(*encryptor, plain).bytes).bytes, plain);

  // A ChaCha20 encryptor never takes a pool: a repeated IV would repeat its keystream. Its
  // decryptor may still read pool messages.
  auto chaEncryptor = Transformer::createEncryptor(Transformer::kChaCha20, key_, 256);
  EXPECT_FALSE(chaEncryptor->setIvPool(pool.data(), pool.size()));
  EXPECT_EQ(chaEncryptor->headerLength(), 16u);
  auto chaDecryptor = Transformer::createDecryptor(Transformer::kChaCha20, key_, 256);
  EXPECT_TRUE(chaDecryptor->setIvPool(pool.data(), pool.size()));
}

}  // namespace
