// Creating mission records, and updating completion runs: one procedure for every kind.
//
// A create resolves the repo root and then, holding the record file's lock from the read to the
// rename (update_record_file), reads the file (a missing one is empty), reads the clock once,
// validates the draft in the kind's fixed order (the first failure is the answer and nothing is
// written), makes the id, puts the record first, sorts the records newest first (stable, so a
// record of the same millisecond as an older one stands before it) and writes the file. Only
// then, without the lock, the record is mirrored into the graph and "mission-control:changed"
// is announced. A mirror that fails after the write answers mirror_failed_message (the record
// is stored; no event). Concurrent creates from any process never lose a record.
//
// Each kind contributes only its `make_*` (validation, id, record) and its remember operation.
// Commands block on the file's lock and the graph store's: callers run them off the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "graph/capture.hpp"
#include "missions/records.hpp"
#include "missions/state_files.hpp"
#include "support/events.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

template <class File, class Record>
struct CreatedRecord {
  std::filesystem::path repo_root;  // resolved
  File file;                        // the envelope as written
  Record record;                    // the new (or updated) record
};

template <class File>
using CreatedIn = CreatedRecord<File, typename File::RecordType>;

// "Davedaz Udedizo {label} record {id} was stored, but its graph mirror failed: {store error}"
// (label: the file's label, e.g. "merge receipts", "worktree cleanup receipts", "verification runs").
std::string mirror_failed_message(std::string_view label, std::string_view id, std::string_view store_error);

// The newest record: the greatest created_at_ms (updated_at_ms for completion runs), a tie going
// to the record stored later, which in a file as written (newest first, later-stored first
// among equal times) is the earlier one. Null for no records.
template <class Record>
const Record* newest_record(const std::vector<Record>& records) {
  auto key = [](const Record& r) {
    if constexpr (std::is_same_v<Record, MissionControlCompletionRun>) return r.updated_at_ms;
    else return r.created_at_ms;
  };
  const Record* best = nullptr;
  for (const auto& r : records)
    if (!best || key(r) > key(*best)) best = &r;
  return best;
}

// The reply of a create or update: the envelope as written plus "created_id", the id of the
// record stored or updated (the file itself keeps its five members).
template <class File, class Record>
nlohmann::json created_reply(const CreatedRecord<File, Record>& created) {
  nlohmann::json reply = to_wire(created.file);
  reply["created_id"] = created.record.id;
  return reply;
}

// ---- Completion runs: derived values ---------------------------------------------------------------

// "light": DIRECTIVE, GATE; "standard" adds INTENT, REVIEW; "high_risk" adds HUMAN_APPROVAL;
// "epic_parallel" adds MULTI_AGENT_INTEGRATION_GATE_DESIGN. Nothing for another text.
std::vector<std::string> completion_required_controls(std::string_view risk_level);
// "high_risk" and "epic_parallel".
bool completion_human_approval_required(std::string_view risk_level);
// The first next actions of a run with `packet_count` worker packets.
std::vector<std::string> completion_initial_next_actions(std::size_t packet_count);

// ---- Validation, id and record of each kind (pure) ---------------------------------------------------
// The record a valid draft makes at `created_at_ms` in a file holding `existing`, or the first
// failing check's message.

std::expected<MissionControlCompletionRun, std::string> make_completion_run(
    const MissionControlCompletionRunDraft& draft, std::int64_t created_at_ms,
    const MissionControlCompletionRunsFile& existing);
std::expected<MissionControlReviewSnapshot, std::string> make_review_snapshot(
    const MissionControlReviewSnapshotDraft& draft, std::int64_t created_at_ms,
    const MissionControlReviewSnapshotsFile& existing);
std::expected<MissionControlMergeDecision, std::string> make_merge_decision(
    const MissionControlMergeDecisionDraft& draft, std::int64_t created_at_ms,
    const MissionControlMergeDecisionsFile& existing);
std::expected<MissionControlMergeReceipt, std::string> make_merge_receipt(
    const MissionControlMergeReceiptDraft& draft, std::int64_t created_at_ms,
    const MissionControlMergeReceiptsFile& existing);
