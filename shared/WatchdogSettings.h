#pragma once

#include <cstdint>

#include "shared/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// WatchdogSettings: the settings of an executor's hang watchdog, embedded in every TaskExecutor.
// A plain value record: copying copies the base's document and flag and the four values. It holds
// no lock; its executor reads and writes it from the thread that starts or stops the watchdog.
class WatchdogSettings : public ConfigurationObjectBase {
 public:
  static constexpr int32_t kDefaultIntervalMs = 5000;
  static constexpr int32_t kDefaultHangDetectionMs = 2000;

  // Puts the four defaults back; the base's document and flag stay as they are.
  void applyDefaults() override {
    enabled = true;
    intervalMs = kDefaultIntervalMs;
    hangDetectionMs = kDefaultHangDetectionMs;
    abortOnHang = true;
  }

  bool enabled = true;
  // Time between two heartbeats.
  int32_t intervalMs = kDefaultIntervalMs;
  // How long a heartbeat may take before a hang is reported.
  int32_t hangDetectionMs = kDefaultHangDetectionMs;
  bool abortOnHang = true;
};

}  // namespace ConfigurationObjects
