#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "shared/UtilsJson.h"

namespace {

using nlohmann::json;
using Utils::JsonParseStatus;

// `depth` arrays inside one another around a 1; 0 gives the bare 1.
std::string nestedArrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "1" +
         std::string(static_cast<size_t>(depth), ']');
}

// An object holding an array holding an object, and so on: `depth` levels in all.
std::string nestedMixed(int depth) {
  std::string open, close;
  for (int level = 0; level < depth; ++level) {
    if (level % 2 == 0) {
      open += R"({"a":)";
      close.insert(0, "}");
    } else {
      open += "[";
      close.insert(0, "]");
    }
  }
  return open + "true" + close;
}

// The bound counts arrays and objects open at once, both kinds alike: a text at the bound parses
// to the same value as without one, a level more is refused (also when it closes again and the
// text goes on, and when the text is cut short past the bound), and neither a text that is not
// JSON nor one far too deep throws or crashes.
TEST(UtilsJsonTest, ParsesWithABoundOnNesting) {
  struct Case {
    const char* name;
    std::string text;
    int bound;
    JsonParseStatus status;
  };
  const std::string deepest = nestedArrays(Utils::kMaxAnswerDepth);
  const Case cases[] = {
      {"an object", R"({"RecognitionStatus":"Success","DisplayText":"Hallo."})", 64,
       JsonParseStatus::kParsed},
      {"a Translator answer",
       R"([{"detectedLanguage":{"language":"en","score":1.0},)"
       R"("translations":[{"text":"Hallo","to":"de","sentLen":{"srcSentLen":[5]}}]}])",
       Utils::kMaxAnswerDepth, JsonParseStatus::kParsed},
      {"a scalar with bound 0", R"("text")", 0, JsonParseStatus::kParsed},
      {"an empty array with bound 0", "[]", 0, JsonParseStatus::kTooDeep},
      {"arrays at the bound", deepest, Utils::kMaxAnswerDepth, JsonParseStatus::kParsed},
      {"arrays one over the bound", nestedArrays(Utils::kMaxAnswerDepth + 1),
       Utils::kMaxAnswerDepth, JsonParseStatus::kTooDeep},
      {"objects and arrays at the bound", nestedMixed(Utils::kMaxAnswerDepth),
       Utils::kMaxAnswerDepth, JsonParseStatus::kParsed},
      {"objects and arrays one over", nestedMixed(Utils::kMaxAnswerDepth + 1),
       Utils::kMaxAnswerDepth, JsonParseStatus::kTooDeep},
      {"one over, in the last member", R"({"a":1,"b":[[[]]]})", 3, JsonParseStatus::kTooDeep},
      {"at the bound twice over", "[[[]],[[]]]", 3, JsonParseStatus::kParsed},
      {"100,000 levels", nestedArrays(100000), Utils::kMaxAnswerDepth, JsonParseStatus::kTooDeep},
      {"100,000 levels, never closed", std::string(100000, '['), Utils::kMaxAnswerDepth,
       JsonParseStatus::kTooDeep},
      {"not closed within the bound", "[[1]", 64, JsonParseStatus::kNotJson},
      {"HTML", "<html>busy</html>", 64, JsonParseStatus::kNotJson},
      {"empty", "", 64, JsonParseStatus::kNotJson},
      {"a comment", "{} // x", 64, JsonParseStatus::kNotJson},
      {"junk after the value", "{}}", 64, JsonParseStatus::kNotJson},
      {"a number beyond a double", "[9e900]", 64, JsonParseStatus::kNotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonParseStatus status = JsonParseStatus::kParsed;
    json value;
    ASSERT_NO_THROW(value = Utils::parseJsonBounded(c.text, c.bound, &status));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(value.is_discarded(), c.status != JsonParseStatus::kParsed);
    // Without the status, the value alone tells.
    EXPECT_EQ(Utils::parseJsonBounded(c.text, c.bound).is_discarded(), value.is_discarded());
    if (c.status == JsonParseStatus::kParsed) {
      EXPECT_EQ(value, json::parse(c.text));
      EXPECT_EQ(value.dump(), json::parse(c.text).dump());
    }
  }
}

// Callers that report the parser's own account get its exceptions for a text that is not JSON;
// a text nested too deep never throws, whichever they chose.
TEST(UtilsJsonTest, ThrowsOnlyWhenAskedAndOnlyForTextThatIsNotJson) {
  const auto parse = [](const std::string& text, JsonParseStatus* status) {
    return Utils::parseJsonBounded(text, 2, status, Utils::OnNotJson::kThrow);
  };
  JsonParseStatus status = JsonParseStatus::kParsed;
  EXPECT_THROW(parse("[1,", &status), json::parse_error);
  EXPECT_THROW(parse("[9e900]", &status), json::out_of_range);
  EXPECT_TRUE(parse("[[[1]]]", &status).is_discarded());
  EXPECT_EQ(status, JsonParseStatus::kTooDeep);
  // A parse error past the bound: the bound is met first.
  EXPECT_TRUE(parse("[[[1]]] junk", &status).is_discarded());
  EXPECT_EQ(status, JsonParseStatus::kTooDeep);
  EXPECT_EQ(parse("[[1]]", &status), json::parse("[[1]]"));
  EXPECT_EQ(status, JsonParseStatus::kParsed);
}

}  // namespace
