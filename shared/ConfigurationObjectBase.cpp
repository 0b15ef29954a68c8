/*
 * Gives the record base its out-of-line destructor and the default behaviours that derived records
 * may override.
 */
#include "shared/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

ConfigurationObjectBase::~ConfigurationObjectBase() = default;

void ConfigurationObjectBase::applyDefaults() { baseFlag = true; }

std::string ConfigurationObjectBase::toText() { return std::string(); }

// Reads only the flag, so the JSON document plays no part in the answer.
bool ConfigurationObjectBase::getBaseFlag() { return baseFlag; }

}  // namespace ConfigurationObjects
