#pragma once

#include <nlohmann/json.hpp>

#include "shared/ReferenceCountedObject.h"

namespace AzureServices {

// ReferenceCountedJsonObject: a JSON value shared between jobs (a translation record that the
// translation job fills and the synthesis jobs' captions read). Made by
// IPipeline::createJsonObject with a count of 0 and a null value; each holder adds and releases
// its own reference, the last release deletes it.
// Threads: the count is atomic. The value is filled by its maker before it is handed on and only
// read afterwards.
class ReferenceCountedJsonObject : public ReferenceCountedObject {
 public:
  virtual nlohmann::json& json() { return _value; }

 private:
  nlohmann::json _value;
};

}  // namespace AzureServices
