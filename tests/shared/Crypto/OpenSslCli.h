#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/UtilsEncoding.h"
#include "support/pki/TestPki.h"

// The openssl command-line tool as an independent second implementation: what the module writes
// must be what the tool reads, and the other way round.
namespace OpenSslCli {

// Runs `openssl <arguments>`; true when the tool exited with 0.
inline bool run(const std::string& arguments) {
  const TestPki::CommandResult result = TestPki::runOpenssl(arguments);
  EXPECT_EQ(result.exitCode, 0) << "openssl " << arguments << ": " << result.output;
  return result.exitCode == 0;
}

// PBKDF2-HMAC-SHA1 with the module's salt and `iterations` rounds over the password given in hex;
// the key in upper-case hex without separators, empty when the tool fails.
inline std::string pbkdf2Hex(const std::string& hexPassword, int keyLength, int iterations) {
  const TestPki::CommandResult result =
      TestPki::runOpenssl("kdf -keylen " + std::to_string(keyLength) +
                          " -kdfopt digest:SHA1 -kdfopt hexpass:" + hexPassword +
                          " -kdfopt salt:7f3e9a20-c4d8-4b61-9e57-a0c3d2b8f146 -kdfopt iter:" +
                          std::to_string(iterations) + " PBKDF2");
  if (result.exitCode != 0) return std::string();
  std::string hex;
  for (char c : result.output) {
    if (c != ':' && c != '\n') hex += c;
  }
  return hex;
}

inline std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes(hex.size() / 2);
  if (bytes.empty() || Utils::hexToBytes(hex.c_str(), bytes.data(), bytes.size()) != bytes.size()) {
    return {};
  }
  return bytes;
}

inline std::string toHex(const uint8_t* data, size_t length) {
  return Utils::bytesToHex(data, length);
}

inline bool writeFile(const std::string& path, const uint8_t* data, size_t length) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = length == 0 || std::fwrite(data, 1, length, file) == length;
  return std::fclose(file) == 0 && ok;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  unsigned char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  return bytes;
}

}  // namespace OpenSslCli
