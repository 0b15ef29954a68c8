#pragma once

#include "shared/ILogger.h"

// One-line logging for the crypto module (tag "Crypto"): the null and level checks of g_logger in
// one place. The format stays checked by the compiler through the logger's one-letter operations.
#define VTL_CRYPTO_LOG(level, op, ...)                                \
  do {                                                                \
    if (g_logger != nullptr && g_logger->shouldLog(ILogger::level)) { \
      g_logger->op("Crypto", __VA_ARGS__);                            \
    }                                                                 \
  } while (0)

#define CRYPTO_LOGD(...) VTL_CRYPTO_LOG(kDebug, d, __VA_ARGS__)
#define CRYPTO_LOGW(...) VTL_CRYPTO_LOG(kWarning, w, __VA_ARGS__)
#define CRYPTO_LOGE(...) VTL_CRYPTO_LOG(kError, e, __VA_ARGS__)
