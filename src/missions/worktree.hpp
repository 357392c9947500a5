// The safe worktree factory: one new worker worktree on a new `parallel/` branch beside the
// captain's checkout, recorded in the registry and mirrored in the graph. It validates every
// input and refuses ("already_exists", "blocked") before its only changing git command.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/capture.hpp"
#include "missions/records.hpp"
#include "missions/state_files.hpp"
#include "support/events.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

struct MissionControlWorktreeCreateResult {
  std::string status;  // created, already_exists, blocked
  std::string message;
  std::optional<MissionControlRegistryWorker> worker;
  MissionControlRegistryFile registry;
  std::string setup_command;
  std::filesystem::path repo_root;  // the resolved root; not part of the reply
};
nlohmann::json to_json(const MissionControlWorktreeCreateResult& result);

// The trimmed name, or "branch name must be a safe parallel/* git branch".
std::expected<std::string, std::string> validate_parallel_branch_name(std::string_view branch);

// The trimmed path (not canonicalised) when it is absolute, free of "..", and its parent is the
// repo root's parent and its name starts with "{repo name}-".
std::expected<std::string, std::string> validate_sibling_worktree_path(const std::filesystem::path& repo_root,
                                                                       std::string_view path);

// Lines of git output split at "\n" (a "\r" before it removed), untrimmed; a final line break
// ends the last line rather than starting an empty one.
std::vector<std::string> split_git_lines(std::string_view output);

// The lines of `git status --short --branch` that make the captain checkout dirty: all but
// git's "##" branch line and the program's own state.
std::vector<std::string> captain_dirty_lines(std::string_view status_output);

// How far main is ahead of and behind origin/main; (0, 0) when git cannot tell (no origin).
std::pair<std::uint32_t, std::uint32_t> main_ahead_behind(const std::filesystem::path& repo_root);

// None when the captain checkout is clean (the program's own state aside) and in step with
// origin/main; else the blocking message. A failing `git status` is the error.
std::expected<std::optional<std::string>, std::string> captain_worktree_blocker(const std::filesystem::path& repo_root);

// `git worktree add -b {branch} {path} HEAD` in the repo root, 600 s at most.
std::expected<void, std::string> git_worktree_add(const std::filesystem::path& repo_root, std::string_view branch,
                                                  const std::string& worktree_path);

// "git worktree add -b '{branch}' '{path}' HEAD", each single-quoted for a POSIX shell.
std::string worktree_setup_command(std::string_view branch, std::string_view path);

// Updates the worker of that id in place or inserts it in id order; returns a copy.
MissionControlRegistryWorker upsert_created_worktree_worker(MissionControlRegistryFile& registry,
                                                            const std::string& worker_id, const std::string& branch,
                                                            const std::string& worktree_path,
                                                            const std::optional<std::string>& head,
                                                            const std::string& result_doc_path, std::int64_t now_ms);

// Validation, refusals, `git worktree add` and the registry upsert (no graph, no event).
std::expected<MissionControlWorktreeCreateResult, std::string> parallel_mission_worktree_create_inner(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root,
    const MissionControlWorktreeCreateRequest& request, const StateOptions& options = {});

// The inner steps, then for a created worktree its graph records and "mission-control:changed".
std::expected<MissionControlWorktreeCreateResult, std::string> parallel_mission_worktree_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlWorktreeCreateRequest& request,
    const StateOptions& options = {});

}  // namespace parallel_mission
