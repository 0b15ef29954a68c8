#pragma once

#include "shared/ILogger.h"

// Logging of the speech layer: through the process logger when there is one, with the tag
// "SpeechSdk". Nothing the layer logs contains a subscription key.
#define SPEECHSDK_LOG(level, op, ...)                             \
  do {                                                            \
    ILogger* speechSdkLogger_ = g_logger;                         \
    if (speechSdkLogger_ && speechSdkLogger_->shouldLog(level)) { \
      speechSdkLogger_->op("SpeechSdk", __VA_ARGS__);             \
    }                                                             \
  } while (0)

#define SPEECHSDK_DEBUG(...) SPEECHSDK_LOG(ILogger::kDebug, d, __VA_ARGS__)
#define SPEECHSDK_INFO(...) SPEECHSDK_LOG(ILogger::kInfo, i, __VA_ARGS__)
#define SPEECHSDK_WARN(...) SPEECHSDK_LOG(ILogger::kWarning, w, __VA_ARGS__)
#define SPEECHSDK_ERROR(...) SPEECHSDK_LOG(ILogger::kError, e, __VA_ARGS__)
