#pragma once

#include "shared/ILogger.h"

// The tag of every line the speech layer logs. Nothing the layer logs contains a subscription key.
inline constexpr const char* kSpeechSdkTag = "SpeechSdk";
