// The mission record types, their state-file envelopes and the drafts and updates the create
// and update commands take, with the one strict decoder and writer they all share.
//
// Decoding checks JSON syntax, the kind of every value and the width of every integer, never a
// value set or a length: that is the business of the commands that create records. A state file
// decodes whole or not at all, and its errors end " at line {} column {}"; an argument decodes
// without a position. Members are declared in stored order, which is also the array form's order
// and the order in which a missing required member is looked for.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parallel_mission {

// A decoding failure. Line 0 means no position.
struct DecodeError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

// A verification run's duration: every value from 0 to 2^128 - 1 is kept and written back.
struct U128 {
  unsigned __int128 value = 0;
  bool operator==(const U128&) const = default;
};
std::string to_string(const U128& v);

using Text = std::string;
using OptText = std::optional<std::string>;
using Texts = std::vector<std::string>;

// ---- Records ------------------------------------------------------------------------------

struct MissionControlCompletionWorkerPacket {
  Text id, title, focus, risk_level;
  Texts suggested_files, acceptance;
  Text prompt;
  bool operator==(const MissionControlCompletionWorkerPacket&) const = default;
  static std::expected<MissionControlCompletionWorkerPacket, std::string> from_arg(
      const nlohmann::json& v);
};

struct MissionControlCompletionRun {
  Text id, title;
  OptText source_request;
  Text outcome, risk_level, status, current_phase;
  Texts required_controls;
  bool human_approval_required = false;
  Texts next_actions;
  OptText captain_note;
  std::vector<MissionControlCompletionWorkerPacket> worker_packets;
  std::int64_t created_at_ms = 0, updated_at_ms = 0;
  bool operator==(const MissionControlCompletionRun&) const = default;
};

struct MissionControlRegistryWorker {
  Text id;
  OptText branch, path, head;
  Text status;
  OptText result_doc_path;
  bool result_doc_received = false;
  OptText verification_summary, captain_note;
  std::optional<std::int64_t> last_scan_seen_at_ms;
  std::int64_t created_at_ms = 0, updated_at_ms = 0;
  bool operator==(const MissionControlRegistryWorker&) const = default;
};

struct MissionControlVerificationRunRecord {
  Text id, command;
  Texts argv;
  Text cwd, status;
  std::optional<std::int32_t> exit_code;
  U128 duration_ms;
  Text stdout_tail, stderr_tail, evidence_markdown;
  std::int64_t created_at_ms = 0;
  bool operator==(const MissionControlVerificationRunRecord&) const = default;
};

struct MissionControlWorktreeCleanupReceipt {
  Text id, worker_id, status, path;
  OptText branch, command;
  Text summary;
  OptText verification_summary, note;
  nlohmann::json payload;
  std::int64_t created_at_ms = 0;
  bool operator==(const MissionControlWorktreeCleanupReceipt&) const = default;
};

struct MissionControlReviewSnapshot {
  Text id, kind;
  OptText worker_id, run_id;
  Text status, summary;
  nlohmann::json payload;
  std::int64_t created_at_ms = 0;
  bool operator==(const MissionControlReviewSnapshot&) const = default;
};

struct MissionControlMergeDecision {
  Text id, status, final_gate_status, summary;
  OptText note, snapshot_id;
  nlohmann::json payload;
  std::int64_t created_at_ms = 0;
  bool operator==(const MissionControlMergeDecision&) const = default;
};

struct MissionControlMergeReceipt {
  Text id, status;
  OptText decision_id, merge_commit;
  Text summary;
  OptText verification_summary, note;
  nlohmann::json payload;
  std::int64_t created_at_ms = 0;
  bool operator==(const MissionControlMergeReceipt&) const = default;
};

struct MissionControlReviewFinding {
  Text id, source, status;
  OptText worker_id, run_id;
  Text severity, title, detail;
  Texts evidence;
  nlohmann::json payload;
  std::int64_t created_at_ms = 0;
  bool operator==(const MissionControlReviewFinding&) const = default;
};

struct MissionControlReissueEvent {
  Text id, kind, status;
  OptText worker_id, run_id;
  Text summary;
  OptText prompt_excerpt;
  nlohmann::json payload;
  std::int64_t created_at_ms = 0;
  bool operator==(const MissionControlReissueEvent&) const = default;
};

struct MissionControlExternalApproval {
  Text id, status, action_kind;
  OptText target;
  Text risk_level, summary;
  OptText approval_note, rollback_plan;
  Texts evidence;
  nlohmann::json payload;
  std::int64_t created_at_ms = 0;
  bool operator==(const MissionControlExternalApproval&) const = default;
};

struct MissionControlExecutionReceipt {
  Text id, status, action_kind;
  OptText target;
  Text risk_level;
  OptText approval_id, provider_receipt_id;
  Text summary;
  OptText execution_note;
  Texts evidence;
  nlohmann::json payload;
  std::int64_t created_at_ms = 0;
  bool operator==(const MissionControlExecutionReceipt&) const = default;
};

