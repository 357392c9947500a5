// The context pack of a work item: its derived status and scope, its activity, the most
// relevant other records of the startup, one standing question and two suggested actions.
// Computed on demand from the graph and never stored.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"

namespace work_items {

inline constexpr std::uint64_t kContextDefaultFacts = 8;
inline constexpr std::uint64_t kContextMaxFacts = 30;
// Brain scores are clamped to this magnitude before they are scaled into integer points.
inline constexpr double kBrainScoreBound = 1e9;

// Ranks the startup's other nodes through `ranker` (empty, or an answer of nothing: the
// keyword-and-link score instead) and keeps the best `limit` (8 when absent, at most 30).
// Calls the ranker once; writes nothing. Error: "work item not found".
std::expected<nlohmann::json, std::string> workitem_context(
    capture::GraphStore& store, const std::string& startup_id, const std::string& work_item_id,
    std::optional<std::uint64_t> limit, const graph_commands::BrainRanker& ranker);

}  // namespace work_items
