// The graph mirror of registry workers: the work-item node of a worker, the action node of one
// event on it, the two status maps, and the whole-second time text of mission graph records.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "missions/records.hpp"

namespace parallel_mission {

// "working", "reviewing", "ready" → "in_progress"; "blocked" → "needs_user"; "merged",
// "rejected" → "closed"; anything else → "new". Exact comparison.
std::string_view registry_status_to_work_item_status(std::string_view status);
// "running", "ready_for_review", "final_gate" → "in_progress"; "blocked" → "needs_user";
// "accepted", "cancelled" → "closed"; anything else → "new".
std::string_view completion_status_to_work_item_status(std::string_view status);

// RFC 3339 UTC with whole seconds and "Z" (floor division of the milliseconds); the current
// time for a value outside the years 0 to 9999.
std::string mission_time_text(std::int64_t ms);

// "mission-control/work_item/registry-worker-{repo key}-{worker segment}".
nlohmann::json registry_worker_node(const std::filesystem::path& repo_root, std::string_view registry_path,
                                    const MissionControlRegistryWorker& worker);

// FNV-1a of kind, id, status, updated_at_ms and captain note joined by U+001F.
std::uint64_t registry_worker_event_hash(const MissionControlRegistryWorker& worker, std::string_view action_kind);

// "mission-control/action/{kind segment}-{repo key}-{worker segment}-{16 hex}".
nlohmann::json registry_worker_action_node_with_kind(const std::filesystem::path& repo_root,
                                                     std::string_view registry_path,
                                                     const MissionControlRegistryWorker& worker,
                                                     std::string_view action_kind);

}  // namespace parallel_mission
