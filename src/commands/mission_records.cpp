// Command rows of parallel missions: record stores.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "missions/records.hpp"
#include "missions/state_files.hpp"
#include "support/paths.hpp"

namespace commands {
namespace {

// A record read: `repoRoot` (optional), then the allowlist the resolved root must lie in.
template <auto Read>
Reply record_read(const Call& c) {
  auto args = read_args(c, arg<std::optional<std::string>>("repoRoot"));
  if (!args) return std::unexpected(args.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto file = Read(**allowlist, std::get<0>(*args));
  if (!file) return std::unexpected(std::move(file.error()));
  return parallel_mission::to_wire(*file);
}

namespace pm = parallel_mission;

constexpr CommandRow kRows[] = {
    {"parallel_mission_completion_run_create", Mode::Sync, not_implemented},
    {"parallel_mission_completion_run_update", Mode::Sync, not_implemented},
    {"parallel_mission_completion_runs_read", Mode::SyncLong, record_read<pm::parallel_mission_completion_runs_read>},
    {"parallel_mission_execution_receipt_create", Mode::Sync, not_implemented},
    {"parallel_mission_execution_receipts_read", Mode::SyncLong, record_read<pm::parallel_mission_execution_receipts_read>},
    {"parallel_mission_external_approval_create", Mode::Sync, not_implemented},
    {"parallel_mission_external_approvals_read", Mode::SyncLong, record_read<pm::parallel_mission_external_approvals_read>},
    {"parallel_mission_human_acceptance_create", Mode::Sync, not_implemented},
    {"parallel_mission_human_acceptances_read", Mode::SyncLong, record_read<pm::parallel_mission_human_acceptances_read>},
    {"parallel_mission_learning_event_create", Mode::Sync, not_implemented},
    {"parallel_mission_learning_events_read", Mode::SyncLong, record_read<pm::parallel_mission_learning_events_read>},
    {"parallel_mission_merge_decision_create", Mode::Sync, not_implemented},
    {"parallel_mission_merge_decisions_read", Mode::SyncLong, record_read<pm::parallel_mission_merge_decisions_read>},
    {"parallel_mission_merge_receipt_create", Mode::Sync, not_implemented},
    {"parallel_mission_merge_receipts_read", Mode::SyncLong, record_read<pm::parallel_mission_merge_receipts_read>},
    {"parallel_mission_reissue_event_create", Mode::Sync, not_implemented},
    {"parallel_mission_reissue_events_read", Mode::SyncLong, record_read<pm::parallel_mission_reissue_events_read>},
    {"parallel_mission_review_finding_create", Mode::Sync, not_implemented},
    {"parallel_mission_review_findings_read", Mode::SyncLong, record_read<pm::parallel_mission_review_findings_read>},
    {"parallel_mission_review_snapshot_create", Mode::Sync, not_implemented},
    {"parallel_mission_review_snapshots_read", Mode::SyncLong, record_read<pm::parallel_mission_review_snapshots_read>},
    {"parallel_mission_verification_runs_read", Mode::SyncLong, record_read<pm::parallel_mission_verification_runs_read>},
    {"parallel_mission_worktree_cleanup_receipt_create", Mode::Sync, not_implemented},
    {"parallel_mission_worktree_cleanup_receipts_read", Mode::SyncLong, record_read<pm::parallel_mission_worktree_cleanup_receipts_read>},
};

}  // namespace

std::span<const CommandRow> mission_records_rows() { return kRows; }

}  // namespace commands
