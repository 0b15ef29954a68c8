#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ConfigurationObjects {

// ConfigurationObjectBase: the common base of the library's configuration and description
// records (the executor watchdog settings, the certificate descriptions). It gives each record a
// JSON document and a flag, and three virtual operations that derived records may override.
//
// A record is a plain value: copying copies the document and the flag. It holds no lock; the
// owner serialises access.
class ConfigurationObjectBase {
 public:
  ConfigurationObjectBase() = default;
  ConfigurationObjectBase(const ConfigurationObjectBase&) = default;
  ConfigurationObjectBase& operator=(const ConfigurationObjectBase&) = default;
  virtual ~ConfigurationObjectBase();

  // Sets the base flag; derived records put their own defaults back instead.
  virtual void applyDefaults();
  // The empty text in the base.
  virtual std::string toText();
  virtual bool getBaseFlag();

  // Whatever a derived record or a caller stores; the base never reads it. Null after
  // construction.
  nlohmann::json document;
  // False until the base applyDefaults runs; nothing clears it again.
  bool baseFlag = false;
};

}  // namespace ConfigurationObjects
