// The fast path of the JSON Lines parser: simdjson's DOM parser, its tree copied into the
// nlohmann::json values the store hands out. Part of graph_index; only graph_index.cpp calls it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace graph_index {

// The value of `text` (one trimmed line, already within the nesting cap), exactly as
// nlohmann::json::parse would build it: same types, same numbers, the last of duplicate keys.
// nullopt when simdjson rejects the text or the result could differ (a zero integer, whose
// sign simdjson does not keep); the caller then parses it the exact, slow way, so error
// messages never come from here. Thread-safe: each thread keeps its own parser.
std::optional<nlohmann::json> fast_parse_value(std::string_view text);

}  // namespace graph_index