std::expected<MissionControlWorktreeCleanupReceipt, std::string> make_worktree_cleanup_receipt(
    const MissionControlWorktreeCleanupReceiptDraft& draft, std::int64_t created_at_ms,
    const MissionControlWorktreeCleanupReceiptsFile& existing);
std::expected<MissionControlReissueEvent, std::string> make_reissue_event(
    const MissionControlReissueEventDraft& draft, std::int64_t created_at_ms,
    const MissionControlReissueEventsFile& existing);
std::expected<MissionControlReviewFinding, std::string> make_review_finding(
    const MissionControlReviewFindingDraft& draft, std::int64_t created_at_ms,
    const MissionControlReviewFindingsFile& existing);
std::expected<MissionControlExternalApproval, std::string> make_external_approval(
    const MissionControlExternalApprovalDraft& draft, std::int64_t created_at_ms,
    const MissionControlExternalApprovalsFile& existing);
std::expected<MissionControlExecutionReceipt, std::string> make_execution_receipt(
    const MissionControlExecutionReceiptDraft& draft, std::int64_t created_at_ms,
    const MissionControlExecutionReceiptsFile& existing);
std::expected<MissionControlLearningEvent, std::string> make_learning_event(
    const MissionControlLearningEventDraft& draft, std::int64_t created_at_ms,
    const MissionControlLearningEventsFile& existing);
std::expected<MissionControlHumanAcceptance, std::string> make_human_acceptance(
    const MissionControlHumanAcceptanceDraft& draft, std::int64_t created_at_ms,
    const MissionControlHumanAcceptancesFile& existing);

// Applies `update` to `run` in the update's key order and stamps updated_at_ms = `now_ms`
// (also for an empty update). On failure `run` may be half changed: callers drop it.
std::expected<void, std::string> apply_completion_run_update(MissionControlCompletionRun& run,
                                                             const MissionControlCompletionRunUpdate& update,
                                                             std::int64_t now_ms);

// ---- Storing without graph or event ---------------------------------------------------------------

// The locked cycle of the header on an already resolved root: `make` gets the envelope as read
// and the one clock reading and returns the new record. Errors: the reader's, `make`'s, the
// writer's and the lock's texts; nothing is written on any of them.
template <class File>
std::expected<CreatedIn<File>, std::string> store_new_record(
    const std::filesystem::path& repo_root,
    const std::function<std::expected<typename File::RecordType, std::string>(const File&, std::int64_t)>& make,
    const StateOptions& options = {});

// Validate, id, append, sort, write under the state-file lock; no graph, no event.
std::expected<CreatedRecord<MissionControlMergeReceiptsFile, MissionControlMergeReceipt>, std::string>
parallel_mission_merge_receipt_create_inner(paths::PathAllowlist& allowlist,
                                            const std::optional<std::string>& repo_root,
                                            const MissionControlMergeReceiptDraft& draft,
                                            const StateOptions& options = {});
std::expected<CreatedRecord<MissionControlWorktreeCleanupReceiptsFile, MissionControlWorktreeCleanupReceipt>,
              std::string>
parallel_mission_worktree_cleanup_receipt_create_inner(paths::PathAllowlist& allowlist,
                                                       const std::optional<std::string>& repo_root,
                                                       const MissionControlWorktreeCleanupReceiptDraft& draft,
                                                       const StateOptions& options = {});

// ---- Commands: store, mirror, announce ------------------------------------------------------------
// Event kinds: the command's name without "parallel_mission_" ("reissue_event_create", ...),
// with the new record's id.

#define PLORIN_RECORD_CREATE(name, File, Draft)                                                        \
  std::expected<CreatedIn<File>, std::string> parallel_mission_##name##_create(                       \
      paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,          \
      const std::optional<std::string>& repo_root, const Draft& draft, const StateOptions& options = {});

