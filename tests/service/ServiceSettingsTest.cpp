/*
 * Tests the service's configuration handling: strict parsing of the configuration text, reading
 * required and optional keys into ServiceSettings, publishing the metrics settings into
 * process-wide globals, and deriving the connection and pipeline caps from process limits and
 * resource costs. Most tests run a table of cases, with SCOPED_TRACE naming the case that fails.
 * The parse and read functions report failure through their return value plus a non-empty error
 * string. The last test changes this process's descriptor limit and restores it afterwards.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "service/ServiceState.h"

namespace {

using json = nlohmann::json;

// Only a single JSON value followed by white space is accepted; comments of either kind, a second
// value, trailing text, empty input and truncated input are all refused.
TEST(ServiceSettingsTest, ParsingIsStrict) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"plain object", R"({"settings": {}})", true},
      {"trailing white space", "{\"settings\": {}}\n\t ", true},
      {"comment", "// note\n{\"settings\": {}}", false},
      {"block comment", R"({"settings": /* x */ {}})", false},
      {"second value", R"({"settings": {}} {"settings": {}})", false},
      {"trailing text", R"({"settings": {}} x)", false},
      {"empty", "", false},
      {"unterminated", R"({"settings": )", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document;
    std::string error;
    EXPECT_EQ(parseConfigurationText(c.text, &document, &error), c.ok);
    // Success and an empty error go together: every refusal must give a reason, and an accepted
    // text must leave the error untouched.
    EXPECT_EQ(error.empty(), c.ok);
  }
}

// A configuration with the two required keys and the given metrics section.
json withMetrics(json metrics) {
  json config = {
      {"settings", {{"general", {{"maxRunSecs", 10}}}, {"networking", {{"listenPort", 9701}}}}}};
  // A null argument leaves the metrics key out altogether, so the first case tests an absent
  // section rather than an empty object.
  if (!metrics.is_null()) config["settings"]["metrics"] = std::move(metrics);
  return config;
}

