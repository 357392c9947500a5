// A work item's history as the graph holds it: the nodes linked to it by activity edges, and
// the status shown to the user, derived from that history.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace work_items {

// Copies of the nodes linked to `work_item_id` by activity edges and of an activity type,
// each once, latest `created_at` first (byte order, stable; missing sorts last).
std::vector<nlohmann::json> work_item_activity(std::string_view work_item_id,
                                               const std::vector<nlohmann::json>& nodes,
                                               const std::vector<nlohmann::json>& edges);

// The status of `work_item` given its activity (as returned above, newest first).
std::string derived_work_item_status(const nlohmann::json& work_item,
                                     const std::vector<nlohmann::json>& activity);

// The same for an activity held as pointers into the caller's records.
std::string derived_work_item_status(const nlohmann::json& work_item,
                                     const std::vector<const nlohmann::json*>& activity);

// Whether a linked node of this type takes part in a work item's activity.
bool is_activity_type(std::string_view node_type);

// Whether an edge of `kind` links its `to` node to a work item at its `from` (outward), and its
// `from` node to a work item at its `to` (both_ways).
struct LinkRule {
  bool outward = false;
  bool both_ways = false;
};
LinkRule link_rule(std::string_view kind);

}  // namespace work_items
