#include "shared/Crypto/CryptoCommon.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstring>

#include "shared/ILogger.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";
constexpr size_t kTextSize = 1024;
constexpr int kTraceWriteCommand = 1;  // OSSL_TRACE_CTRL_WRITE

}  // namespace

// The texts are formatted into buffers on the caller's stack rather than into shared ones under
// a mutex: threads never wait for each other here, and no lock is held while the logger runs.
void logOpenSslError(unsigned long code) {
  ILogger* const logger = vtlLogger(ILogger::kError);
  if (logger == nullptr) return;
  char text[kTextSize];
  ERR_error_string_n(code, text, sizeof text);
  logger->e(kTag, "%s", text);
}

std::vector<std::string> getOpenSslErrors() {
  std::vector<std::string> texts;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char text[kTextSize] = {};
    ERR_error_string_n(code, text, kTextSize - 1);
    texts.emplace_back(text);
  }
  return texts;
}

size_t openSslTraceCallback(const char* buffer, size_t count, int category, int command,
                            void* /*data*/) {
  if (command != kTraceWriteCommand || count == 0) return count;
  ILogger* const logger = vtlLogger(ILogger::kDebug);
  if (logger == nullptr) return count;

  char text[kTextSize] = {};
  if (buffer != nullptr) {
    const size_t limit = count < kTextSize - 2 ? count : kTextSize - 2;
    size_t length = 0;
    while (length < limit && buffer[length] != '\0') ++length;
    std::memcpy(text, buffer, length);
    if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
  }
  char tag[16];
  std::snprintf(tag, sizeof tag, "OSSL-%02d", category);
  logger->d(tag, "%s", text);
  return count;
}

std::string getOpenSslVersion() {
  const char* version = OpenSSL_version(OPENSSL_VERSION);
  if (version == nullptr || version[0] == '\0') return "unknown";
  return version;
}

int noPasswordCallback(char* buffer, int size, int /*rwflag*/, void* /*userData*/) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return -1;
}

}  // namespace Crypto
