// How a work item's history reads off the graph's records: which edges link a node to a work
// item, which linked nodes are its activity, and the status that activity gives it. The graph
// listings show that status and the work-item commands act on it; both read it here, with the
// records, so the two can never tell a work item's status differently. Pure: no files, no clock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "graph/record.hpp"

namespace work_item_rules {

// Whether a linked node of this type takes part in a work item's activity.
bool is_activity_type(std::string_view node_type);

// Whether an edge of `kind` links its `to` node to a work item at its `from` (outward), and its
// `from` node to a work item at its `to` (both_ways).
struct LinkRule {
  bool outward = false;
  bool both_ways = false;
};
LinkRule link_rule(std::string_view kind);

// An activity edge as the rule reads it, by its position among the edges: `key` is the 64-bit
// FNV-1a hash of the work item's side (in `by_owner`) or of the id it links to (in `by_target`).
struct ActivityLink {
  std::uint64_t key;
  std::uint32_t edge;
  bool reverse;  // the work item is the edge's `to`
  bool operator<(const ActivityLink& o) const { return key < o.key; }
};
// Every activity link of `edges`, each list sorted by key, equal keys in edge order.
struct ActivityLinks {
  std::vector<ActivityLink> by_owner, by_target;
};
ActivityLinks activity_links(const graph_record::List& edges);

// The status of `work_item` given its activity (newest first): the `work_item_status_after` of
// the first "action" that has one; else "remembered" when an "artifact" is not "input_evidence";
// else "context_ready" for any "artifact"; else "in_progress" for any "action"; else the item's
// own `status`, or "new".
std::string derived_work_item_status(const nlohmann::json& work_item,
                                     const std::vector<nlohmann::json>& activity);

// The same for an activity held as pointers into the caller's records.
std::string derived_work_item_status(const nlohmann::json& work_item,
                                     const std::vector<const nlohmann::json*>& activity);

// The same for records of the store's compact snapshot.
std::string derived_work_item_status(graph_record::Value work_item,
                                     const std::vector<graph_record::Value>& activity);

}  // namespace work_item_rules
