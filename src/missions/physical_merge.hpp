// The guarded physical merge: a ready worker's branch merged into main in the captain's
// checkout with a merge commit, after a fixed sequence of checks of the checkout, the branch,
// the registry worker and the newest merge decision. Every merge git ran is recorded as a merge
// receipt; a failed merge is aborted at once and the abort's outcome recorded. Never pushes,
// resets, deletes a branch or a worktree, or changes the registry.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "graph/capture.hpp"
#include "missions/records.hpp"
#include "missions/state_files.hpp"
#include "support/events.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

struct MissionControlPhysicalMergeResult {
  std::string status;  // merged, conflict, failed, blocked
  std::string message;
  std::string command;
  std::optional<std::string> merge_commit;
  std::optional<MissionControlMergeReceipt> receipt;  // written by this call
  MissionControlMergeReceiptsFile receipts;           // as written, or as read for a refusal
  std::string stdout_tail, stderr_tail;               // redacted tails of git merge
  std::filesystem::path repo_root;                    // the resolved root; not part of the reply
};
nlohmann::json to_json(const MissionControlPhysicalMergeResult& result);

// The checks, the merge (600 s at most), the abort of a failed one and the receipt; no graph,
// no event. A refusal is a "blocked" result that writes nothing; a `run_id` the completion runs
// file does not hold is one. With a run, the merge commit's body is its title, an empty line and
// "Completion run: {id}". Errors: an invalid request,
// an unresolvable root, a git that fails where a check needs it, an unreadable state file, the
// receipt's write.
std::expected<MissionControlPhysicalMergeResult, std::string> parallel_mission_physical_merge_inner(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root,
    const MissionControlPhysicalMergeRequest& request, const StateOptions& options = {});

// The inner steps, then for a written receipt its graph mirror and "mission-control:changed"
// ("physical_merge", the receipt's id). A failed mirror answers the stored receipt's message.
std::expected<MissionControlPhysicalMergeResult, std::string> parallel_mission_physical_merge(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlPhysicalMergeRequest& request,
    const StateOptions& options = {});

}  // namespace parallel_mission
