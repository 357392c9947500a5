// Command rows of parallel missions: repository operations.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "graph/capture.hpp"
#include "missions/physical_merge.hpp"
#include "missions/records.hpp"
#include "missions/registry.hpp"
#include "missions/scan.hpp"
#include "missions/snapshot.hpp"
#include "missions/state_doctor.hpp"
#include "missions/repo.hpp"
#include "missions/verification_commands.hpp"
#include "missions/verification_runner.hpp"
#include "missions/verify_script.hpp"
#include "missions/worktree.hpp"
#include "missions/worktree_remove.hpp"
#include "support/paths.hpp"
#include "tools/run_buttons.hpp"

namespace commands {
namespace {

namespace pm = parallel_mission;

using RepoRoot = std::optional<std::string>;

// The scan gets the allowlist alone. Neither the graph store nor the emitter is handed over, so
// this command works even when no store is registered, unlike the handlers below that look one up.
Reply scan(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  // `read_args` yields a tuple even for a single argument, so the root is taken out by position.
  // Handlers with several arguments use a structured binding instead.
  auto result = pm::scan(**allowlist, std::get<0>(*args));
  if (!result) return std::unexpected(std::move(result.error()));
  return pm::to_json(*result);
}

// Unlike the record reads, which hand over the graph store so that the mirror can catch up, this
// read asks for no store and passes none. The reply is the registry file in its wire form, which
// the two registry commands that change it return as well.
Reply registry_read(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto file = pm::parallel_mission_registry_read(**allowlist, std::get<0>(*args));
  if (!file) return std::unexpected(std::move(file.error()));
  return pm::to_wire(*file);
}

// The binding below goes by position, so its names must stay in the order of the `arg` list: root,
// worker id, update. The reply is the registry file that the update returned, not just the changed
// worker, so the caller can replace its copy without a second read.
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

// Takes nothing but the root, since the new content comes from a scan and not from the caller. The
// store and the emitter go along as they do for a worker update, and the reply has the same wire
// form.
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

// The request is decoded as one value, so a malformed one ends the call before the allowlist or
// the store is looked up and before the repository is touched. The handler passes it on unchanged
// and leaves the rules about its content to the called function.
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

// Mirrors worktree_create with a request type of its own. Whatever the called function refuses
// comes back as this command's error text, and a reply is built only from a result that holds a
// value.
Reply worktree_remove(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"), arg<pm::MissionControlWorktreeRemoveRequest>("request"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [root, request] = *args;
  auto result = pm::parallel_mission_worktree_remove(**allowlist, **store, c.app.emitter, root, request);
  if (!result) return std::unexpected(std::move(result.error()));
  return pm::to_json(*result);
}

// The same sequence as the two worktree commands: decode, look up both states, call, encode. The
// merge starts only once both lookups have succeeded, so a missing store is reported before the
// merge function has run.
Reply physical_merge(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"), arg<pm::MissionControlPhysicalMergeRequest>("request"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [root, request] = *args;
  auto result = pm::parallel_mission_physical_merge(**allowlist, **store, c.app.emitter, root, request);
  if (!result) return std::unexpected(std::move(result.error()));
  return pm::to_json(*result);
}

Reply verification_command_run(const Call& c) {
  auto args =
      read_args(c, arg<RepoRoot>("repoRoot"), arg<pm::MissionControlVerificationCommandRunRequest>("request"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [root, request] = *args;
  // Just the check detector is set, and the other options keep their defaults. The missions code
  // receives the detector as a function value from here. The checklist and the script command
  // below hand over the same function, so what is offered, what is written and what is run rest on
  // one way of detecting checks; a change of detector has to be made in all three places.
  pm::VerificationOptions options;
  options.detect_checks = code_panel::check_commands_in;
  auto result =
      pm::parallel_mission_verification_command_run(**allowlist, **store, c.app.emitter, root, request, options);
  if (!result) return std::unexpected(std::move(result.error()));
  return pm::to_json(*result);
}

// What the Verification Checklist offers: the repository's detected checks (the code drawer's run
// buttons), the fixed entries that apply to it, its script, and the script Plorin would write.
Reply verification_commands(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  // The detector goes in as a plain argument here, where the run command sets it in its options.
  // No store is looked up, because listing the commands hands nothing to the graph.
  auto result =
      pm::parallel_mission_verification_commands(**allowlist, std::get<0>(*args), code_panel::check_commands_in);
  if (!result) return std::unexpected(std::move(result.error()));
  return pm::to_json(*result);
}

// Offers a repository without scripts/verify-local.sh one that runs its detected check command,
// or the founder's edit of it (`content`), for the Final Gate; an existing script is never touched.
Reply verify_script_create(const Call& c) {
  // `content` stays optional all the way to the called function, so that an absent text, which
  // asks for the detected command, can be told from an edit.
  auto args = read_args(c, arg<RepoRoot>("repoRoot"), arg<std::optional<std::string>>("content"),
                        arg<std::optional<bool>>("commit"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto& [root, content, commit] = *args;
  // `commit` is settled here, unlike `content`: an absent flag becomes false, so a commit is
  // requested only by an explicit true. For example, a call with just `repoRoot` passes an empty
  // content and false.
  auto result = pm::parallel_mission_verify_script_create(**allowlist, root, content, code_panel::check_commands_in,
                                                          commit.value_or(false));
  if (!result) return std::unexpected(std::move(result.error()));
  return result->to_json();
}

// The doctor gets the store to look at but no emitter, in contrast to the commands that change
// something. The reply is its report; an error means that no report could be made, which is
// different from a report that lists problems.
Reply state_doctor(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto report = pm::parallel_mission_state_doctor(**allowlist, **store, std::get<0>(*args));
  if (!report) return std::unexpected(std::move(report.error()));
  return pm::to_json(*report);
}

Reply snapshot(const Call& c) {
  auto args = read_args(c, arg<RepoRoot>("repoRoot"), arg<std::optional<bool>>("includeScan"),
                        arg<std::optional<bool>>("includeStateDoctor"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [root, include_scan, include_doctor] = *args;
  // Both flags go on as optionals, without the `value_or` that verify_script_create uses, so the
  // snapshot function can tell an unset flag from false and picks the default itself. Changing a
  // default therefore means changing that function and not this handler.
  auto result = pm::parallel_mission_snapshot(**allowlist, **store, root, include_scan, include_doctor);
  if (!result) return std::unexpected(std::move(result.error()));
  // The snapshot is moved into the encoder, which spares a copy if the encoder takes it by value.
  // `result` must not be read after this line.
  return pm::to_json(std::move(*result));
}

// Every row runs git, a check command or the scan, or waits on a state file's lock: all of them
// on the blocking pool, so no keystroke waits behind them.
constexpr CommandRow kMissionsRepoRows[] = {
    {"parallel_mission_physical_merge", Mode::SyncLong, physical_merge},
    {"parallel_mission_registry_read", Mode::SyncLong, registry_read},
    {"parallel_mission_registry_refresh_from_scan", Mode::SyncLong, registry_refresh},
    {"parallel_mission_registry_update_worker", Mode::SyncLong, registry_update_worker},
    {"parallel_mission_scan", Mode::SyncLong, scan},
    {"parallel_mission_snapshot", Mode::SyncLong, snapshot},
    {"parallel_mission_state_doctor", Mode::SyncLong, state_doctor},
    {"parallel_mission_verification_command_run", Mode::SyncLong, verification_command_run},
    {"parallel_mission_verification_commands", Mode::SyncLong, verification_commands},
    {"parallel_mission_verify_script_create", Mode::SyncLong, verify_script_create},
    {"parallel_mission_worktree_create", Mode::SyncLong, worktree_create},
    {"parallel_mission_worktree_remove", Mode::SyncLong, worktree_remove},
};

}  // namespace

// Gives the dispatcher's side a view of the table, which itself has internal linkage. The array is
// constant and lives as long as the program, so the span needs no owner.
std::span<const CommandRow> missions_repo_rows() { return kMissionsRepoRows; }

}  // namespace commands
