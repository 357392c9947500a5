// Command rows of parallel missions: repository operations.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "graph/capture.hpp"
#include "missions/records.hpp"
#include "missions/registry.hpp"
#include "missions/scan.hpp"
#include "missions/worktree.hpp"
#include "support/paths.hpp"

namespace commands {
namespace {

namespace pm = parallel_mission;

using RepoRoot = std::optional<std::string>;

Reply scan(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto result = pm::scan(**allowlist, std::get<0>(*args));
  if (!result) return std::unexpected(std::move(result.error()));
  return pm::to_json(*result);
}

Reply registry_read(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto file = pm::parallel_mission_registry_read(**allowlist, std::get<0>(*args));
  if (!file) return std::unexpected(std::move(file.error()));
  return pm::to_wire(*file);
}

Reply registry_update_worker(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"), arg<std::string>("workerId"),
                        arg<pm::MissionControlRegistryWorkerUpdate>("update"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [root, worker_id, update] = *args;
  auto file = pm::parallel_mission_registry_update_worker(**allowlist, **store, c.app.emitter, root, worker_id, update);
  if (!file) return std::unexpected(std::move(file.error()));
  return pm::to_wire(*file);
}

Reply registry_refresh(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto file = pm::parallel_mission_registry_refresh_from_scan(**allowlist, **store, c.app.emitter, std::get<0>(*args));
  if (!file) return std::unexpected(std::move(file.error()));
  return pm::to_wire(*file);
}

Reply worktree_create(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"), arg<pm::MissionControlWorktreeCreateRequest>("request"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [root, request] = *args;
  auto result = pm::parallel_mission_worktree_create(**allowlist, **store, c.app.emitter, root, request);
  if (!result) return std::unexpected(std::move(result.error()));
  return pm::to_json(*result);
}

// Scan, refresh and creation run git per worktree, and the registry commands wait on its lock:
// all of them on the blocking pool, so no keystroke waits behind them.
constexpr CommandRow kRows[] = {
    {"parallel_mission_physical_merge", Mode::SyncLong, not_implemented},
    {"parallel_mission_registry_read", Mode::SyncLong, registry_read},
    {"parallel_mission_registry_refresh_from_scan", Mode::SyncLong, registry_refresh},
    {"parallel_mission_registry_update_worker", Mode::SyncLong, registry_update_worker},
    {"parallel_mission_scan", Mode::SyncLong, scan},
    {"parallel_mission_snapshot", Mode::Sync, not_implemented},
    {"parallel_mission_state_doctor", Mode::Sync, not_implemented},
    {"parallel_mission_verification_command_run", Mode::SyncLong, not_implemented},
    {"parallel_mission_worktree_create", Mode::SyncLong, worktree_create},
    {"parallel_mission_worktree_remove", Mode::SyncLong, not_implemented},
};

}  // namespace

std::span<const CommandRow> missions_repo_rows() { return kRows; }

}  // namespace commands