struct MissionControlHumanAcceptance {
  Text id, status, target_kind;
  OptText target_id, final_gate_status;
  Text summary;
  OptText note;
  Texts evidence;
  nlohmann::json payload;
  std::int64_t created_at_ms = 0;
  bool operator==(const MissionControlHumanAcceptance&) const = default;
};

struct MissionControlLearningEvent {
  Text id, kind, status;
  OptText source, run_id, worker_id;
  Text summary, lesson;
  OptText follow_up;
  Texts evidence;
  nlohmann::json payload;
  std::int64_t created_at_ms = 0;
  bool operator==(const MissionControlLearningEvent&) const = default;
};

// ---- Envelopes: schema_version, repo_root, the file's own path, the records, updated_at_ms ----

#define PLORIN_MISSION_ENVELOPE(Type, Record, path_member, array_member) \
  struct Type {                                                          \
    using RecordType = Record;                                           \
    std::uint32_t schema_version = 1;                                    \
    std::string repo_root;                                               \
    std::string path_member;                                             \
    std::vector<Record> array_member;                                    \
    std::int64_t updated_at_ms = 0;                                      \
    std::vector<Record>& records() { return array_member; }              \
    const std::vector<Record>& records() const { return array_member; }  \
    std::string& own_path() { return path_member; }                      \
    bool operator==(const Type&) const = default;                        \
  }

PLORIN_MISSION_ENVELOPE(MissionControlRegistryFile, MissionControlRegistryWorker, registry_path, workers);
PLORIN_MISSION_ENVELOPE(MissionControlCompletionRunsFile, MissionControlCompletionRun, state_path, runs);
PLORIN_MISSION_ENVELOPE(MissionControlVerificationRunsFile, MissionControlVerificationRunRecord, state_path, runs);
PLORIN_MISSION_ENVELOPE(MissionControlWorktreeCleanupReceiptsFile, MissionControlWorktreeCleanupReceipt, state_path, receipts);
PLORIN_MISSION_ENVELOPE(MissionControlReviewSnapshotsFile, MissionControlReviewSnapshot, state_path, snapshots);
PLORIN_MISSION_ENVELOPE(MissionControlMergeDecisionsFile, MissionControlMergeDecision, state_path, decisions);
PLORIN_MISSION_ENVELOPE(MissionControlMergeReceiptsFile, MissionControlMergeReceipt, state_path, receipts);
PLORIN_MISSION_ENVELOPE(MissionControlReviewFindingsFile, MissionControlReviewFinding, state_path, findings);
PLORIN_MISSION_ENVELOPE(MissionControlReissueEventsFile, MissionControlReissueEvent, state_path, events);
PLORIN_MISSION_ENVELOPE(MissionControlExternalApprovalsFile, MissionControlExternalApproval, state_path, approvals);
PLORIN_MISSION_ENVELOPE(MissionControlExecutionReceiptsFile, MissionControlExecutionReceipt, state_path, receipts);
PLORIN_MISSION_ENVELOPE(MissionControlHumanAcceptancesFile, MissionControlHumanAcceptance, state_path, acceptances);
PLORIN_MISSION_ENVELOPE(MissionControlLearningEventsFile, MissionControlLearningEvent, state_path, events);

#undef PLORIN_MISSION_ENVELOPE

// ---- Drafts and updates (command arguments) -------------------------------------------------

#define PLORIN_MISSION_ARGUMENT(Type) \
  bool operator==(const Type&) const = default; \
  static std::expected<Type, std::string> from_arg(const nlohmann::json& v)

struct MissionControlCompletionRunDraft {
  Text title;
  OptText source_request;
  Text outcome;
  OptText risk_level, captain_note;
  std::vector<MissionControlCompletionWorkerPacket> worker_packets;
  PLORIN_MISSION_ARGUMENT(MissionControlCompletionRunDraft);
};

struct MissionControlCompletionRunUpdate {
  OptText status, current_phase, captain_note;
  std::optional<Texts> next_actions;
  PLORIN_MISSION_ARGUMENT(MissionControlCompletionRunUpdate);
};

struct MissionControlReviewSnapshotDraft {
  Text kind;
  OptText worker_id, run_id;
  Text status, summary;
  nlohmann::json payload;
  PLORIN_MISSION_ARGUMENT(MissionControlReviewSnapshotDraft);
};

struct MissionControlMergeDecisionDraft {
  Text status, final_gate_status, summary;
  OptText note, snapshot_id;
  nlohmann::json payload;
  PLORIN_MISSION_ARGUMENT(MissionControlMergeDecisionDraft);
};

