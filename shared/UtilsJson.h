#pragma once

// JSON from outside the process, parsed with a bound on its nesting.
//
// nlohmann::json parses and destroys a value without recursion, but copying and dumping one
// recurse once per level of nested arrays and objects. Our threads run on small stacks
// (kThreadStackBytes), so a few thousand brackets from a peer would overflow a worker's stack
// wherever a part of the value is copied or dumped. Every text that comes from the network is
// parsed here instead, and one that nests deeper than its bound is refused while parsing, before
// anything recursive sees it.
//
// Thread safety: every function may be called from any thread. Nothing here logs.

#include <nlohmann/json.hpp>
#include <string_view>

namespace Utils {

// Deepest nesting taken in a cloud service's answer. The answers we read have at most 5 levels
// (the Translator's array of objects holding arrays of objects with their own objects).
constexpr int kMaxAnswerDepth = 64;

// How a bounded parse ended.
enum class JsonParseStatus {
  kParsed,
  kNotJson,  // not strict JSON, or a number beyond a double
  kTooDeep,  // more than maxDepth arrays and objects open at once
};

// What a text that is not JSON gives: a discarded value, or nlohmann::json's own exception
// (parse_error; out_of_range for a number beyond a double), whose message names the position.
enum class OnNotJson { kDiscard, kThrow };

// Parses `text` as strict JSON (no comments; nothing but white space after the value) holding at
// most `maxDepth` arrays and objects inside one another: with maxDepth 2, [[1]] is taken and
// [[[1]]] is not; 0 takes scalars only. A text that nests deeper is refused as soon as the parser
// reaches the first level too many, and gives a discarded value (is_discarded()) without an
// exception. A text that is not JSON gives a discarded value too, or throws with
// OnNotJson::kThrow. *status, when not null, says which of the three it was.
nlohmann::json parseJsonBounded(std::string_view text, int maxDepth,
                                JsonParseStatus* status = nullptr,
                                OnNotJson onNotJson = OnNotJson::kDiscard);

}  // namespace Utils
