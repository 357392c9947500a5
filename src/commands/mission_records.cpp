// Command rows of parallel missions: record stores.
#include "commands/dispatcher.hpp"

namespace commands {
namespace {

constexpr CommandRow kRows[] = {
    {"parallel_mission_completion_run_create", Mode::Sync, not_implemented},
    {"parallel_mission_completion_run_update", Mode::Sync, not_implemented},
    {"parallel_mission_completion_runs_read", Mode::Sync, not_implemented},
    {"parallel_mission_execution_receipt_create", Mode::Sync, not_implemented},
    {"parallel_mission_execution_receipts_read", Mode::Sync, not_implemented},
    {"parallel_mission_external_approval_create", Mode::Sync, not_implemented},
    {"parallel_mission_external_approvals_read", Mode::Sync, not_implemented},
    {"parallel_mission_human_acceptance_create", Mode::Sync, not_implemented},
    {"parallel_mission_human_acceptances_read", Mode::Sync, not_implemented},
    {"parallel_mission_learning_event_create", Mode::Sync, not_implemented},
    {"parallel_mission_learning_events_read", Mode::Sync, not_implemented},
    {"parallel_mission_merge_decision_create", Mode::Sync, not_implemented},
    {"parallel_mission_merge_decisions_read", Mode::Sync, not_implemented},
    {"parallel_mission_merge_receipt_create", Mode::Sync, not_implemented},
    {"parallel_mission_merge_receipts_read", Mode::Sync, not_implemented},
    {"parallel_mission_reissue_event_create", Mode::Sync, not_implemented},
    {"parallel_mission_reissue_events_read", Mode::Sync, not_implemented},
    {"parallel_mission_review_finding_create", Mode::Sync, not_implemented},
    {"parallel_mission_review_findings_read", Mode::Sync, not_implemented},
    {"parallel_mission_review_snapshot_create", Mode::Sync, not_implemented},
    {"parallel_mission_review_snapshots_read", Mode::Sync, not_implemented},
    {"parallel_mission_verification_runs_read", Mode::Sync, not_implemented},
    {"parallel_mission_worktree_cleanup_receipt_create", Mode::Sync, not_implemented},
    {"parallel_mission_worktree_cleanup_receipts_read", Mode::Sync, not_implemented},
};

}  // namespace

std::span<const CommandRow> mission_records_rows() { return kRows; }

}  // namespace commands
