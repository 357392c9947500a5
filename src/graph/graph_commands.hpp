// The graph commands at the root of the back end: the standard edge that the application's own
// operations append, a node's matching text, the general graph query and the two previews of
// what the graph looks like once it leaves the machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "graph/capture.hpp"
#include "graph/graph_search.hpp"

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
using RankFunction = std::function<std::optional<RankedIndices>(
    const std::string& query, const std::vector<std::string>& candidates, std::size_t wanted)>;

// A ranking service with an optional cheap check of whether asking it now can succeed, so a
// caller builds no candidate texts for a service it already knows to be down. Without the
// check it is always worth asking; an empty ranker is never asked.
class BrainRanker {
 public:
  BrainRanker() = default;
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, BrainRanker> &&
             std::is_constructible_v<RankFunction, F>)
  BrainRanker(F&& rank) : rank_(std::forward<F>(rank)) {}
  BrainRanker(RankFunction rank, std::function<bool()> ready)
      : rank_(std::move(rank)), ready_(std::move(ready)) {}

  explicit operator bool() const noexcept { return static_cast<bool>(rank_); }
  std::optional<RankedIndices> operator()(const std::string& query,
                                          const std::vector<std::string>& candidates,
                                          std::size_t wanted) const {
    return rank_(query, candidates, wanted);
  }
  // Not empty, and its check (if any) says the service may answer.
  bool ready() const { return rank_ && (!ready_ || ready_()); }

 private:
  RankFunction rank_;
  std::function<bool()> ready_;
};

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
// The service re-ranks only the best candidates by the local score: this many at least, three
// times the limit when that is more. The others follow in the local order.
inline constexpr std::size_t kRankCutoffMin = 300;
inline constexpr std::size_t rank_cutoff(std::uint64_t limit) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(kRankCutoffMin, 3 * limit));
}

// Matching nodes best first; work items carry their derived status and latest activity. An
// empty `ranker` means the service is unavailable. With text, the service re-ranks the first
// rank_cutoff(limit) nodes of the local order (texts built only when `ranker.ready()`); the
// nodes past the cut-off follow in the local order. Never fails.
// Served from an index of the store's current snapshot (built on the first query after a write),
// so a text query touches only the nodes whose text holds a term.
std::vector<nlohmann::json> graph_query(capture::GraphStore& store, const GraphQuery& query,
                                        const BrainRanker& ranker = {});
// The same answer from a plain pass over every node, every match sent to the service: the
// yardstick the index and the cut-off are tested against.
std::vector<nlohmann::json> graph_query_scan(capture::GraphStore& store, const GraphQuery& query,
                                             const BrainRanker& ranker = {});

// The search index of a node snapshot, shared with graph_query: built on the first call for a
// snapshot, extended when the snapshot is the previous one plus records at its end.
std::shared_ptr<const graph_search::SearchIndex> search_index(const capture::CompactSnapshot& nodes);
// How many times a new snapshot extended the index instead of rebuilding it (since start).
std::uint64_t query_index_extensions();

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
