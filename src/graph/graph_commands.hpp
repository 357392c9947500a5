// The graph commands at the root of the back end: the standard edge that the application's own
// operations append, a node's matching text, the general graph query and the two previews of
// what the graph looks like once it leaves the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/capture.hpp"

namespace graph_commands {

// The confirmed edge "{from}__{kind}__{to}" with "veskel" evidence stamped now. The kind is not
// validated here (append_edge does). Never fails.
nlohmann::json edge_value(std::string_view startup_id, std::string_view from,
                          std::string_view kind, std::string_view to, std::string_view detail);

// node_id, title, body, domain, node_type, artifact_type, action_kind, risk and status joined by
// single blanks (non-strings count as empty), ASCII letters lower-cased.
std::string value_text(const nlohmann::json& node);

// `text` cut at runs of Unicode white space, ASCII-lower-cased; duplicates kept.
std::vector<std::string> query_terms(std::string_view text);

// The keyword score of a node for the terms (0 without terms).
std::uint64_t graph_query_score(const nlohmann::json& node, const std::vector<std::string>& terms);

// A ranking service: (query, candidate texts, number wanted) -> (candidate index, score) pairs
// in the service's order, or nothing when it cannot be reached or answers unusably.
using RankedIndices = std::vector<std::pair<std::size_t, double>>;
using BrainRanker = std::function<std::optional<RankedIndices>(
    const std::string& query, const std::vector<std::string>& candidates, std::size_t wanted)>;

// Shared state through which the set-up hook plugs the AI-brain client into graph_query. When
// it is not registered, ranking is local.
struct BrainRank {
  BrainRanker rank;
};

struct GraphQuery {
  std::optional<std::string> startup_id;
  std::optional<std::vector<std::string>> node_types;
  std::optional<std::vector<std::string>> provenance;
  std::optional<std::string> domain;
  std::optional<std::string> text;
  std::optional<std::uint64_t> limit;
};

inline constexpr std::uint64_t kQueryDefaultLimit = 80;
inline constexpr std::uint64_t kQueryMaxLimit = 20000;
inline constexpr std::size_t kRankCandidateChars = 400;

// Matching nodes best first; work items carry their derived status and latest activity. An
// empty `ranker` means the service is unavailable. Never fails.
// Served from an index of the store's current snapshot (built on the first query after a write),
// so a text query touches only the nodes whose text holds a term.
std::vector<nlohmann::json> graph_query(capture::GraphStore& store, const GraphQuery& query,
                                        const BrainRanker& ranker = {});
// The same answer from a plain pass over every node: the yardstick the index is tested against.
std::vector<nlohmann::json> graph_query_scan(capture::GraphStore& store, const GraphQuery& query,
                                             const BrainRanker& ranker = {});

inline constexpr std::uint64_t kPreviewDefaultLimit = 500;
inline constexpr std::uint64_t kPreviewMaxLimit = 2000;

// The six-key cloud projection of the redacted nodes (optionally of one startup, at most the
// limit: 500 by default, 2000 at most).
std::vector<nlohmann::json> graph_cloud_sync_preview(capture::GraphStore& store,
                                                     const std::optional<std::string>& startup_id,
                                                     std::optional<std::uint64_t> limit);
// The redacted nodes and edges a support export would carry, with the boundary's description.
nlohmann::json graph_support_export_preview(capture::GraphStore& store,
                                            const std::optional<std::string>& startup_id,
                                            std::optional<std::uint64_t> limit);

}  // namespace graph_commands
