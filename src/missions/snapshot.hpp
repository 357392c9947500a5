// The mission snapshot: the scan, the registry, the twelve record files and the state doctor's
// report in one answer, each part in its own section {value, error} so that one unreadable file
// fails only its own section. It writes no state file and emits nothing; like the record read
// commands it mirrors into the graph a record whose mirror is missing (a crash between the
// record's write and its mirror).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "graph/capture.hpp"
#include "missions/state_files.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

// A part that loaded (value), failed (error) or was not asked for (neither).
struct MissionControlSnapshotSection {
  nlohmann::json value;  // null when not loaded
  std::optional<std::string> error;
};

struct MissionControlSnapshot {
  std::string repo_root;
  std::int64_t loaded_at_ms = 0;
  MissionControlSnapshotSection scan, registry, completion_runs, verification_runs, review_snapshots,
      merge_decisions, merge_receipts, worktree_cleanup_receipts, reissue_events, review_findings,
      external_approvals, execution_receipts, learning_events, human_acceptances, state_doctor;
};
nlohmann::json to_json(const MissionControlSnapshot& snapshot);
// The same, moving the sections' values instead of copying them (a snapshot can be megabytes).
nlohmann::json to_json(MissionControlSnapshot&& snapshot);

// Resolves the root (its error is the only one), then loads each part; an absent flag counts
// as true. `store` takes the mirror catch-up and goes to the state doctor.
std::expected<MissionControlSnapshot, std::string> parallel_mission_snapshot(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, const std::optional<std::string>& repo_root,
    std::optional<bool> include_scan, std::optional<bool> include_state_doctor, const StateOptions& options = {});

}  // namespace parallel_mission
