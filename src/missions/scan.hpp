// The worktree scan: a read-only snapshot of a repository's worktrees (branch, head, changed
// files, result documents) and of the files that put parallel workers on a collision course.
// It writes nothing, takes no lock and emits nothing; per worktree it runs at most three git
// commands (status, branch diff, HEAD's commit time), plus two for the whole repository.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "missions/records.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

// One worktree as `git worktree list --porcelain` lists it.
struct WorktreeEntry {
  std::string path;
  std::optional<std::string> head;
  std::optional<std::string> branch;  // "refs/heads/" removed
  bool detached = false;
  bool prunable = false;
  bool operator==(const WorktreeEntry&) const = default;
};

struct ChangedFile {
  std::string path;
  std::string status;  // untracked, renamed, deleted, added, modified, changed
  std::string source;  // dirty, branch, dirty+branch
  bool shared_hub = false;
};

struct ResultDocStatus {
  bool present = false;
  std::optional<std::string> path, markdown, read_error;
  bool truncated = false;
};

struct MainWorktreeStatus {
  std::string path;
  std::optional<std::string> branch, head;
  bool dirty = false;
  std::vector<std::string> status_lines;
  std::optional<std::uint32_t> ahead, behind;
  bool diverged = false;
};

struct WorkerWorktreeStatus {
  std::string id;
  std::string path;
  std::optional<std::string> branch, head;
  bool dirty = false;
  std::vector<std::string> status_lines;
  std::vector<ChangedFile> changed_files;
  ResultDocStatus result_doc;
  bool is_parallel_worker = false;
  // Committer time of HEAD in ms since the epoch; none when git cannot tell (no commit yet).
  std::optional<std::int64_t> head_committed_at_ms;
};

struct CollisionRisk {
  std::string path;
  std::vector<std::string> workers;
  std::string risk;    // red, yellow
  std::string reason;
};

struct ParallelMissionScan {
  std::string repo_root;
  std::int64_t scanned_at_ms = 0;
  MainWorktreeStatus main;
  std::vector<WorkerWorktreeStatus> worktrees;
  std::vector<CollisionRisk> collisions;
  std::vector<std::string> warnings;
};

// The result documents' folder inside a worktree, and the largest one that is read.
inline constexpr std::string_view kResultDocsFolder = "docs/parallel-work/2026-06-17-results";
inline constexpr std::size_t kResultDocLimit = 131072;

// Entries in git's order. Never fails: lines it does not know are skipped.
std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view output);

// The status of a short-status code or a name-status field.
std::string_view classify_status_code(std::string_view code);

// Exactly one of the listed hub files, or a name ending in a lock file's name.
bool is_shared_hub_file(std::string_view path);

// Whether a short-status line names the program's own state (`.veskel/` untracked as a whole,
// or anything under `.veskel/mission-control/`): such lines never make a checkout dirty.
bool is_own_state_status_line(std::string_view line);

// What a build or test run leaves in a worktree: a path (git's form, "/" separated, a folder
// may end in "/") with a component `__pycache__`, `node_modules`, `.pytest_cache` or
// `.mypy_cache`, a first component `build`, `dist` or `target`, or a name ending in ".pyc" or
// ".pyo". The front end's missions/buildOutput.ts holds the same rule.
bool is_build_output_path(std::string_view path);

// An untracked short-status line ("?? path") whose path is build output: not a worker's change.
bool is_untracked_build_output_line(std::string_view line);

// The worker id a branch (or, without one, the worktree's folder) gives.
std::string worker_id_from_branch(const std::optional<std::string>& branch, const std::filesystem::path& path);

// The first qualifying file in the results folder in path order, or none.
std::optional<std::filesystem::path> find_result_doc(const std::filesystem::path& worktree,
                                                     std::string_view worker_id);

// What reading the document at `path` gives (never follows a symbolic link, never blocks).
ResultDocStatus read_result_doc(const std::filesystem::path& path);

// The scan of an already resolved repo root. `registry`, when given, names the workers whose
// branch (else worktree path) a worktree must match to take that worker's id.
std::expected<ParallelMissionScan, std::string> scan_repo(
    const std::filesystem::path& repo_root,
    const std::expected<MissionControlRegistryFile, std::string>* registry = nullptr);

// Resolves `repo_root` (repo.hpp), reads the registry for the worker ids, and scans.
std::expected<ParallelMissionScan, std::string> scan(paths::PathAllowlist& allowlist,
                                                     const std::optional<std::string>& repo_root);

nlohmann::json to_json(const WorktreeEntry& entry);
nlohmann::json to_json(const ParallelMissionScan& scan);

}  // namespace parallel_mission
