// Command rows of parallel missions: record stores.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "graph/capture.hpp"
#include "missions/record_create.hpp"
#include "missions/records.hpp"
#include "missions/state_files.hpp"
#include "support/paths.hpp"

namespace commands {
namespace {

// A record read: `repoRoot` (optional), then the allowlist the resolved root must lie in, and
// the graph store the read catches the records' mirror up in.
template <auto Read>
Reply record_read(const Call& c) {
  // Arguments are decoded before either state is looked up, and the first step that fails ends the
  // call with its own error. No default root is chosen here: the optional goes on to Read as it
  // was decoded.
  auto args = read_args(c, arg<std::optional<std::string>>("repoRoot"));
  if (!args) return std::unexpected(args.error());
  // `get` yields an expected around a pointer-like handle, hence `**allowlist` below: the first
  // star unwraps the expected, the second reaches the object. The error test must come first,
  // since unwrapping an expected that holds an error is undefined behaviour.
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  // Read is a template argument, so each read row of the table gets its own instance of this
  // function. It must accept an allowlist, a store and an optional root, in that order, and return
  // an expected whose value has a `to_wire` overload.
  auto file = Read(**allowlist, **store, std::get<0>(*args));
  if (!file) return std::unexpected(std::move(file.error()));
  // The namespace is spelled out because the `pm` alias is declared further down. As the call is
  // qualified, it considers the overloads declared before this template, so the `to_wire` of a new
  // record type has to come from a header included above.
  return parallel_mission::to_wire(*file);
}

namespace pm = parallel_mission;

// A create: `repoRoot`, then `draft` through the shared decoder, then the allowlist and the
// graph store. The answer is the file as written plus `created_id`.
template <class Draft, auto Create>
Reply record_create(const Call& c) {
  auto args = read_args(c, arg<std::optional<std::string>>("repoRoot"), arg<Draft>("draft"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [root, draft] = *args;
  // The trailing `{}` initialises Create's last parameter from empty braces. It has to be written
  // out even if the function declares a default, because Create is a function pointer here and
  // default arguments do not carry through a pointer.
  auto created = Create(**allowlist, **store, c.app.emitter, root, draft, {});
  if (!created) return std::unexpected(std::move(created.error()));
  return pm::created_reply(*created);
}

// Written out rather than built from record_create because the update needs a `runId` between the
// root and the body, and its function is called without a trailing `{}`. The order of steps is the
// same, and the reply goes through the same `created_reply` as that of a create.
Reply completion_run_update(const Call& c) {
  auto args = read_args(c, arg<std::optional<std::string>>("repoRoot"), arg<std::string>("runId"),
                        arg<pm::MissionControlCompletionRunUpdate>("update"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [root, run_id, update] = *args;
  auto updated = pm::parallel_mission_completion_run_update(**allowlist, **store, c.app.emitter, root, run_id, update);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return pm::created_reply(*updated);
}

// Creates, the update and reads wait on the state file's lock (and the graph store's): all on
// the blocking pool, so no keystroke waits behind them.
constexpr CommandRow kMissionRecordsRows[] = {
    {"parallel_mission_completion_run_create", Mode::SyncLong,
     record_create<pm::MissionControlCompletionRunDraft, pm::parallel_mission_completion_run_create>},
    {"parallel_mission_completion_run_update", Mode::SyncLong, completion_run_update},
    {"parallel_mission_completion_runs_read", Mode::SyncLong, record_read<pm::parallel_mission_completion_runs_read_and_mirror>},
    {"parallel_mission_execution_receipt_create", Mode::SyncLong,
     record_create<pm::MissionControlExecutionReceiptDraft, pm::parallel_mission_execution_receipt_create>},
    {"parallel_mission_execution_receipts_read", Mode::SyncLong, record_read<pm::parallel_mission_execution_receipts_read_and_mirror>},
    {"parallel_mission_external_approval_create", Mode::SyncLong,
     record_create<pm::MissionControlExternalApprovalDraft, pm::parallel_mission_external_approval_create>},
    {"parallel_mission_external_approvals_read", Mode::SyncLong, record_read<pm::parallel_mission_external_approvals_read_and_mirror>},
    {"parallel_mission_human_acceptance_create", Mode::SyncLong,
     record_create<pm::MissionControlHumanAcceptanceDraft, pm::parallel_mission_human_acceptance_create>},
    {"parallel_mission_human_acceptances_read", Mode::SyncLong, record_read<pm::parallel_mission_human_acceptances_read_and_mirror>},
    {"parallel_mission_learning_event_create", Mode::SyncLong,
     record_create<pm::MissionControlLearningEventDraft, pm::parallel_mission_learning_event_create>},
    {"parallel_mission_learning_events_read", Mode::SyncLong, record_read<pm::parallel_mission_learning_events_read_and_mirror>},
    {"parallel_mission_merge_decision_create", Mode::SyncLong,
     record_create<pm::MissionControlMergeDecisionDraft, pm::parallel_mission_merge_decision_create>},
    {"parallel_mission_merge_decisions_read", Mode::SyncLong, record_read<pm::parallel_mission_merge_decisions_read_and_mirror>},
    {"parallel_mission_merge_receipt_create", Mode::SyncLong,
     record_create<pm::MissionControlMergeReceiptDraft, pm::parallel_mission_merge_receipt_create>},
    {"parallel_mission_merge_receipts_read", Mode::SyncLong, record_read<pm::parallel_mission_merge_receipts_read_and_mirror>},
    {"parallel_mission_reissue_event_create", Mode::SyncLong,
     record_create<pm::MissionControlReissueEventDraft, pm::parallel_mission_reissue_event_create>},
    {"parallel_mission_reissue_events_read", Mode::SyncLong, record_read<pm::parallel_mission_reissue_events_read_and_mirror>},
    {"parallel_mission_review_finding_create", Mode::SyncLong,
     record_create<pm::MissionControlReviewFindingDraft, pm::parallel_mission_review_finding_create>},
    {"parallel_mission_review_findings_read", Mode::SyncLong, record_read<pm::parallel_mission_review_findings_read_and_mirror>},
    {"parallel_mission_review_snapshot_create", Mode::SyncLong,
     record_create<pm::MissionControlReviewSnapshotDraft, pm::parallel_mission_review_snapshot_create>},
    {"parallel_mission_review_snapshots_read", Mode::SyncLong, record_read<pm::parallel_mission_review_snapshots_read_and_mirror>},
    {"parallel_mission_verification_runs_read", Mode::SyncLong, record_read<pm::parallel_mission_verification_runs_read_and_mirror>},
    {"parallel_mission_worktree_cleanup_receipt_create", Mode::SyncLong,
     record_create<pm::MissionControlWorktreeCleanupReceiptDraft, pm::parallel_mission_worktree_cleanup_receipt_create>},
    {"parallel_mission_worktree_cleanup_receipts_read", Mode::SyncLong, record_read<pm::parallel_mission_worktree_cleanup_receipts_read_and_mirror>},
};

}  // namespace

// The table is a namespace-scope constant, so the span stays valid for the whole run and a caller
// may keep it. Its length comes from the array, so a new row needs no count changed. Verification
// runs have just a read row here, and completion runs have an update besides their create and
// read.
std::span<const CommandRow> mission_records_rows() { return kMissionRecordsRows; }

}  // namespace commands
