#pragma once

#include "shared/ILogger.h"

// One line per log call in the speech module: the null check of g_logger and the level test
// happen here, and the format is still checked by the compiler (ILogger's format attributes).
#define AZS_LOG_AT(level, method, tag, ...)                  \
  do {                                                       \
    if (g_logger != nullptr && g_logger->shouldLog(level)) { \
      g_logger->method(tag, __VA_ARGS__);                    \
    }                                                        \
  } while (0)

#define AZS_LOGD(tag, ...) AZS_LOG_AT(ILogger::kDebug, d, tag, __VA_ARGS__)
#define AZS_LOGI(tag, ...) AZS_LOG_AT(ILogger::kInfo, i, tag, __VA_ARGS__)
#define AZS_LOGW(tag, ...) AZS_LOG_AT(ILogger::kWarning, w, tag, __VA_ARGS__)
#define AZS_LOGE(tag, ...) AZS_LOG_AT(ILogger::kError, e, tag, __VA_ARGS__)
