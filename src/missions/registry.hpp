// The worker registry `.veskel/mission-control/registry.json`: its reader and writer, the worker
// id rule, the status transitions, the worker update and the refresh from a worktree scan, and
// their mirror in the graph. Every change is a read-modify-write under the registry's lock, so
// a change made by another writer in between is never lost.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "graph/capture.hpp"
#include "missions/records.hpp"
#include "missions/scan.hpp"
#include "missions/state_files.hpp"
#include "support/events.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

inline constexpr std::string_view kRegistryPath = ".veskel/mission-control/registry.json";

// The trimmed id: 1 to 128 bytes of ASCII letters, digits, "-", "_" and ".", starting with a
// letter or digit, no "..", not ending in "."; else "worker id must be a safe single path segment".
std::expected<std::string, std::string> validate_registry_worker_id(std::string_view id);

// Whether a worker may move from `from` to `to` (the same status always may, unless `from` is
// unknown).
bool registry_transition_allowed(std::string_view from, std::string_view to);
bool is_registry_status(std::string_view status);

// A missing file reads as an empty registry (nothing is written). The canonical repo_root and
// registry_path replace what the file held; workers are ordered by id (stable).
std::expected<MissionControlRegistryFile, std::string> read_registry_file(
    const std::filesystem::path& repo_root, const StateOptions& options = {});

// Writes the registry as it stands (pretty JSON, final "\n"), atomically under its lock.
std::expected<void, std::string> write_registry_file(const std::filesystem::path& repo_root,
                                                     const MissionControlRegistryFile& registry,
                                                     const StateOptions& options = {});

// Under the registry's lock: reads it (a missing file is empty), applies `change` with one
// reading of the clock, orders the workers by id and writes it. An error of `change` writes
// nothing. Returns the registry as written.
std::expected<MissionControlRegistryFile, std::string> modify_registry_file(
    const std::filesystem::path& repo_root,
    const std::function<std::expected<void, std::string>(MissionControlRegistryFile&, std::int64_t now_ms)>& change,
    const StateOptions& options = {});

// Applies `update` to worker `worker_id` of `registry` at `now_ms` (no file, no graph).
std::expected<void, std::string> apply_worker_update(MissionControlRegistryFile& registry,
                                                     std::string_view worker_id,
                                                     const MissionControlRegistryWorkerUpdate& update,
                                                     std::int64_t now_ms);

// Folds a scan into the registry: known workers get their worktree facts, new parallel workers
// are added; nothing is removed and no status changes.
void apply_scan(MissionControlRegistryFile& registry, const ParallelMissionScan& scan);

// The worker's work-item node, its action node of `action_kind` and the "created_from" edge
// between them, appended under "mission-control". The first failure is returned.
std::expected<void, std::string> remember_registry_worker_event(capture::GraphStore& store,
                                                                const std::filesystem::path& repo_root,
                                                                const std::string& registry_path,
                                                                const MissionControlRegistryWorker& worker,
                                                                std::string_view action_kind,
                                                                std::string_view edge_detail);

// ---- Commands ----------------------------------------------------------------------------------

std::expected<MissionControlRegistryFile, std::string> parallel_mission_registry_read(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root);

std::expected<MissionControlRegistryFile, std::string> parallel_mission_registry_update_worker(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, std::string_view worker_id,
    const MissionControlRegistryWorkerUpdate& update, const StateOptions& options = {});

std::expected<MissionControlRegistryFile, std::string> parallel_mission_registry_refresh_from_scan(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const StateOptions& options = {});

}  // namespace parallel_mission
