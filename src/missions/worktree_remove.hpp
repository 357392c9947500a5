// Guarded removal of a worker's worktree folder: only a sibling folder of the repo root that
// exists, is not the captain's checkout, is listed by git (on the expected branch, when one is
// given) and has no local changes, untracked files included. `git worktree remove` runs
// without force, so git refuses whatever it deems unsafe, and a second listing confirms the
// removal before a receipt is written. Never deletes a branch or a file itself, never touches
// the registry.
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

struct MissionControlWorktreeRemoveResult {
  std::string status;  // removed, blocked, failed
  std::string message;
  std::string command;  // the shell form, for the user to copy
  std::optional<MissionControlWorktreeCleanupReceipt> receipt;
  MissionControlWorktreeCleanupReceiptsFile receipts;  // as written, or as read
  std::filesystem::path repo_root;                     // not part of the reply
};
nlohmann::json to_json(const MissionControlWorktreeRemoveResult& result);

// "git worktree remove '{path}'", single quotes in the path written as '\''.
std::string worktree_remove_command(std::string_view path);

// Guards, removal, confirmation and the receipt; no graph, no event. "blocked" and "failed"
// write nothing. Errors: the request's, the root's, a git that fails where a guard needs it,
// "git worktree remove failed to start: {}", the receipt's write.
std::expected<MissionControlWorktreeRemoveResult, std::string> parallel_mission_worktree_remove_inner(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root,
    const MissionControlWorktreeRemoveRequest& request, const StateOptions& options = {});

// The inner steps, then for a written receipt its graph mirror and "mission-control:changed"
// ("worktree_remove", the receipt's id).
std::expected<MissionControlWorktreeRemoveResult, std::string> parallel_mission_worktree_remove(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlWorktreeRemoveRequest& request,
    const StateOptions& options = {});

}  // namespace parallel_mission