TEST(ServiceSettingsTest, OptionalMetricsSettingsFallBackToTheirDefaults) {
  const std::string longDirectory(5000, 'd');
  struct Case {
    const char* name;
    json metrics;
    bool enabled;
    std::string directory;
    uint16_t interval;
    uint16_t age;
  };
  // A malformed optional value falls back to its own default without failing the read. Metrics
  // stay off unless "enabled" is a real boolean and the directory a non-empty string, yet a string
  // directory is kept even when "enabled" is wrong ("enabled given as 1" keeps "/m"). The interval
  // is converted the way the JSON library converts numbers: 12.9 becomes 12, true becomes 1, and
  // 65556 wraps to 20. A result of 0, text, or a value out of range (1e12) gives the default of
  // 30. The directory is cut to 4095 characters.
  const Case cases[] = {
      {"no metrics section", json(), false, "", 30, 30},
      {"all set",
       {{"enabled", true}, {"directory", "/m"}, {"intervalSecs", 5}, {"maxFileAgeDays", 7}},
       true,
       "/m",
       5,
       7},
      {"enabled without a directory", {{"enabled", true}}, false, "", 30, 30},
      {"enabled with an empty directory",
       {{"enabled", true}, {"directory", ""}},
       false,
       "",
       30,
       30},
      {"enabled given as 1", {{"enabled", 1}, {"directory", "/m"}}, false, "/m", 30, 30},
      {"enabled given as text", {{"enabled", "true"}, {"directory", "/m"}}, false, "/m", 30, 30},
      {"directory given as a number", {{"enabled", true}, {"directory", 5}}, false, "", 30, 30},
      {"interval 0", {{"intervalSecs", 0}}, false, "", 30, 30},
      {"interval as text", {{"intervalSecs", "10"}}, false, "", 30, 30},
      {"interval as a fraction", {{"intervalSecs", 12.9}}, false, "", 12, 30},
      {"interval as true", {{"intervalSecs", true}}, false, "", 1, 30},
      {"interval wraps like the library", {{"intervalSecs", 65536 + 20}}, false, "", 20, 30},
      {"interval as a huge fraction", {{"intervalSecs", 1e12}}, false, "", 30, 30},
      {"age 65535", {{"maxFileAgeDays", 65535}}, false, "", 30, 65535},
      {"age as an object", {{"maxFileAgeDays", json::object()}}, false, "", 30, 30},
      {"directory cut to 4095",
       {{"enabled", true}, {"directory", longDirectory}},
       true,
       longDirectory.substr(0, 4095),
       30,
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSettings settings;
    std::string error;
    // ASSERT, because none of these optional-value problems may make the read fail; the required
    // keys stay fixed at 10 and 9701.
    ASSERT_TRUE(readServiceSettings(withMetrics(c.metrics), &settings, &error)) << error;
    EXPECT_EQ(settings.maxRunSecs, 10u);
    EXPECT_EQ(settings.listenPort, 9701);
    EXPECT_EQ(settings.metricsEnabled, c.enabled);
    EXPECT_EQ(settings.metricsDirectory, c.directory);
    EXPECT_EQ(settings.metricsIntervalSecs, c.interval);
    EXPECT_EQ(settings.metricsMaxFileAgeDays, c.age);
  }
}

TEST(ServiceSettingsTest, RequiredSettingsMustBeWholeNumbersInRange) {
  struct Case {
    const char* name;
    json maxRunSecs;  // null: key left out
    json listenPort;
    bool ok;
  };
  // Unlike the optional keys, the required ones must be whole numbers within their type
  // (maxRunSecs up to 4294967295, listenPort up to 65535), and 0 is accepted; booleans, text,
  // negatives and fractions make the read fail.
  const Case cases[] = {
      {"both valid", 0, 0, true},
      {"largest values", 4294967295u, 65535, true},
      {"maxRunSecs missing", json(), 9701, false},
      {"listenPort missing", 10, json(), false},
      {"maxRunSecs as text", "10", 9701, false},
      {"maxRunSecs negative", -1, 9701, false},
      {"maxRunSecs fraction", 1.5, 9701, false},
      {"maxRunSecs beyond 32 bits", 4294967296u, 9701, false},
      {"maxRunSecs boolean", true, 9701, false},
      {"listenPort beyond 16 bits", 10, 65536, false},
      {"listenPort as text", 10, "9701", false},
      {"listenPort negative", 10, -80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sections start out as empty objects, so a null case removes only the key and not the
    // section that holds it.
    json config = {{"settings", {{"general", json::object()}, {"networking", json::object()}}}};
    if (!c.maxRunSecs.is_null()) config["settings"]["general"]["maxRunSecs"] = c.maxRunSecs;
    if (!c.listenPort.is_null()) config["settings"]["networking"]["listenPort"] = c.listenPort;
    ServiceSettings settings;
    std::string error;
    EXPECT_EQ(readServiceSettings(config, &settings, &error), c.ok) << error;
    EXPECT_EQ(error.empty(), c.ok);
    if (c.ok) {
      // Converting with get is meaningful only for accepted cases, whose values are in range.
      EXPECT_EQ(settings.maxRunSecs, c.maxRunSecs.get<uint32_t>());
      EXPECT_EQ(settings.listenPort, c.listenPort.get<uint16_t>());
    }
  }

  // A document that is not an object, or whose "settings" is not an object, must fail as well.
  for (const json& shape : {json::array(), json("text"), json{{"settings", 5}}}) {
    SCOPED_TRACE(shape.dump());
    ServiceSettings settings;
    std::string error;
    EXPECT_FALSE(readServiceSettings(shape, &settings, &error));
  }
}

TEST(ServiceSettingsTest, ApplyPublishesTheMetricsSettings) {
  ServiceSettings settings;
  settings.metricsEnabled = true;
  settings.metricsDirectory = "/var/tmp/m";
  settings.metricsIntervalSecs = 15;
  settings.metricsMaxFileAgeDays = 2;
  // The buffer is filled with 'x' and has no terminator, so the string check passes only if
  // applyServiceSettings writes a terminated string itself.
  std::memset(metricsDirectory, 'x', sizeof metricsDirectory);
  applyServiceSettings(settings);
  EXPECT_TRUE(metricsEnabled);
  EXPECT_STREQ(metricsDirectory, "/var/tmp/m");
  EXPECT_EQ(metricsIntervalSecs, 15);
  EXPECT_EQ(metricsMaxFileAgeDays, 2);
  // Default settings reset the globals: metrics off and the directory emptied.
  applyServiceSettings(ServiceSettings{});
  EXPECT_FALSE(metricsEnabled);
  EXPECT_STREQ(metricsDirectory, "");
}

TEST(ServiceSettingsTest, CapsAreOptionalWholeNumbers) {
  struct Case {
    const char* name;
    json networking;
    bool ok;
    uint32_t connections;
    uint32_t pipelines;
  };
  // A missing cap, or one set to 0, reads as 0, meaning the cap is derived later. A bad value
  // fails the read.
  const Case cases[] = {
      {"missing", {{"listenPort", 1}}, true, 0, 0},
      {"given", {{"listenPort", 1}, {"maxConnections", 300}, {"maxPipelines", 40}}, true, 300, 40},
      {"zero derives", {{"listenPort", 1}, {"maxConnections", 0}}, true, 0, 0},
      {"negative", {{"listenPort", 1}, {"maxConnections", -1}}, false, 0, 0},
      {"text", {{"listenPort", 1}, {"maxPipelines", "8"}}, false, 0, 0},
      {"fraction", {{"listenPort", 1}, {"maxPipelines", 2.5}}, false, 0, 0},
      {"too large", {{"listenPort", 1}, {"maxConnections", 4294967296}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json config = {
        {"settings", {{"general", {{"maxRunSecs", 0}}}, {"networking", c.networking}}}};
    ServiceSettings settings;
    std::string error;
    EXPECT_EQ(readServiceSettings(config, &settings, &error), c.ok) << error;
    if (!c.ok) {
      // The error must name the offending key by its path, which starts with
      // settings.networking.max.
      EXPECT_NE(error.find("settings.networking.max"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(settings.maxConnections, c.connections);
    EXPECT_EQ(settings.maxPipelines, c.pipelines);
  }
}

// The default caps keep a daemon within its limits when every connection holds a pipeline of the
// largest size; an explicit setting is taken as given.
TEST(ServiceSettingsTest, DefaultCapsFitTheProcessLimits) {
  // kNone marks a limit that does not exist; readProcessLimits reports RLIM_INFINITY as this value
  // (see the last test).
  constexpr uint64_t kNone = UINT64_MAX;
  const ResourceCosts costs;
  struct Case {
    const char* name;
    ProcessLimits limits;
    uint32_t connectionsSetting;
    uint32_t pipelinesSetting;
  };
  const Case cases[] = {
      {"1500 threads, 1024 descriptors", {1500, 1024}, 0, 0},
      {"1500 threads, many descriptors", {1500, 1u << 20}, 0, 0},
      {"no thread limit, 65536 descriptors", {kNone, 65536}, 0, 0},
      {"tiny limits", {10, 20}, 0, 0},
      {"explicit", {1500, 1024}, 5000, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceCaps caps =
        deriveServiceCaps(c.limits, c.connectionsSetting, c.pipelinesSetting, costs);
    // A non-zero connection setting is returned as given, together with the pipeline setting, and
    // is not checked against the limits.
    if (c.connectionsSetting != 0) {
      EXPECT_EQ(caps.maxConnections, c.connectionsSetting);
      EXPECT_EQ(caps.maxPipelines, c.pipelinesSetting);
      continue;
    }
    EXPECT_GE(caps.maxConnections, 1u);
    EXPECT_GE(caps.maxPipelines, 1u);
    EXPECT_LE(caps.maxPipelines, caps.maxConnections);
    // When the thread limit cannot hold the reserved threads plus a single pipeline, no caps can
    // fit, so only the floor of one connection and one pipeline is checked.
    if (c.limits.threads < costs.reservedThreads + costs.threadsPerPipeline) continue;
    // Everything at its cap: every connection open, as many as may of them with pipelines.
    auto fits = [](uint64_t limit, uint64_t need) { return limit == kNone || need <= limit; };
    EXPECT_TRUE(fits(c.limits.threads, costs.reservedThreads +
                                           caps.maxConnections * costs.threadsPerConnection +
                                           caps.maxPipelines * costs.threadsPerPipeline));
    EXPECT_TRUE(
        fits(c.limits.descriptors, costs.reservedDescriptors +
                                       caps.maxConnections * costs.descriptorsPerConnection +
                                       caps.maxPipelines * costs.descriptorsPerPipeline));
    // And not wastefully low: at least a third of what the limits could hold of each.
    if (c.limits.descriptors != kNone && c.limits.threads != kNone) {
      // The number of connections that could each carry a pipeline in what remains after the
      // reserves. It takes the tighter of the thread budget and the descriptor budget.
      const uint64_t pipelineRoom =
          std::min((c.limits.threads - costs.reservedThreads) /
                       (costs.threadsPerPipeline + costs.threadsPerConnection),
                   (c.limits.descriptors - costs.reservedDescriptors) /
                       (costs.descriptorsPerPipeline + costs.descriptorsPerConnection));
      // The derived pipeline cap must reach at least a third of that room, so it is not set
      // needlessly low.
      EXPECT_GE(caps.maxPipelines * 3, pipelineRoom);
    }
  }
}

// The limits of this very process are found, and the descriptor limit can be raised to the hard
// one.
TEST(ServiceSettingsTest, ReadsTheProcessLimits) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Raising moves the soft descriptor limit up to the hard one, as checked against the earlier
  // hard limit just below.
  EXPECT_TRUE(raiseDescriptorLimit());
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  const ProcessLimits limits = readProcessLimits();
  EXPECT_EQ(limits.descriptors, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : after.rlim_cur);
  // The thread limit is positive even when there is none, since that case reads as UINT64_MAX.
  EXPECT_GT(limits.threads, 0u);
  // Restores the original soft limit, so later tests in this process see the limits they started
  // with.
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
