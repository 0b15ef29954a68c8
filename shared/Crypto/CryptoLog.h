#pragma once

#include "shared/ILogger.h"

// The tag of the crypto module's log lines.
inline constexpr const char* kCryptoTag = "Crypto";
