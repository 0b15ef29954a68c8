#pragma once

#include "shared/ILogger.h"

// One-line logging for the networking helpers: the null and level checks of g_logger in one place.
// The format stays checked by the compiler through the logger's one-letter operations.
#define VTL_NET_LOG(level, op, tag, ...)                              \
  do {                                                                \
    if (g_logger != nullptr && g_logger->shouldLog(ILogger::level)) { \
      g_logger->op(tag, __VA_ARGS__);                                 \
    }                                                                 \
  } while (0)

#define NET_LOGD(tag, ...) VTL_NET_LOG(kDebug, d, tag, __VA_ARGS__)
#define NET_LOGW(tag, ...) VTL_NET_LOG(kWarning, w, tag, __VA_ARGS__)
#define NET_LOGE(tag, ...) VTL_NET_LOG(kError, e, tag, __VA_ARGS__)
