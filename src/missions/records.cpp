/*
 * Ties the mission types to their JSON form and supplies the code that reads and writes them. Each
 * Schema specialization lists a type's keys beside pointers to its members, and the codec
 * templates walk that list, so one table serves state files, command arguments and replies. Text
 * comes in through decode_state_file and leaves through encode_state_file; arguments come in as
 * parsed JSON through decode_argument, and to_wire builds reply documents. The template bodies
 * live here, so the instantiation lists at the end decide which types other sources can link
 * against. The schemas must stand before those lists, which are what put them to use.
 */
#include "missions/records.hpp"

#include <fmt/format.h>

#include "missions/state_codec.hpp"

namespace parallel_mission {

std::string DecodeError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Written by hand because std::to_string has no overload for a 128-bit integer. Digits are peeled
// off from the low end into a buffer and then copied out in reverse.
std::string to_string(const U128& v) {
  // Zero needs its own answer: the loop below would stop at once and leave an empty string.
  if (v.value == 0) return "0";
  // The largest value, 2^128 - 1, has 39 decimal digits, so 40 places are enough. The buffer is
  // never used as a C string and gets no terminator; n holds its length.
  char buf[40];
  std::size_t n = 0;
  // For 507 this stores '7', '0', '5' and leaves n at 3. The remainder is 0 to 9, so narrowing it
  // to int loses nothing.
  for (unsigned __int128 x = v.value; x != 0; x /= 10) buf[n++] = static_cast<char>('0' + static_cast<int>(x % 10));
  std::string out(n, '0');
  // Turns the digits round: with n = 3, out[0] takes buf[2], the '5', and out[2] takes buf[0], the
  // '7'.
  for (std::size_t i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
  return out;
}

namespace codec {

// Declares the `fields` tuple of a Schema. It is variadic because the entries are separated by
// commas, and the tuple type is deduced since entries for different member types differ in type.
// The entries name members through T, so the alias must come first in the struct. Nothing makes
// the compiler compare a key with its member's name: two swapped Text members would still build
// and would silently exchange their values. Keep the entries in the order of the struct's members.
#define FIELDS(...) static constexpr auto fields = std::tuple{__VA_ARGS__}

// Used in three places: inside stored completion runs, inside run drafts, and as an argument of
// its own. A new required key here would therefore also make existing state files that hold
// packets without it fail to decode.
template <>
struct Schema<MissionControlCompletionWorkerPacket> {
  using T = MissionControlCompletionWorkerPacket;
  static constexpr std::string_view name = "MissionControlCompletionWorkerPacket";
  FIELDS(req("id", &T::id), req("title", &T::title), req("focus", &T::focus),
         req("risk_level", &T::risk_level), req("suggested_files", &T::suggested_files),
         req("acceptance", &T::acceptance), req("prompt", &T::prompt));
};

// The stored form of a run. Unlike the draft further down, it requires risk_level, so a run has to
// be given one before it is stored even if the draft left it out.
template <>
struct Schema<MissionControlCompletionRun> {
  using T = MissionControlCompletionRun;
  static constexpr std::string_view name = "MissionControlCompletionRun";
  // source_request and worker_packets are the two entries that use dflt. worker_packets nests the
  // packet schema above, one object for each element.
  FIELDS(req("id", &T::id), req("title", &T::title), dflt("source_request", &T::source_request),
         req("outcome", &T::outcome), req("risk_level", &T::risk_level), req("status", &T::status),
         req("current_phase", &T::current_phase), req("required_controls", &T::required_controls),
         req("human_approval_required", &T::human_approval_required),
         req("next_actions", &T::next_actions), opt("captain_note", &T::captain_note),
         dflt("worker_packets", &T::worker_packets), req("created_at_ms", &T::created_at_ms),
         req("updated_at_ms", &T::updated_at_ms));
};

// result_doc_received is required while result_doc_path is optional, and nothing here ties the two
// together: a worker marked as received without a path still decodes.
template <>
struct Schema<MissionControlRegistryWorker> {
  using T = MissionControlRegistryWorker;
  static constexpr std::string_view name = "MissionControlRegistryWorker";
  // last_scan_seen_at_ms is optional, which keeps a missing time distinct from the time 0.
  FIELDS(req("id", &T::id), opt("branch", &T::branch), opt("path", &T::path), opt("head", &T::head),
         req("status", &T::status), opt("result_doc_path", &T::result_doc_path),
         req("result_doc_received", &T::result_doc_received),
         opt("verification_summary", &T::verification_summary), opt("captain_note", &T::captain_note),
         opt("last_scan_seen_at_ms", &T::last_scan_seen_at_ms), req("created_at_ms", &T::created_at_ms),
         req("updated_at_ms", &T::updated_at_ms));
};

// exit_code is optional, so a run without one stays distinct from a run that exited with 0.
// duration_ms is a U128, wider than the 64-bit integers a nlohmann::json number holds by default.
template <>
struct Schema<MissionControlVerificationRunRecord> {
  using T = MissionControlVerificationRunRecord;
  static constexpr std::string_view name = "MissionControlVerificationRunRecord";
  FIELDS(req("id", &T::id), req("command", &T::command), req("argv", &T::argv), req("cwd", &T::cwd),
         req("status", &T::status), opt("exit_code", &T::exit_code), req("duration_ms", &T::duration_ms),
         req("stdout_tail", &T::stdout_tail), req("stderr_tail", &T::stderr_tail),
         req("evidence_markdown", &T::evidence_markdown), req("created_at_ms", &T::created_at_ms));
};

// payload is free-form JSON that is kept as a tree, while the other members have fixed types. It
// must be present, but its inner shape is not checked here.
template <>
struct Schema<MissionControlWorktreeCleanupReceipt> {
  using T = MissionControlWorktreeCleanupReceipt;
  static constexpr std::string_view name = "MissionControlWorktreeCleanupReceipt";
  FIELDS(req("id", &T::id), req("worker_id", &T::worker_id), req("status", &T::status),
         req("path", &T::path), opt("branch", &T::branch), opt("command", &T::command),
         req("summary", &T::summary), opt("verification_summary", &T::verification_summary),
         opt("note", &T::note), req("payload", &T::payload), req("created_at_ms", &T::created_at_ms));
};

// worker_id and run_id are independent of each other: a snapshot may carry both, one or neither
// and still decode.
template <>
struct Schema<MissionControlReviewSnapshot> {
  using T = MissionControlReviewSnapshot;
  static constexpr std::string_view name = "MissionControlReviewSnapshot";
  FIELDS(req("id", &T::id), req("kind", &T::kind), opt("worker_id", &T::worker_id),
         opt("run_id", &T::run_id), req("status", &T::status), req("summary", &T::summary),
         req("payload", &T::payload), req("created_at_ms", &T::created_at_ms));
};

// snapshot_id is plain text to the decoder. Whether a snapshot with that id exists is not looked
// up here.
template <>
struct Schema<MissionControlMergeDecision> {
  using T = MissionControlMergeDecision;
  static constexpr std::string_view name = "MissionControlMergeDecision";
  FIELDS(req("id", &T::id), req("status", &T::status), req("final_gate_status", &T::final_gate_status),
         req("summary", &T::summary), opt("note", &T::note), opt("snapshot_id", &T::snapshot_id),
         req("payload", &T::payload), req("created_at_ms", &T::created_at_ms));
};

// decision_id and merge_commit may both be missing, so code that follows a receipt back to its
// decision must handle an empty value.
template <>
struct Schema<MissionControlMergeReceipt> {
  using T = MissionControlMergeReceipt;
  static constexpr std::string_view name = "MissionControlMergeReceipt";
  FIELDS(req("id", &T::id), req("status", &T::status), opt("decision_id", &T::decision_id),
         opt("merge_commit", &T::merge_commit), req("summary", &T::summary),
         opt("verification_summary", &T::verification_summary), opt("note", &T::note),
         req("payload", &T::payload), req("created_at_ms", &T::created_at_ms));
};

// status is required here but optional in the matching draft, so a value has to be settled before
// the record is stored. evidence must be present too, though an empty list is enough.
template <>
struct Schema<MissionControlReviewFinding> {
  using T = MissionControlReviewFinding;
  static constexpr std::string_view name = "MissionControlReviewFinding";
  FIELDS(req("id", &T::id), req("source", &T::source), req("status", &T::status),
         opt("worker_id", &T::worker_id), opt("run_id", &T::run_id), req("severity", &T::severity),
         req("title", &T::title), req("detail", &T::detail), req("evidence", &T::evidence),
         req("payload", &T::payload), req("created_at_ms", &T::created_at_ms));
};

// As with findings, the stored event requires the status that its draft may leave out.
template <>
struct Schema<MissionControlReissueEvent> {
  using T = MissionControlReissueEvent;
  static constexpr std::string_view name = "MissionControlReissueEvent";
  FIELDS(req("id", &T::id), req("kind", &T::kind), req("status", &T::status),
         opt("worker_id", &T::worker_id), opt("run_id", &T::run_id), req("summary", &T::summary),
         opt("prompt_excerpt", &T::prompt_excerpt), req("payload", &T::payload),
         req("created_at_ms", &T::created_at_ms));
};

// status, action_kind and risk_level are checked for being text and no further, so a value outside
// the expected set still decodes.
template <>
struct Schema<MissionControlExternalApproval> {
  using T = MissionControlExternalApproval;
  static constexpr std::string_view name = "MissionControlExternalApproval";
  FIELDS(req("id", &T::id), req("status", &T::status), req("action_kind", &T::action_kind),
         opt("target", &T::target), req("risk_level", &T::risk_level), req("summary", &T::summary),
         opt("approval_note", &T::approval_note), opt("rollback_plan", &T::rollback_plan),
         req("evidence", &T::evidence), req("payload", &T::payload),
         req("created_at_ms", &T::created_at_ms));
};

// Its optional approval_id can name an approval, but the link is by text alone: a receipt with no
// approval_id, or with an unknown one, decodes as well.
template <>
struct Schema<MissionControlExecutionReceipt> {
  using T = MissionControlExecutionReceipt;
  static constexpr std::string_view name = "MissionControlExecutionReceipt";
  FIELDS(req("id", &T::id), req("status", &T::status), req("action_kind", &T::action_kind),
         opt("target", &T::target), req("risk_level", &T::risk_level),
         opt("approval_id", &T::approval_id), opt("provider_receipt_id", &T::provider_receipt_id),
         req("summary", &T::summary), opt("execution_note", &T::execution_note),
         req("evidence", &T::evidence), req("payload", &T::payload),
         req("created_at_ms", &T::created_at_ms));
};

// final_gate_status is optional here, whereas a merge decision requires it. Do not copy entries
// between the two schemas without checking this.
template <>
struct Schema<MissionControlHumanAcceptance> {
  using T = MissionControlHumanAcceptance;
  static constexpr std::string_view name = "MissionControlHumanAcceptance";
  FIELDS(req("id", &T::id), req("status", &T::status), req("target_kind", &T::target_kind),
         opt("target_id", &T::target_id), opt("final_gate_status", &T::final_gate_status),
         req("summary", &T::summary), opt("note", &T::note), req("evidence", &T::evidence),
         req("payload", &T::payload), req("created_at_ms", &T::created_at_ms));
};

// Carries source, run_id and worker_id in that order. Other records put worker_id before run_id,
// which matters when an event is given in array form.
template <>
struct Schema<MissionControlLearningEvent> {
  using T = MissionControlLearningEvent;
  static constexpr std::string_view name = "MissionControlLearningEvent";
  FIELDS(req("id", &T::id), req("kind", &T::kind), req("status", &T::status),
         opt("source", &T::source), opt("run_id", &T::run_id), opt("worker_id", &T::worker_id),
         req("summary", &T::summary), req("lesson", &T::lesson), opt("follow_up", &T::follow_up),
         req("evidence", &T::evidence), req("payload", &T::payload),
         req("created_at_ms", &T::created_at_ms));
};

// Builds the schema of a state file: five keys in fixed order, of which just the path key and the
// array key vary. Key and member are passed separately because one is a string and the other an
// identifier; the type's name is made from the macro argument. The closing semicolon is left to
// the place of use.
#define ENVELOPE_SCHEMA(Type, path_key, path_member, array_key, array_member)                   \
  template <>                                                                                  \
  struct Schema<Type> {                                                                        \
    using T = Type;                                                                            \
    static constexpr std::string_view name = #Type;                                            \
    FIELDS(req("schema_version", &T::schema_version), req("repo_root", &T::repo_root),         \
           req(path_key, &T::path_member), req(array_key, &T::array_member),                   \
           req("updated_at_ms", &T::updated_at_ms));                                           \
  }

// The registry is the one envelope whose path key is "registry_path"; the others use "state_path".
ENVELOPE_SCHEMA(MissionControlRegistryFile, "registry_path", registry_path, "workers", workers);
ENVELOPE_SCHEMA(MissionControlCompletionRunsFile, "state_path", state_path, "runs", runs);
// Has the same keys as the completion runs file. Nothing in the text names its type, so a file
// whose "runs" array is empty decodes as either one; the caller must pair the right path with the
// right type.
ENVELOPE_SCHEMA(MissionControlVerificationRunsFile, "state_path", state_path, "runs", runs);
// "receipts" is also the array key of the merge and execution files, which are told apart by the
// type the caller asks for and, once filled, by the shape of their records.
ENVELOPE_SCHEMA(MissionControlWorktreeCleanupReceiptsFile, "state_path", state_path, "receipts", receipts);
ENVELOPE_SCHEMA(MissionControlReviewSnapshotsFile, "state_path", state_path, "snapshots", snapshots);
ENVELOPE_SCHEMA(MissionControlMergeDecisionsFile, "state_path", state_path, "decisions", decisions);
ENVELOPE_SCHEMA(MissionControlMergeReceiptsFile, "state_path", state_path, "receipts", receipts);
ENVELOPE_SCHEMA(MissionControlReviewFindingsFile, "state_path", state_path, "findings", findings);
// Shares the "events" key with the learning events file below, under the same rule.
ENVELOPE_SCHEMA(MissionControlReissueEventsFile, "state_path", state_path, "events", events);
ENVELOPE_SCHEMA(MissionControlExternalApprovalsFile, "state_path", state_path, "approvals", approvals);
ENVELOPE_SCHEMA(MissionControlExecutionReceiptsFile, "state_path", state_path, "receipts", receipts);
ENVELOPE_SCHEMA(MissionControlHumanAcceptancesFile, "state_path", state_path, "acceptances", acceptances);
ENVELOPE_SCHEMA(MissionControlLearningEventsFile, "state_path", state_path, "events", events);

// Has no id, status, phase, required controls, next actions or times. Those members of the stored
// run have to come from the code that creates it, not from the caller.
template <>
struct Schema<MissionControlCompletionRunDraft> {
  using T = MissionControlCompletionRunDraft;
  static constexpr std::string_view name = "MissionControlCompletionRunDraft";
  FIELDS(req("title", &T::title), opt("source_request", &T::source_request), req("outcome", &T::outcome),
         opt("risk_level", &T::risk_level), opt("captain_note", &T::captain_note),
         dflt("worker_packets", &T::worker_packets));
};

// Every member is optional, so an update may name just what it changes. next_actions is an
// optional list, which keeps "no list given" apart from "an empty list given". Its order differs
// from the stored run, where next_actions comes before captain_note.
template <>
struct Schema<MissionControlCompletionRunUpdate> {
  using T = MissionControlCompletionRunUpdate;
  static constexpr std::string_view name = "MissionControlCompletionRunUpdate";
  FIELDS(opt("status", &T::status), opt("current_phase", &T::current_phase),
         opt("captain_note", &T::captain_note), opt("next_actions", &T::next_actions));
};

// The stored snapshot without id and created_at_ms; the remaining entries match in order and in
// being required. A change to one schema usually needs the same change in the other.
template <>
struct Schema<MissionControlReviewSnapshotDraft> {
  using T = MissionControlReviewSnapshotDraft;
  static constexpr std::string_view name = "MissionControlReviewSnapshotDraft";
  FIELDS(req("kind", &T::kind), opt("worker_id", &T::worker_id), opt("run_id", &T::run_id),
         req("status", &T::status), req("summary", &T::summary), req("payload", &T::payload));
};

// Mirrors the stored decision apart from id and created_at_ms. In array form its first element is
// therefore status, not id.
template <>
struct Schema<MissionControlMergeDecisionDraft> {
  using T = MissionControlMergeDecisionDraft;
  static constexpr std::string_view name = "MissionControlMergeDecisionDraft";
  FIELDS(req("status", &T::status), req("final_gate_status", &T::final_gate_status),
         req("summary", &T::summary), opt("note", &T::note), opt("snapshot_id", &T::snapshot_id),
         req("payload", &T::payload));
};

// Mirrors the stored merge receipt, again without id and created_at_ms.
template <>
struct Schema<MissionControlMergeReceiptDraft> {
  using T = MissionControlMergeReceiptDraft;
  static constexpr std::string_view name = "MissionControlMergeReceiptDraft";
  FIELDS(req("status", &T::status), opt("decision_id", &T::decision_id),
         opt("merge_commit", &T::merge_commit), req("summary", &T::summary),
         opt("verification_summary", &T::verification_summary), opt("note", &T::note),
         req("payload", &T::payload));
};

// Differs from the stored finding in one more way than the missing id and time: status is optional
// here.
template <>
struct Schema<MissionControlReviewFindingDraft> {
  using T = MissionControlReviewFindingDraft;
  static constexpr std::string_view name = "MissionControlReviewFindingDraft";
  FIELDS(req("source", &T::source), opt("status", &T::status), opt("worker_id", &T::worker_id),
         opt("run_id", &T::run_id), req("severity", &T::severity), req("title", &T::title),
         req("detail", &T::detail), req("evidence", &T::evidence), req("payload", &T::payload));
};

// status may be left out here although the stored event requires it, so creating the event must
// fill it in.
template <>
struct Schema<MissionControlReissueEventDraft> {
  using T = MissionControlReissueEventDraft;
  static constexpr std::string_view name = "MissionControlReissueEventDraft";
  FIELDS(req("kind", &T::kind), opt("status", &T::status), opt("worker_id", &T::worker_id),
         opt("run_id", &T::run_id), req("summary", &T::summary),
         opt("prompt_excerpt", &T::prompt_excerpt), req("payload", &T::payload));
};

// kind, summary, lesson, evidence and payload must be given; status may be missing and needs a
// value before the event is stored.
template <>
struct Schema<MissionControlLearningEventDraft> {
  using T = MissionControlLearningEventDraft;
  static constexpr std::string_view name = "MissionControlLearningEventDraft";
  FIELDS(req("kind", &T::kind), opt("status", &T::status), opt("source", &T::source),
         opt("run_id", &T::run_id), opt("worker_id", &T::worker_id), req("summary", &T::summary),
         req("lesson", &T::lesson), opt("follow_up", &T::follow_up), req("evidence", &T::evidence),
         req("payload", &T::payload));
};

// Unlike the finding and event drafts, this one requires status, so there is no gap to fill
// between draft and record there.
template <>
struct Schema<MissionControlHumanAcceptanceDraft> {
  using T = MissionControlHumanAcceptanceDraft;
  static constexpr std::string_view name = "MissionControlHumanAcceptanceDraft";
  FIELDS(req("status", &T::status), req("target_kind", &T::target_kind), opt("target_id", &T::target_id),
         opt("final_gate_status", &T::final_gate_status), req("summary", &T::summary),
         opt("note", &T::note), req("evidence", &T::evidence), req("payload", &T::payload));
};

// risk_level is required here, while a completion run draft may omit it.
template <>
struct Schema<MissionControlExecutionReceiptDraft> {
  using T = MissionControlExecutionReceiptDraft;
  static constexpr std::string_view name = "MissionControlExecutionReceiptDraft";
  FIELDS(req("status", &T::status), req("action_kind", &T::action_kind), opt("target", &T::target),
         req("risk_level", &T::risk_level), opt("approval_id", &T::approval_id),
         opt("provider_receipt_id", &T::provider_receipt_id), req("summary", &T::summary),
         opt("execution_note", &T::execution_note), req("evidence", &T::evidence),
         req("payload", &T::payload));
};

// Both approval_note and rollback_plan may be missing, whatever the risk_level says; no rule
// between these members is applied while decoding.
template <>
struct Schema<MissionControlExternalApprovalDraft> {
  using T = MissionControlExternalApprovalDraft;
  static constexpr std::string_view name = "MissionControlExternalApprovalDraft";
  FIELDS(req("status", &T::status), req("action_kind", &T::action_kind), opt("target", &T::target),
         req("risk_level", &T::risk_level), req("summary", &T::summary),
         opt("approval_note", &T::approval_note), opt("rollback_plan", &T::rollback_plan),
         req("evidence", &T::evidence), req("payload", &T::payload));
};

// Mirrors the stored cleanup receipt without id and created_at_ms.
template <>
struct Schema<MissionControlWorktreeCleanupReceiptDraft> {
  using T = MissionControlWorktreeCleanupReceiptDraft;
  static constexpr std::string_view name = "MissionControlWorktreeCleanupReceiptDraft";
  FIELDS(req("worker_id", &T::worker_id), req("status", &T::status), req("path", &T::path),
         opt("branch", &T::branch), opt("command", &T::command), req("summary", &T::summary),
         opt("verification_summary", &T::verification_summary), opt("note", &T::note),
         req("payload", &T::payload));
};

// An optional bool has three states: missing, false and true, so an update can set
// result_doc_received back to false. The order is not that of the stored worker: here
// result_doc_received comes before result_doc_path, and an array-form argument has to follow this
// one.
template <>
struct Schema<MissionControlRegistryWorkerUpdate> {
  using T = MissionControlRegistryWorkerUpdate;
  static constexpr std::string_view name = "MissionControlRegistryWorkerUpdate";
  FIELDS(opt("status", &T::status), opt("captain_note", &T::captain_note),
         opt("result_doc_received", &T::result_doc_received),
         opt("result_doc_path", &T::result_doc_path),
         opt("verification_summary", &T::verification_summary));
};

// The keys are branch_name and worktree_path, whereas the removal request below says branch and
// path. The two arguments cannot stand in for each other.
template <>
struct Schema<MissionControlWorktreeCreateRequest> {
  using T = MissionControlWorktreeCreateRequest;
  static constexpr std::string_view name = "MissionControlWorktreeCreateRequest";
  FIELDS(req("worker_id", &T::worker_id), req("branch_name", &T::branch_name),
         req("worktree_path", &T::worktree_path), req("result_doc_path", &T::result_doc_path));
};

// decision_id and run_id are optional, so the merge code has to cope with either being empty.
template <>
struct Schema<MissionControlPhysicalMergeRequest> {
  using T = MissionControlPhysicalMergeRequest;
  static constexpr std::string_view name = "MissionControlPhysicalMergeRequest";
  FIELDS(req("worker_id", &T::worker_id), req("branch_name", &T::branch_name), opt("decision_id", &T::decision_id),
         opt("run_id", &T::run_id));
};

// Requires the path as well as the worker_id, so the caller states which directory is meant.
template <>
struct Schema<MissionControlWorktreeRemoveRequest> {
  using T = MissionControlWorktreeRemoveRequest;
  static constexpr std::string_view name = "MissionControlWorktreeRemoveRequest";
  FIELDS(req("worker_id", &T::worker_id), req("path", &T::path), opt("branch", &T::branch));
};

// The stored run requires argv and cwd, but a request has no argv and may lack cwd; both must be
// settled before a record can be written.
template <>
struct Schema<MissionControlVerificationCommandRunRequest> {
  using T = MissionControlVerificationCommandRunRequest;
  static constexpr std::string_view name = "MissionControlVerificationCommandRunRequest";
  FIELDS(req("command", &T::command), opt("cwd", &T::cwd));
};

#undef ENVELOPE_SCHEMA
#undef FIELDS

}  // namespace codec

// File cannot be deduced from the text, so callers name it explicitly. Failures come back as a
// DecodeError, which has room for the line and column that an argument's plain string error lacks.
template <class File>
std::expected<File, DecodeError> decode_state_file(std::string_view text) {
  return codec::decode_text<File>(text);
}

// The depth check comes first, so a value that is too deep reports that error even if it has
// others. It measures the whole value, including parts under unknown keys, which the file decoder
// skips without counting. With the budget at 128, a depth of 127 passes and 128 fails.
template <class T>
std::expected<T, std::string> decode_argument(const nlohmann::json& value) {
  // The budget a file's decoding has; counted without recursion before anything is copied,
  // since a payload is copied whole.
  if (codec::nesting_depth(value) >= static_cast<std::size_t>(codec::TextReader::kDepthBudget))
    return std::unexpected(std::string("recursion limit exceeded"));
  // Starts from the member defaults and is filled in place. If from_arg fails partway, the
  // half-filled value is dropped and the caller gets just the message.
  T out{};
  if (auto r = codec::from_arg(value, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Writes the whole envelope into memory first, so a caller can learn of a failure before it
// touches the file on disk.
template <class File>
std::expected<std::string, std::string> encode_state_file(const File& file) {
  codec::PrettyWriter w;
  // A starting size that saves early reallocations, not a limit; the string grows past it as
  // needed.
  w.out.reserve(4096);
  codec::write(w, file);
  // The writer records a fault in itself instead of returning it, so this check must come after
  // the write and before the text is handed out. Without it, a document with a faulty text would
  // be returned as a success.
  if (!w.fault.empty()) return std::unexpected(std::move(w.fault));
  // The move is needed: w.out is a member of a local object, not a local itself, so a plain return
  // would copy the text.
  return std::move(w.out);
}

// Unlike encode_state_file, this has no error result, so a caller cannot learn from it that a text
// was unfit for writing.
template <class T>
nlohmann::json to_wire(const T& value) {
  return codec::wire(value);
}

// The header just declares these templates, so a type missing from the list compiles elsewhere but
// fails at link time. A new state file type needs its envelope in the header, a schema above and a
// line here. The expansion ends in its own semicolon, so uses take none.
#define INSTANTIATE_FILE(File)                                                          \
  template std::expected<File, DecodeError> decode_state_file<File>(std::string_view); \
  template std::expected<std::string, std::string> encode_state_file<File>(const File&); \
  template nlohmann::json to_wire<File>(const File&);

INSTANTIATE_FILE(MissionControlRegistryFile)
INSTANTIATE_FILE(MissionControlCompletionRunsFile)
INSTANTIATE_FILE(MissionControlVerificationRunsFile)
INSTANTIATE_FILE(MissionControlWorktreeCleanupReceiptsFile)
INSTANTIATE_FILE(MissionControlReviewSnapshotsFile)
INSTANTIATE_FILE(MissionControlMergeDecisionsFile)
INSTANTIATE_FILE(MissionControlMergeReceiptsFile)
INSTANTIATE_FILE(MissionControlReviewFindingsFile)
INSTANTIATE_FILE(MissionControlReissueEventsFile)
INSTANTIATE_FILE(MissionControlExternalApprovalsFile)
INSTANTIATE_FILE(MissionControlExecutionReceiptsFile)
INSTANTIATE_FILE(MissionControlHumanAcceptancesFile)
INSTANTIATE_FILE(MissionControlLearningEventsFile)

// A single worker is a reply member of the worktree factory.
template nlohmann::json to_wire<MissionControlRegistryWorker>(const MissionControlRegistryWorker&);
// So are the receipts the merge and the worktree removal write.
template nlohmann::json to_wire<MissionControlMergeReceipt>(const MissionControlMergeReceipt&);
// These three records get to_wire alone; reading and storing them goes through their envelopes.
template nlohmann::json to_wire<MissionControlWorktreeCleanupReceipt>(const MissionControlWorktreeCleanupReceipt&);

// Besides instantiating the templates, this defines the static from_arg that the header declares
// for each argument type, forwarding to decode_argument. A type that declares from_arg but is not
// listed below leaves callers with an undefined symbol.
#define INSTANTIATE_ARG(T)                                                                  \
  template std::expected<T, std::string> decode_argument<T>(const nlohmann::json&);        \
  template nlohmann::json to_wire<T>(const T&);                                             \
  std::expected<T, std::string> T::from_arg(const nlohmann::json& v) { return decode_argument<T>(v); }

// The one type in this list that is also part of a stored record; the rest are drafts, updates and
// requests.
INSTANTIATE_ARG(MissionControlCompletionWorkerPacket)
INSTANTIATE_ARG(MissionControlCompletionRunDraft)
INSTANTIATE_ARG(MissionControlCompletionRunUpdate)
INSTANTIATE_ARG(MissionControlReviewSnapshotDraft)
INSTANTIATE_ARG(MissionControlMergeDecisionDraft)
INSTANTIATE_ARG(MissionControlMergeReceiptDraft)
INSTANTIATE_ARG(MissionControlReviewFindingDraft)
INSTANTIATE_ARG(MissionControlReissueEventDraft)
INSTANTIATE_ARG(MissionControlLearningEventDraft)
INSTANTIATE_ARG(MissionControlHumanAcceptanceDraft)
INSTANTIATE_ARG(MissionControlExecutionReceiptDraft)
INSTANTIATE_ARG(MissionControlExternalApprovalDraft)
INSTANTIATE_ARG(MissionControlWorktreeCleanupReceiptDraft)
INSTANTIATE_ARG(MissionControlRegistryWorkerUpdate)
INSTANTIATE_ARG(MissionControlWorktreeCreateRequest)
INSTANTIATE_ARG(MissionControlPhysicalMergeRequest)
INSTANTIATE_ARG(MissionControlWorktreeRemoveRequest)
INSTANTIATE_ARG(MissionControlVerificationCommandRunRequest)

#undef INSTANTIATE_ARG
#undef INSTANTIATE_FILE

}  // namespace parallel_mission
