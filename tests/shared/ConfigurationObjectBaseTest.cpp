#include <gtest/gtest.h>

#include "shared/ConfigurationObjectBase.h"
#include "shared/WatchdogSettings.h"

namespace {

using ConfigurationObjects::ConfigurationObjectBase;
using ConfigurationObjects::WatchdogSettings;

TEST(ConfigurationObjectBaseTest, NewRecordAndBaseDefaults) {
  ConfigurationObjectBase record;
  EXPECT_TRUE(record.document.is_null());
  EXPECT_FALSE(record.getBaseFlag());
  EXPECT_EQ(record.toText(), "");
  record.applyDefaults();
  EXPECT_TRUE(record.getBaseFlag());
  EXPECT_TRUE(record.document.is_null()) << "the base never touches the document";
}

TEST(ConfigurationObjectBaseTest, CopyKeepsDocumentAndFlag) {
  ConfigurationObjectBase original;
  original.document = {{"name", "x"}, {"values", {1, 2, 3}}};
  original.applyDefaults();
  ConfigurationObjectBase copy(original);
  EXPECT_EQ(copy.document, original.document);
  EXPECT_TRUE(copy.getBaseFlag());
  copy.document["name"] = "y";
  EXPECT_EQ(original.document["name"], "x") << "a copy owns its document";
}

TEST(ConfigurationObjectBaseTest, WatchdogDefaultsLeaveTheBaseAlone) {
  WatchdogSettings settings;
  EXPECT_TRUE(settings.enabled);
  EXPECT_EQ(settings.intervalMs, 5000);
  EXPECT_EQ(settings.hangDetectionMs, 2000);
  EXPECT_TRUE(settings.abortOnHang);

  settings.enabled = false;
  settings.intervalMs = 1;
  settings.hangDetectionMs = 2;
  settings.abortOnHang = false;
  settings.document = {{"kept", true}};
  ConfigurationObjectBase& base = settings;
  base.applyDefaults();  // dispatches to the override
  EXPECT_TRUE(settings.enabled);
  EXPECT_EQ(settings.intervalMs, 5000);
  EXPECT_EQ(settings.hangDetectionMs, 2000);
  EXPECT_TRUE(settings.abortOnHang);
  EXPECT_FALSE(settings.getBaseFlag());
  EXPECT_EQ(settings.document["kept"], true);

  WatchdogSettings copy(settings);
  EXPECT_EQ(copy.document, settings.document);
  EXPECT_EQ(copy.intervalMs, 5000);
}

}  // namespace