PLORIN_RECORD_CREATE(completion_run, MissionControlCompletionRunsFile, MissionControlCompletionRunDraft)
PLORIN_RECORD_CREATE(review_snapshot, MissionControlReviewSnapshotsFile, MissionControlReviewSnapshotDraft)
PLORIN_RECORD_CREATE(merge_decision, MissionControlMergeDecisionsFile, MissionControlMergeDecisionDraft)
PLORIN_RECORD_CREATE(merge_receipt, MissionControlMergeReceiptsFile, MissionControlMergeReceiptDraft)
PLORIN_RECORD_CREATE(worktree_cleanup_receipt, MissionControlWorktreeCleanupReceiptsFile,
                     MissionControlWorktreeCleanupReceiptDraft)
PLORIN_RECORD_CREATE(reissue_event, MissionControlReissueEventsFile, MissionControlReissueEventDraft)
PLORIN_RECORD_CREATE(review_finding, MissionControlReviewFindingsFile, MissionControlReviewFindingDraft)
PLORIN_RECORD_CREATE(external_approval, MissionControlExternalApprovalsFile, MissionControlExternalApprovalDraft)
PLORIN_RECORD_CREATE(execution_receipt, MissionControlExecutionReceiptsFile, MissionControlExecutionReceiptDraft)
PLORIN_RECORD_CREATE(learning_event, MissionControlLearningEventsFile, MissionControlLearningEventDraft)
PLORIN_RECORD_CREATE(human_acceptance, MissionControlHumanAcceptancesFile, MissionControlHumanAcceptanceDraft)

#undef PLORIN_RECORD_CREATE

// Validates `run_id` (run id rule), finds the run ("completion-control run {} is not tracked"),
// applies `update`, stamps it, moves it to the front and writes the file; then mirrors the run
// ("mission_control_completion_run_updated") and announces "completion_run_update".
std::expected<CreatedIn<MissionControlCompletionRunsFile>, std::string> parallel_mission_completion_run_update(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, std::string_view run_id,
    const MissionControlCompletionRunUpdate& update, const StateOptions& options = {});

// ---- Reads that catch the graph mirror up ----------------------------------------------------------
// `parallel_mission_<kind>_read_and_mirror`: the kind's read (as `parallel_mission_<kind>_read`),
// then every record whose graph mirror is missing (a program killed between the write and the
// mirror) is mirrored now, idempotently; this process remembers what it has seen mirrored, so
// later reads look only at new records. A mirror failure is logged and tried again on the next
// read; the answer is the file either way. Completion runs get the action of their create, or of
// their last update once updated.

// `parallel_mission_<kind>_read_and_mirror_at`: the same for an already resolved root, read with
// `options` (the snapshot's).

#define PLORIN_MIRRORED_READ(name, File)                                                     \
  std::expected<File, std::string> parallel_mission_##name##_read_and_mirror(               \
      paths::PathAllowlist& allowlist, capture::GraphStore& store,                          \
      const std::optional<std::string>& repo_root);                                         \
  std::expected<File, std::string> parallel_mission_##name##_read_and_mirror_at(            \
      capture::GraphStore& store, const std::filesystem::path& repo_root, const StateOptions& options);

PLORIN_MIRRORED_READ(completion_runs, MissionControlCompletionRunsFile)
PLORIN_MIRRORED_READ(review_snapshots, MissionControlReviewSnapshotsFile)
PLORIN_MIRRORED_READ(review_findings, MissionControlReviewFindingsFile)
PLORIN_MIRRORED_READ(merge_decisions, MissionControlMergeDecisionsFile)
PLORIN_MIRRORED_READ(merge_receipts, MissionControlMergeReceiptsFile)
PLORIN_MIRRORED_READ(reissue_events, MissionControlReissueEventsFile)
PLORIN_MIRRORED_READ(learning_events, MissionControlLearningEventsFile)
PLORIN_MIRRORED_READ(worktree_cleanup_receipts, MissionControlWorktreeCleanupReceiptsFile)
PLORIN_MIRRORED_READ(verification_runs, MissionControlVerificationRunsFile)
PLORIN_MIRRORED_READ(external_approvals, MissionControlExternalApprovalsFile)
PLORIN_MIRRORED_READ(execution_receipts, MissionControlExecutionReceiptsFile)
PLORIN_MIRRORED_READ(human_acceptances, MissionControlHumanAcceptancesFile)

#undef PLORIN_MIRRORED_READ

}  // namespace parallel_mission
