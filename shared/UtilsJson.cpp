#include "shared/UtilsJson.h"

namespace Utils {
namespace {

// Thrown by the parser callback at the first level too many: it ends the parse at once, where
// refusing the value would only skip it and read the rest of the text.
struct TooDeep {};

}  // namespace

nlohmann::json parseJsonBounded(std::string_view text, int maxDepth, JsonParseStatus* status,
                                OnNotJson onNotJson) {
  using nlohmann::json;
  // `depth` is the number of arrays and objects around the one that starts.
  const json::parser_callback_t bound = [maxDepth](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= maxDepth) throw TooDeep{};
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), bound, onNotJson == OnNotJson::kThrow,
                        /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    if (status != nullptr) *status = JsonParseStatus::kTooDeep;
    return json(json::value_t::discarded);
  }
  if (status != nullptr) {
    *status = value.is_discarded() ? JsonParseStatus::kNotJson : JsonParseStatus::kParsed;
  }
  return value;
}

}  // namespace Utils