struct MissionControlMergeReceiptDraft {
  Text status;
  OptText decision_id, merge_commit;
  Text summary;
  OptText verification_summary, note;
  nlohmann::json payload;
  PLORIN_MISSION_ARGUMENT(MissionControlMergeReceiptDraft);
};

struct MissionControlReviewFindingDraft {
  Text source;
  OptText status, worker_id, run_id;
  Text severity, title, detail;
  Texts evidence;
  nlohmann::json payload;
  PLORIN_MISSION_ARGUMENT(MissionControlReviewFindingDraft);
};

struct MissionControlReissueEventDraft {
  Text kind;
  OptText status, worker_id, run_id;
  Text summary;
  OptText prompt_excerpt;
  nlohmann::json payload;
  PLORIN_MISSION_ARGUMENT(MissionControlReissueEventDraft);
};

struct MissionControlLearningEventDraft {
  Text kind;
  OptText status, source, run_id, worker_id;
  Text summary, lesson;
  OptText follow_up;
  Texts evidence;
  nlohmann::json payload;
  PLORIN_MISSION_ARGUMENT(MissionControlLearningEventDraft);
};

struct MissionControlHumanAcceptanceDraft {
  Text status, target_kind;
  OptText target_id, final_gate_status;
  Text summary;
  OptText note;
  Texts evidence;
  nlohmann::json payload;
  PLORIN_MISSION_ARGUMENT(MissionControlHumanAcceptanceDraft);
};

struct MissionControlExecutionReceiptDraft {
  Text status, action_kind;
  OptText target;
  Text risk_level;
  OptText approval_id, provider_receipt_id;
  Text summary;
  OptText execution_note;
  Texts evidence;
  nlohmann::json payload;
  PLORIN_MISSION_ARGUMENT(MissionControlExecutionReceiptDraft);
};

struct MissionControlExternalApprovalDraft {
  Text status, action_kind;
  OptText target;
  Text risk_level, summary;
  OptText approval_note, rollback_plan;
  Texts evidence;
  nlohmann::json payload;
  PLORIN_MISSION_ARGUMENT(MissionControlExternalApprovalDraft);
};

struct MissionControlWorktreeCleanupReceiptDraft {
  Text worker_id, status, path;
  OptText branch, command;
  Text summary;
  OptText verification_summary, note;
  nlohmann::json payload;
  PLORIN_MISSION_ARGUMENT(MissionControlWorktreeCleanupReceiptDraft);
};

struct MissionControlRegistryWorkerUpdate {
  OptText status, captain_note;
  std::optional<bool> result_doc_received;
  OptText result_doc_path, verification_summary;
  PLORIN_MISSION_ARGUMENT(MissionControlRegistryWorkerUpdate);
};

// The request of a worktree creation: all four members required strings, others ignored.
struct MissionControlWorktreeCreateRequest {
  Text worker_id, branch_name, worktree_path, result_doc_path;
  PLORIN_MISSION_ARGUMENT(MissionControlWorktreeCreateRequest);
};

// The request of a physical merge: worker_id and branch_name required, decision_id and run_id
// (the completion run the merge belongs to, named in the merge commit's body) optional.
struct MissionControlPhysicalMergeRequest {
  Text worker_id, branch_name;
  OptText decision_id, run_id;
  PLORIN_MISSION_ARGUMENT(MissionControlPhysicalMergeRequest);
};

// The request of a worktree removal: worker_id and path required, branch optional.
struct MissionControlWorktreeRemoveRequest {
  Text worker_id, path;
  OptText branch;
  PLORIN_MISSION_ARGUMENT(MissionControlWorktreeRemoveRequest);
};

// The request of a verification run: the command text required, cwd optional.
struct MissionControlVerificationCommandRunRequest {
  Text command;
  OptText cwd;
  PLORIN_MISSION_ARGUMENT(MissionControlVerificationCommandRunRequest);
};

#undef PLORIN_MISSION_ARGUMENT

// ---- The codec, instantiated for every type above --------------------------------------------

// The complete text of one state file as the envelope `File`, nothing after it but white space.
// Depth budget 128 (the envelope counts as the first level); values skipped under unknown keys
// spend nothing and may nest to any depth. One pass, no tree except for payloads.
template <class File>
std::expected<File, DecodeError> decode_state_file(std::string_view text);

// A command argument (a draft or an update, or a worker packet) as `T`. Entries are visited in
// key order; a value nested 128 deep fails with "recursion limit exceeded".
template <class T>
std::expected<T, std::string> decode_argument(const nlohmann::json& value);

// The pretty file form of an envelope (two-space indentation, declared order, payload keys
// sorted), without the final line feed. Fails when a text is not valid UTF-8.
template <class File>
std::expected<std::string, std::string> encode_state_file(const File& file);

// The value as a JSON document, for a command's reply.
template <class T>
nlohmann::json to_wire(const T& value);

}  // namespace parallel_mission
