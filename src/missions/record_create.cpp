/*
 * Turns drafts of mission records into stored ones and keeps their graph mirror complete. A make
 * function checks every field of a draft before it fills a record; store_new_record puts that
 * record at the front of its file inside update_record_file; the command then mirrors it to the
 * graph, notes it in a ledger and emits a change event. That order matters: a mirror failure
 * returns an error although the record is already stored. The read functions close such gaps by
 * mirroring whatever the ledger lacks. The ledger is the one piece of state shared between calls,
 * and it has its own mutex.
 */
#include "missions/record_create.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "missions/record_projection.hpp"
#include "missions/record_validation.hpp"
#include "missions/repo.hpp"
#include "support/crash_point.hpp"
#include "support/logging.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "mission_control";

// Binds `var` to the value of an expected, or returns its error from the enclosing function.
#define PLORIN_TRY(var, expr)                  \
  auto var = (expr);                           \
  if (!var) return std::unexpected(std::move(var.error()))

// For checks that yield no value. The do/while makes it one statement with its own scope, so
// several uses in one function do not clash over ok_. PLORIN_TRY cannot be wrapped this way,
// because its variable has to outlive the macro; it expands to several statements and so must not
// be the unbraced body of an if.
#define PLORIN_CHECK(expr)                     \
  do {                                         \
    auto ok_ = (expr);                         \
    if (!ok_) return std::unexpected(std::move(ok_.error())); \
  } while (0)

// completion_required_controls and completion_human_approval_required spell these names out again.
// A level added only here would pass validation and then get an empty control list and no human
// approval.
constexpr std::string_view kRunRiskLevels[] = {"light", "standard", "high_risk", "epic_parallel"};
// The statuses an update may set; a new run gets "intake" without passing through this list. The
// work-item mapping in projection.hpp names only some of them, so "intake" and "planned" come out
// there as "new".
constexpr std::string_view kRunStatuses[] = {"intake", "planned", "running", "blocked",
                                             "final_gate", "ready_for_review", "accepted", "cancelled"};

// A set check whose default applies only to an absent key: a blank value fails the set.
std::expected<std::string, std::string> one_of_or(const std::optional<std::string>& value, std::string_view fallback,
                                                  std::span<const std::string_view> allowed,
                                                  std::string_view unknown_prefix) {
  // The fallback is returned unchecked, so a caller must pass a member of its own set, as
  // "standard", "sent" and "open" are.
  if (!value) return std::string(fallback);
  return validate_one_of(*value, allowed, unknown_prefix);
}

// Trimmed, blank as none, no length limit (captain notes).
std::optional<std::string> trimmed_note(const std::optional<std::string>& value) {
  // The view points into the caller's string, so the result is copied out before returning. Blank
  // text and an absent value both end as none, so a stored note is never an empty string.
  if (!value) return std::nullopt;
  const std::string_view t = trim_white(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Checks one packet of a run draft. The earlier packets have already been through this function,
// so validated ids are compared with validated ids. With ids a, b, a the third call finds the
// first a in the list and fails, and the whole run is refused with it.
std::expected<MissionControlCompletionWorkerPacket, std::string> make_packet(
    const MissionControlCompletionWorkerPacket& p, const std::vector<MissionControlCompletionWorkerPacket>& earlier) {
  PLORIN_TRY(id, validate_completion_run_id(p.id));
  if (std::any_of(earlier.begin(), earlier.end(), [&](const auto& e) { return e.id == *id; }))
    return std::unexpected(fmt::format("duplicate completion-control worker packet id: {}", *id));
  PLORIN_TRY(title, validate_completion_text(p.title, "worker packet title", 160));
  PLORIN_TRY(focus, validate_completion_text(p.focus, "worker packet focus", 800));
  PLORIN_TRY(risk, validate_one_of(p.risk_level, kRunRiskLevels, "unknown completion-control risk level: "));
  PLORIN_TRY(prompt, validate_completion_text(p.prompt, "worker packet prompt", 20000));
  PLORIN_TRY(files, validate_completion_text_list(p.suggested_files, "worker packet suggested file", 40, 300));
  PLORIN_TRY(acceptance, validate_completion_text_list(p.acceptance, "worker packet acceptance", 30, 800));
  // The initialisers are matched to the members by position, not by name. Several neighbours are
  // plain strings, so swapping two of them, or reordering the struct, would still compile and put
  // texts in the wrong fields. Note that the prompt comes last here although it is checked before
  // the lists.
  return MissionControlCompletionWorkerPacket{std::move(*id),    std::move(*title),      std::move(*focus),
                                              std::move(*risk),  std::move(*files),      std::move(*acceptance),
                                              std::move(*prompt)};
}

// Which stored records this process has seen mirrored, per graph folder, repository and record
// file, so that a read checks only the others against the graph. What another process stored,
// or one killed between the write and the mirror, is not in it: the first read after a start
// looks at every record once.
class MirrorLedger {
 public:
  // The lock covers this one look-up. Between a false answer and the add that follows, another
  // thread may mirror the same record, so the answer saves work but does not reserve the record
  // for the caller.
  bool has(const std::string& file, const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = seen_.find(file);
    return it != seen_.end() && it->second.contains(key);
  }
  // Call it only after the graph has taken the record, since a noted key makes later reads skip
  // it. Adding a key twice changes nothing. Entries are not removed, so the set grows by one for
  // each record version mirrored during the life of the process.
  void add(const std::string& file, std::string key) {
    std::lock_guard lock(mutex_);
    seen_[file].insert(std::move(key));
  }

 private:
  // Guards seen_; both methods hold it for their whole body.
  std::mutex mutex_;
  // The outer key is the text from ledger_file, the inner one the text from mirror_key.
  std::unordered_map<std::string, std::unordered_set<std::string>> seen_;
};

// The local static is built once, on first use, even when threads race for it. Commands and reads
// must share this one instance, or a record mirrored by a create would be checked again by the
// next read.
MirrorLedger& mirror_ledger() {
  static MirrorLedger ledger;
  return ledger;
}

// File cannot be deduced from the arguments, so callers name it. The newlines keep the parts
// apart: joined directly, "/a" with "/b/c" and "/a/b" with "/c" would give the same key. Paths are
// used as spelled, so a repository reached under another spelling gets an entry of its own, which
// costs another look at its records but loses nothing.
template <class File>
std::string ledger_file(const capture::GraphStore& store, const fs::path& repo_root) {
  return store.root().string() + '\n' + repo_root.string() + '\n' + std::string(record_file_label<File>());
}

// A record changed by an update is mirrored again (its update's own action), so the key holds
// the time of its last change where it has one.
template <class Record>
std::string mirror_key(const Record& r) {
  // The choice is made at compile time by asking whether the record type has the field, so record
  // types without it still compile. A run r1 created at 1000 has the key "r1@1000"; after an
  // update at 2000 its key is "r1@2000", which the ledger does not hold, so the run counts as not
  // yet mirrored. A record without the field keeps its bare id for good.
  if constexpr (requires { r.updated_at_ms; }) return r.id + "@" + std::to_string(r.updated_at_ms);
  else return r.id;
}

// Builds the key from the same two functions that catch_up_mirror uses. If either side built it
// differently, the reads would mirror every freshly created record a second time.
template <class File>
void note_mirrored(const capture::GraphStore& store, const CreatedIn<File>& c) {
  mirror_ledger().add(ledger_file<File>(store, c.repo_root), mirror_key(c.record));
}

// Mirrors the stored record and announces it; a mirror failure names the stored record.
template <class File, class Remember>
std::expected<CreatedIn<File>, std::string> mirror_and_announce(capture::GraphStore& store, events::Emitter& emitter,
                                                                CreatedIn<File> created, Remember remember,
                                                                std::string_view event_kind,
                                                                const StateOptions& options) {
  // A reference into created, so created must not be moved from until the last use of id; the
  // return at the end is the first point where that is allowed.
  const std::string& id = created.record.id;
  // Marks the moment at which the record is in its file but not yet in the graph. A process that
  // ends here leaves a gap that the mirroring reads fill later.
  crash_point::at("record:stored");
  // The stored record is not taken back on failure. The caller gets an error, no change event goes
  // out and the ledger stays without the key, so the next mirroring read tries again. Repeating
  // the create after this error would store a second record.
  if (auto ok = remember(store, created); !ok) {
    logging::event(logging::Level::Warn, kTarget, "record_mirror_failed",
                   {{"kind", event_kind}, {"id", id}, {"error", ok.error()}});
    return std::unexpected(mirror_failed_message(record_file_label<File>(), id, ok.error()));
  }
  // Must come after remember has succeeded: a key noted earlier would make the reads skip a record
  // that the graph lacks.
  note_mirrored(store, created);
  // Announced last, so a listener that reacts by reading finds both the file and the graph up to
  // date.
  emit_mission_control_changed(emitter, created.repo_root, event_kind, id, options.clock);
  logging::event(logging::Level::Info, kTarget, "record_stored", {{"kind", event_kind}, {"id", id}});
  return created;
}

// The whole create command: resolve, store, mirror, announce.
template <class File, class Draft, class Make, class Remember>
std::expected<CreatedIn<File>, std::string> create_command(paths::PathAllowlist& allowlist, capture::GraphStore& store,
                                                           events::Emitter& emitter,
                                                           const std::optional<std::string>& repo_root,
                                                           const Draft& draft, Make make, Remember remember,
                                                           std::string_view event_kind, const StateOptions& options) {
  // A repository that cannot be resolved ends the command before any file or graph work.
  PLORIN_TRY(root, resolve_repo_root(allowlist, repo_root));
  // The lambda swaps the argument order: store_new_record hands over the file and then the time,
  // while the make functions take draft, time and file. The time comes from the store step, so the
  // id, the record and the file all carry the same one.
  PLORIN_TRY(created, store_new_record<File>(
                          *root, [&](const File& file, std::int64_t now) { return make(draft, now, file); }, options));
  return mirror_and_announce<File>(store, emitter, std::move(*created), remember, event_kind, options);
}

// The remember operation of the kinds that take the state path.
template <auto Remember>
auto by_state_path() {
  // The operation is a template argument, so the lambda captures nothing. It suits the kinds whose
  // remember function needs only the path of the state file; completion runs also pass an event
  // name, and merge and cleanup receipts pass the whole file, so those write their own lambda.
  return [](capture::GraphStore& store, const auto& c) {
    return Remember(store, c.repo_root, c.file.state_path, c.record);
  };
}

}  // namespace

// The text says that the record was stored, so that a caller can tell this failure from one in
// which nothing was written. The label comes from the type of record file.
std::string mirror_failed_message(std::string_view label, std::string_view id, std::string_view store_error) {
  return fmt::format("Davedaz Udedizo {} record {} was stored, but its graph mirror failed: {}", label, id,
                     store_error);
}

// ---- Completion runs --------------------------------------------------------------------------------

std::vector<std::string> completion_required_controls(std::string_view risk) {
  // Each level keeps the controls of the one below and adds its own: light has 2, standard 4,
  // high_risk 5 and epic_parallel 6. An unknown level gets an empty list, not an error, so the
  // level has to be validated beforehand, as make_completion_run does.
  std::vector<std::string> out;
  if (risk != "light" && risk != "standard" && risk != "high_risk" && risk != "epic_parallel") return out;
  out = {"DIRECTIVE", "GATE"};
  if (risk == "light") return out;
  out.insert(out.end(), {"INTENT", "REVIEW"});
  if (risk == "standard") return out;
  out.emplace_back("HUMAN_APPROVAL");
  if (risk == "epic_parallel") out.emplace_back("MULTI_AGENT_INTEGRATION_GATE_DESIGN");
  return out;
}

// True for exactly the levels whose control list holds HUMAN_APPROVAL. The two functions repeat
// the rule separately and have to be changed together.
bool completion_human_approval_required(std::string_view risk) {
  return risk == "high_risk" || risk == "epic_parallel";
}

// Worked out once, when the run is created; a later update replaces the whole list with its own.
// Without packets the actions are about planning, otherwise about handing out the packets: for 3
// packets the first line reads "Copy 3 worker packet prompt(s) into the selected session(s)."
std::vector<std::string> completion_initial_next_actions(std::size_t packets) {
  if (packets == 0)
    return {"Compile intent into outcome, constraints, examples, non-goals, risks, and number semantics.",
            "Build requirements, acceptance, tests, and traceability before worker dispatch."};
  return {fmt::format("Copy {} worker packet prompt(s) into the selected session(s).", packets),
          "Paste each worker result back into Result Inbox or create a readable result doc.",
          "Do not mark any worker ready until Completion Gate passes with verification evidence."};
}

// Fields are checked in the order below and the first failure is returned, so a draft with several
// faults reports only one. The existing file serves only to find a free id. A draft's own phase or
// status plays no part: each run starts as "intake" in phase "intent".
std::expected<MissionControlCompletionRun, std::string> make_completion_run(
    const MissionControlCompletionRunDraft& d, std::int64_t ms, const MissionControlCompletionRunsFile& existing) {
  PLORIN_TRY(title, validate_completion_text(d.title, "title", 160));
  PLORIN_TRY(source_request, validate_optional_completion_text(d.source_request, "source request", 20000));
  PLORIN_TRY(outcome, validate_completion_text(d.outcome, "outcome", 2000));
  // A draft without a level becomes "standard", with four controls and no human approval. A blank
  // level is an error and does not fall back.
  PLORIN_TRY(risk, one_of_or(d.risk_level, "standard", kRunRiskLevels, "unknown completion-control risk level: "));
  // Twelve packets pass, thirteen fail. The count is tested before the loop, so an oversized draft
  // is refused without checking its packets.
  if (d.worker_packets.size() > 12)
    return std::unexpected(std::string("completion-control worker packets must be 12 or fewer"));
  std::vector<MissionControlCompletionWorkerPacket> packets;
  packets.reserve(d.worker_packets.size());
  for (const auto& p : d.worker_packets) {
    // The list being built is also the list of earlier ids, so a packet may be appended only after
    // its own check.
    PLORIN_TRY(packet, make_packet(p, packets));
    packets.push_back(std::move(*packet));
  }
  MissionControlCompletionRun run;
  // The id is formed from the title, so this has to run before the title is moved into the record
  // on the next line. The other make functions keep the same order for the values their ids are
  // built from.
  run.id = unique_completion_run_id(*title, ms, existing);
  run.title = std::move(*title);
  run.source_request = std::move(*source_request);
  run.outcome = std::move(*outcome);
  run.status = "intake";
  run.current_phase = "intent";
  // This line and the next read the risk, so both must stay ahead of the move into risk_level.
  run.required_controls = completion_required_controls(*risk);
  run.human_approval_required = completion_human_approval_required(*risk);
  run.risk_level = std::move(*risk);
  // Reads the packet count while the packets are still here; they are moved into the record two
  // lines further down.
  run.next_actions = completion_initial_next_actions(packets.size());
  run.captain_note = trimmed_note(d.captain_note);
  run.worker_packets = std::move(packets);
  run.created_at_ms = ms;
  // Equal times mark a run that has never been updated. remember_completion_run_as_stored relies
  // on this to choose between the created and the updated event.
  run.updated_at_ms = ms;
  return run;
}

// Changes the run field by field and returns at the first refused value, so a valid status
// followed by a refused phase leaves the run half changed. Callers must pass a copy and drop it on
// error, as the update command does. An absent field leaves the stored value alone.
std::expected<void, std::string> apply_completion_run_update(MissionControlCompletionRun& run,
                                                             const MissionControlCompletionRunUpdate& u,
                                                             std::int64_t now_ms) {
  // The new status is checked for membership of the set only; the status the run has now is not
  // consulted.
  if (u.status) {
    PLORIN_TRY(status, validate_one_of(*u.status, kRunStatuses, "unknown completion-control run status: "));
    run.status = std::move(*status);
  }
  if (u.current_phase) {
    PLORIN_TRY(phase, validate_completion_text(*u.current_phase, "phase", 120));
    run.current_phase = std::move(*phase);
  }
  // An absent note keeps the old one, while a blank note erases it, because trimmed_note turns
  // blank text into none.
  if (u.captain_note) run.captain_note = trimmed_note(u.captain_note);
  // The list given replaces the old one as a whole; nothing is appended. The largest size_t stands
  // in for a count limit, so the number of actions is not restricted here.
  if (u.next_actions) {
    PLORIN_TRY(actions, validate_completion_text_list(*u.next_actions, "next action",
                                                      std::numeric_limits<std::size_t>::max(), 300));
    run.next_actions = std::move(*actions);
  }
  // Set even when the update carries no field at all. The new time gives the run a new mirror key,
  // so the change is mirrored as one of its own.
  run.updated_at_ms = now_ms;
  return {};
}

// ---- The other kinds ------------------------------------------------------------------------------

std::expected<MissionControlReviewSnapshot, std::string> make_review_snapshot(
    const MissionControlReviewSnapshotDraft& d, std::int64_t ms, const MissionControlReviewSnapshotsFile& existing) {
  // The make functions for the other kinds follow one pattern: check everything, then derive the
  // id, then move the checked values across. They write nothing themselves, so a refused draft
  // leaves no trace.
  static constexpr std::string_view kKinds[] = {"final_gate_snapshot", "pasted_result_review"};
  PLORIN_TRY(kind, validate_one_of(d.kind, kKinds, "unknown Davedaz Udedizo review snapshot kind: "));
  // The result is an optional inside an expected. PLORIN_TRY tests the outer one, so an absent
  // worker id passes as a success holding none, and only a malformed one ends the function.
  PLORIN_TRY(worker_id, validate_optional_review_snapshot_id(d.worker_id, "worker id"));
  PLORIN_TRY(run_id, validate_optional_review_snapshot_id(d.run_id, "run id"));
  PLORIN_TRY(status, validate_review_snapshot_status(d.status));
  PLORIN_TRY(summary, validate_completion_text(d.summary, "review snapshot summary", 2000));
  // The payload check returns no cleaned value, unlike the text checks, so the draft's own payload
  // is copied into the record as it stands.
  PLORIN_CHECK(validate_review_snapshot_payload(d.payload));
  MissionControlReviewSnapshot r;
  // Kind and worker id both go into the id and are both moved away just below.
  r.id = unique_review_snapshot_id(*kind, *worker_id, ms, existing);
  r.kind = std::move(*kind);
  r.worker_id = std::move(*worker_id);
  r.run_id = std::move(*run_id);
  r.status = std::move(*status);
  r.summary = std::move(*summary);
  r.payload = d.payload;
  r.created_at_ms = ms;
  return r;
}

std::expected<MissionControlMergeDecision, std::string> make_merge_decision(
    const MissionControlMergeDecisionDraft& d, std::int64_t ms, const MissionControlMergeDecisionsFile& existing) {
  static constexpr std::string_view kStatuses[] = {"blocked", "needs_changes", "approved_for_manual_merge"};
  PLORIN_TRY(status, validate_one_of(d.status, kStatuses, "unknown Davedaz Udedizo merge decision status: "));
  // The gate status goes through the same check as the status of a review snapshot, so the two
  // accept the same values.
  PLORIN_TRY(gate, validate_review_snapshot_status(d.final_gate_status));
  PLORIN_TRY(summary, validate_completion_text(d.summary, "merge decision summary", 2000));
  PLORIN_TRY(note, validate_optional_completion_text(d.note, "merge decision note", 4000));
  // Only the form of the id is checked. The snapshot itself is not looked up, so a decision may
  // name one that is not in the snapshot file.
  PLORIN_TRY(snapshot_id, validate_optional_review_snapshot_id(d.snapshot_id, "snapshot id"));
  PLORIN_CHECK(validate_review_snapshot_payload(d.payload));
  MissionControlMergeDecision r;
  r.id = unique_merge_decision_id(*status, ms, existing);
  r.status = std::move(*status);
  r.final_gate_status = std::move(*gate);
  r.summary = std::move(*summary);
  r.note = std::move(*note);
  r.snapshot_id = std::move(*snapshot_id);
  r.payload = d.payload;
  r.created_at_ms = ms;
  return r;
}

std::expected<MissionControlMergeReceipt, std::string> make_merge_receipt(
    const MissionControlMergeReceiptDraft& d, std::int64_t ms, const MissionControlMergeReceiptsFile& existing) {
  static constexpr std::string_view kStatuses[] = {"merged", "conflict", "aborted", "failed"};
  PLORIN_TRY(status, validate_one_of(d.status, kStatuses, "unknown Davedaz Udedizo merge receipt status: "));
  PLORIN_TRY(decision_id, validate_optional_review_snapshot_id(d.decision_id, "decision id"));
  PLORIN_TRY(commit, validate_merge_commit(d.merge_commit));
  // Tested on the checked value, not on the draft. A "merged" receipt without a hash is refused,
  // whereas "conflict", "aborted" and "failed" may leave it out.
  if (*status == "merged" && !*commit)
    return std::unexpected(std::string("merged receipt requires a merge commit hash"));
  PLORIN_TRY(summary, validate_completion_text(d.summary, "merge receipt summary", 2000));
  PLORIN_TRY(verification,
             validate_optional_completion_text(d.verification_summary, "merge receipt verification summary", 2000));
  PLORIN_TRY(note, validate_optional_completion_text(d.note, "merge receipt note", 4000));
  PLORIN_CHECK(validate_review_snapshot_payload(d.payload));
  MissionControlMergeReceipt r;
  r.id = unique_merge_receipt_id(*status, ms, existing);
  r.status = std::move(*status);
  r.decision_id = std::move(*decision_id);
  r.merge_commit = std::move(*commit);
  r.summary = std::move(*summary);
  r.verification_summary = std::move(*verification);
  r.note = std::move(*note);
  r.payload = d.payload;
  r.created_at_ms = ms;
  return r;
}

std::expected<MissionControlWorktreeCleanupReceipt, std::string> make_worktree_cleanup_receipt(
    const MissionControlWorktreeCleanupReceiptDraft& d, std::int64_t ms,
    const MissionControlWorktreeCleanupReceiptsFile& existing) {
  static constexpr std::string_view kStatuses[] = {"removed", "kept", "blocked", "failed"};
  // Required here, while the snapshot, reissue, finding and learning records treat the worker id
  // as optional. It goes through the general text check with a limit of 500 and not through the id
  // check those kinds use.
  PLORIN_TRY(worker_id, validate_completion_text(d.worker_id, "worktree cleanup worker id", 500));
  PLORIN_TRY(status, validate_one_of(d.status, kStatuses, "unknown Davedaz Udedizo worktree cleanup receipt status: "));
  // Checked as text only; the file system is not asked whether the path exists or is really gone.
  PLORIN_TRY(path, validate_completion_text(d.path, "worktree cleanup path", 2000));
  PLORIN_TRY(branch, validate_optional_completion_text(d.branch, "worktree cleanup branch", 500));
  PLORIN_TRY(command, validate_optional_completion_text(d.command, "worktree cleanup command", 2000));
  PLORIN_TRY(summary, validate_completion_text(d.summary, "worktree cleanup summary", 2000));
  PLORIN_TRY(verification, validate_optional_completion_text(d.verification_summary,
                                                             "worktree cleanup verification summary", 2000));
  PLORIN_TRY(note, validate_optional_completion_text(d.note, "worktree cleanup note", 4000));
  PLORIN_CHECK(validate_review_snapshot_payload(d.payload));
  // Only "removed" has to say how it was verified; "kept", "blocked" and "failed" may omit it.
  // This stands after the payload check, so a draft that breaks both rules reports the payload
  // first.
  if (*status == "removed" && !*verification)
    return std::unexpected(std::string("removed worktree cleanup receipt requires verification summary"));
  MissionControlWorktreeCleanupReceipt r;
  // Worker id and status both feed the id, so it is built before either is moved.
  r.id = unique_worktree_cleanup_receipt_id(*worker_id, *status, ms, existing);
  r.worker_id = std::move(*worker_id);
  r.status = std::move(*status);
  r.path = std::move(*path);
  r.branch = std::move(*branch);
  r.command = std::move(*command);
  r.summary = std::move(*summary);
  r.verification_summary = std::move(*verification);
  r.note = std::move(*note);
  r.payload = d.payload;
  r.created_at_ms = ms;
  return r;
}

std::expected<MissionControlReissueEvent, std::string> make_reissue_event(
    const MissionControlReissueEventDraft& d, std::int64_t ms, const MissionControlReissueEventsFile& existing) {
  static constexpr std::string_view kKinds[] = {"fix_packet", "open_result_requests", "result_request"};
  static constexpr std::string_view kStatuses[] = {"sent", "acknowledged", "superseded"};
  PLORIN_TRY(kind, validate_one_of(d.kind, kKinds, "unknown Davedaz Udedizo reissue event kind: "));
  // A draft that leaves the status out is recorded as "sent"; a blank status is refused.
  PLORIN_TRY(status, one_of_or(d.status, "sent", kStatuses, "unknown Davedaz Udedizo reissue event status: "));
  PLORIN_TRY(worker_id, validate_optional_review_snapshot_id(d.worker_id, "worker id"));
  PLORIN_TRY(run_id, validate_optional_review_snapshot_id(d.run_id, "run id"));
  PLORIN_TRY(summary, validate_completion_text(d.summary, "reissue event summary", 2000));
  // The excerpt has a limit of 4000 while a packet's prompt may have 20000, so a full prompt can
  // be too long to be recorded here.
  PLORIN_TRY(excerpt, validate_optional_completion_text(d.prompt_excerpt, "reissue prompt excerpt", 4000));
  PLORIN_CHECK(validate_review_snapshot_payload(d.payload));
  MissionControlReissueEvent r;
  r.id = unique_reissue_event_id(*kind, *worker_id, ms, existing);
  r.kind = std::move(*kind);
  r.status = std::move(*status);
  r.worker_id = std::move(*worker_id);
  r.run_id = std::move(*run_id);
  r.summary = std::move(*summary);
  r.prompt_excerpt = std::move(*excerpt);
  r.payload = d.payload;
  r.created_at_ms = ms;
  return r;
}

std::expected<MissionControlReviewFinding, std::string> make_review_finding(
    const MissionControlReviewFindingDraft& d, std::int64_t ms, const MissionControlReviewFindingsFile& existing) {
  static constexpr std::string_view kSources[] = {"final_gate", "result_doc", "pasted_result_review"};
  static constexpr std::string_view kStatuses[] = {"open", "acknowledged", "waived", "resolved"};
  PLORIN_TRY(source, validate_one_of(d.source, kSources, "unknown Davedaz Udedizo review finding source: "));
  // A finding without a status starts as "open".
  PLORIN_TRY(status, one_of_or(d.status, "open", kStatuses, "unknown Davedaz Udedizo review finding status: "));
  PLORIN_TRY(worker_id, validate_optional_review_snapshot_id(d.worker_id, "worker id"));
  PLORIN_TRY(run_id, validate_optional_review_snapshot_id(d.run_id, "run id"));
  // Severity is free text of limited length, not one of a fixed set, so code that compares
  // severities cannot count on particular words.
  PLORIN_TRY(severity, validate_completion_text(d.severity, "review finding severity", 120));
  PLORIN_TRY(title, validate_completion_text(d.title, "review finding title", 300));
  PLORIN_TRY(detail, validate_completion_text(d.detail, "review finding detail", 4000));
  // The record takes the list that the check returns, not the draft's own, in contrast to the
  // payload.
  PLORIN_TRY(evidence, validate_review_finding_evidence(d.evidence));
  PLORIN_CHECK(validate_review_snapshot_payload(d.payload));
  MissionControlReviewFinding r;
  r.id = unique_review_finding_id(*source, *worker_id, ms, existing);
  r.source = std::move(*source);
  r.status = std::move(*status);
  r.worker_id = std::move(*worker_id);
  r.run_id = std::move(*run_id);
  r.severity = std::move(*severity);
  r.title = std::move(*title);
  r.detail = std::move(*detail);
  r.evidence = std::move(*evidence);
  r.payload = d.payload;
  r.created_at_ms = ms;
  return r;
}

std::expected<MissionControlExternalApproval, std::string> make_external_approval(
    const MissionControlExternalApprovalDraft& d, std::int64_t ms,
    const MissionControlExternalApprovalsFile& existing) {
  static constexpr std::string_view kStatuses[] = {"approved", "rejected", "cancelled", "needs_changes"};
  PLORIN_TRY(status, validate_one_of(d.status, kStatuses, "unknown Davedaz Udedizo external approval status: "));
  PLORIN_TRY(action, validate_external_approval_action_kind(d.action_kind));
  // The rollback rule below compares the checked level with "low", so this check has to come
  // first.
  PLORIN_TRY(risk, validate_external_approval_risk_level(d.risk_level));
  PLORIN_TRY(target, validate_optional_completion_text(d.target, "external approval target", 300));
  PLORIN_TRY(summary, validate_completion_text(d.summary, "external approval summary", 2000));
  PLORIN_TRY(note, validate_optional_completion_text(d.approval_note, "external approval note", 4000));
  PLORIN_TRY(rollback, validate_optional_completion_text(d.rollback_plan, "external approval rollback plan", 4000));
  // Only an approval that takes effect needs a plan: "approved" at risk "high" without one fails,
  // while "rejected" at "high" or "approved" at "low" passes. The test reads the checked plan.
  if (*status == "approved" && *risk != "low" && !*rollback)
    return std::unexpected(std::string("approved medium/high/critical external approval requires a rollback plan"));
  PLORIN_TRY(evidence, validate_review_finding_evidence(d.evidence));
  PLORIN_CHECK(validate_review_snapshot_payload(d.payload));
  MissionControlExternalApproval r;
  // Built from status and action kind, which are moved into the record right after.
  r.id = unique_external_approval_id(*status, *action, ms, existing);
  r.status = std::move(*status);
  r.action_kind = std::move(*action);
  r.target = std::move(*target);
  r.risk_level = std::move(*risk);
  r.summary = std::move(*summary);
  r.approval_note = std::move(*note);
  r.rollback_plan = std::move(*rollback);
  r.evidence = std::move(*evidence);
  r.payload = d.payload;
  r.created_at_ms = ms;
  return r;
}

std::expected<MissionControlExecutionReceipt, std::string> make_execution_receipt(
    const MissionControlExecutionReceiptDraft& d, std::int64_t ms,
    const MissionControlExecutionReceiptsFile& existing) {
  static constexpr std::string_view kStatuses[] = {"planned", "blocked", "executed", "failed", "cancelled"};
  PLORIN_TRY(status, validate_one_of(d.status, kStatuses, "unknown Davedaz Udedizo execution receipt status: "));
  PLORIN_TRY(action, validate_external_approval_action_kind(d.action_kind));
  PLORIN_TRY(risk, validate_external_approval_risk_level(d.risk_level));
  PLORIN_TRY(target, validate_optional_completion_text(d.target, "execution receipt target", 300));
  // Has to be checked before the rule that follows, which reads the result: "executed" at risk
  // "high" without an approval id fails, while "planned" at "high" or "executed" at "low" passes.
  PLORIN_TRY(approval_id, validate_optional_review_snapshot_id(d.approval_id, "approval id"));
  // The approval is checked for its form only: these records execute nothing themselves.
  if (*status == "executed" && *risk != "low" && !*approval_id)
    return std::unexpected(std::string("executed medium/high/critical receipt requires a linked external approval id"));
  PLORIN_TRY(provider, validate_optional_completion_text(d.provider_receipt_id, "provider receipt id", 300));
  PLORIN_TRY(summary, validate_completion_text(d.summary, "execution receipt summary", 2000));
  PLORIN_TRY(note, validate_optional_completion_text(d.execution_note, "execution receipt note", 4000));
  PLORIN_TRY(evidence, validate_review_finding_evidence(d.evidence));
  PLORIN_CHECK(validate_review_snapshot_payload(d.payload));
  MissionControlExecutionReceipt r;
  // As with approvals, status and action kind form the id, so both must still be intact at this
  // point.
  r.id = unique_execution_receipt_id(*status, *action, ms, existing);
  r.status = std::move(*status);
  r.action_kind = std::move(*action);
  r.target = std::move(*target);
  r.risk_level = std::move(*risk);
  r.approval_id = std::move(*approval_id);
  r.provider_receipt_id = std::move(*provider);
  r.summary = std::move(*summary);
  r.execution_note = std::move(*note);
  r.evidence = std::move(*evidence);
  r.payload = d.payload;
  r.created_at_ms = ms;
  return r;
}

std::expected<MissionControlLearningEvent, std::string> make_learning_event(
    const MissionControlLearningEventDraft& d, std::int64_t ms, const MissionControlLearningEventsFile& existing) {
  static constexpr std::string_view kKinds[] = {"risk", "pattern", "decision", "follow_up", "postmortem"};
  static constexpr std::string_view kStatuses[] = {"open", "applied", "superseded"};
  PLORIN_TRY(kind, validate_one_of(d.kind, kKinds, "unknown Davedaz Udedizo learning event kind: "));
  // A learning event without a status starts as "open".
  PLORIN_TRY(status, one_of_or(d.status, "open", kStatuses, "unknown Davedaz Udedizo learning event status: "));
  PLORIN_TRY(source, validate_optional_completion_text(d.source, "learning event source", 300));
  PLORIN_TRY(run_id, validate_optional_review_snapshot_id(d.run_id, "run id"));
  PLORIN_TRY(worker_id, validate_optional_review_snapshot_id(d.worker_id, "worker id"));
  PLORIN_TRY(summary, validate_completion_text(d.summary, "learning event summary", 2000));
  // Summary and lesson are both required; the follow-up, the source and the links to a run or
  // worker may be absent.
  PLORIN_TRY(lesson, validate_completion_text(d.lesson, "learning event lesson", 4000));
  PLORIN_TRY(follow_up, validate_optional_completion_text(d.follow_up, "learning event follow-up", 4000));
  PLORIN_TRY(evidence, validate_review_finding_evidence(d.evidence));
  PLORIN_CHECK(validate_review_snapshot_payload(d.payload));
  MissionControlLearningEvent r;
  // Only the kind enters the id here; the worker id is not used, even when there is one.
  r.id = unique_learning_event_id(*kind, ms, existing);
  r.kind = std::move(*kind);
  r.status = std::move(*status);
  r.source = std::move(*source);
  r.run_id = std::move(*run_id);
  r.worker_id = std::move(*worker_id);
  r.summary = std::move(*summary);
  r.lesson = std::move(*lesson);
  r.follow_up = std::move(*follow_up);
  r.evidence = std::move(*evidence);
  r.payload = d.payload;
  r.created_at_ms = ms;
  return r;
}

std::expected<MissionControlHumanAcceptance, std::string> make_human_acceptance(
    const MissionControlHumanAcceptanceDraft& d, std::int64_t ms, const MissionControlHumanAcceptancesFile& existing) {
  static constexpr std::string_view kStatuses[] = {"accepted", "rejected", "needs_changes"};
  // The kind of target does not make its id mandatory: "manual_merge" without a target id is
  // accepted.
  static constexpr std::string_view kTargets[] = {"other", "manual_merge", "completion_run", "external_action",
                                                  "mission_control_epic"};
  PLORIN_TRY(status, validate_one_of(d.status, kStatuses, "unknown Davedaz Udedizo human acceptance status: "));
  PLORIN_TRY(target_kind,
             validate_one_of(d.target_kind, kTargets, "unknown Davedaz Udedizo human acceptance target kind: "));
  PLORIN_TRY(target_id, validate_optional_review_snapshot_id(d.target_id, "acceptance target id"));
  // Optional free text here, whereas a merge decision requires the gate status and puts it through
  // the snapshot status check.
  PLORIN_TRY(gate, validate_optional_completion_text(d.final_gate_status, "human acceptance final gate status", 160));
  PLORIN_TRY(summary, validate_completion_text(d.summary, "human acceptance summary", 2000));
  PLORIN_TRY(note, validate_optional_completion_text(d.note, "human acceptance note", 4000));
  PLORIN_TRY(evidence, validate_review_finding_evidence(d.evidence));
  PLORIN_CHECK(validate_review_snapshot_payload(d.payload));
  MissionControlHumanAcceptance r;
  r.id = unique_human_acceptance_id(*status, *target_kind, ms, existing);
  r.status = std::move(*status);
  r.target_kind = std::move(*target_kind);
  r.target_id = std::move(*target_id);
  r.final_gate_status = std::move(*gate);
  r.summary = std::move(*summary);
  r.note = std::move(*note);
  r.evidence = std::move(*evidence);
  r.payload = d.payload;
  r.created_at_ms = ms;
  return r;
}

// ---- Storing ------------------------------------------------------------------------------------------

template <class File>
std::expected<CreatedIn<File>, std::string> store_new_record(
    const fs::path& repo_root,
    const std::function<std::expected<typename File::RecordType, std::string>(const File&, std::int64_t)>& make,
    const StateOptions& options) {
  // Carries the record out of the callback, since update_record_file gives back only the file.
  std::optional<typename File::RecordType> made;
  auto written = update_record_file<File>(
      repo_root,
      [&](File& file, std::int64_t now) -> std::expected<void, std::string> {
        // Runs before the insert, so the id is chosen against the records already there. A refused
        // draft returns here with the file object still unchanged.
        PLORIN_TRY(record, make(file, now));
        // First, so the stable newest-first sort leaves it before older records of its millisecond.
        auto& records = file.records();
        // A copy goes into the file because the record itself is moved into made further down.
        records.insert(records.begin(), *record);
        // The file carries the same time as its newest record.
        file.updated_at_ms = now;
        made = std::move(*record);
        return {};
      },
      options);
  if (!written) return std::unexpected(std::move(written.error()));
  // Reading made without a test relies on the callback having run to its end whenever the update
  // reports success.
  return CreatedIn<File>{repo_root, std::move(*written), std::move(*made)};
}

// The template body is visible only in this source file, so other source files can use it only for
// the types instantiated here.
#define INSTANTIATE(File)                                                                                   \
  template std::expected<CreatedIn<File>, std::string> store_new_record<File>(                             \
      const fs::path&,                                                                                     \
      const std::function<std::expected<typename File::RecordType, std::string>(const File&, std::int64_t)>&, \
      const StateOptions&);

// A new record file type needs its own line, or callers elsewhere fail at link time. This matters
// most for a type without a create command below, such as MissionControlVerificationRunsFile,
// because nothing else here would instantiate it.
INSTANTIATE(MissionControlCompletionRunsFile)
INSTANTIATE(MissionControlReviewSnapshotsFile)
INSTANTIATE(MissionControlReviewFindingsFile)
INSTANTIATE(MissionControlMergeDecisionsFile)
INSTANTIATE(MissionControlMergeReceiptsFile)
INSTANTIATE(MissionControlReissueEventsFile)
INSTANTIATE(MissionControlLearningEventsFile)
INSTANTIATE(MissionControlWorktreeCleanupReceiptsFile)
INSTANTIATE(MissionControlVerificationRunsFile)
INSTANTIATE(MissionControlExternalApprovalsFile)
INSTANTIATE(MissionControlExecutionReceiptsFile)
INSTANTIATE(MissionControlHumanAcceptancesFile)

#undef INSTANTIATE

std::expected<CreatedRecord<MissionControlMergeReceiptsFile, MissionControlMergeReceipt>, std::string>
parallel_mission_merge_receipt_create_inner(paths::PathAllowlist& allowlist,
                                            const std::optional<std::string>& repo_root,
                                            const MissionControlMergeReceiptDraft& draft, const StateOptions& options) {
  // Stores the receipt and stops there: no graph, no ledger, no event, as the missing store and
  // emitter parameters show. A caller that uses this directly leaves the mirroring to itself or to
  // the next mirroring read.
  PLORIN_TRY(root, resolve_repo_root(allowlist, repo_root));
  return store_new_record<MissionControlMergeReceiptsFile>(
      *root,
      [&](const MissionControlMergeReceiptsFile& file, std::int64_t now) {
        return make_merge_receipt(draft, now, file);
      },
      options);
}

std::expected<CreatedRecord<MissionControlWorktreeCleanupReceiptsFile, MissionControlWorktreeCleanupReceipt>,
              std::string>
parallel_mission_worktree_cleanup_receipt_create_inner(paths::PathAllowlist& allowlist,
                                                       const std::optional<std::string>& repo_root,
                                                       const MissionControlWorktreeCleanupReceiptDraft& draft,
                                                       const StateOptions& options) {
  // The same split as for merge receipts: the record is stored, and the full command adds the
  // mirror and the announcement.
  PLORIN_TRY(root, resolve_repo_root(allowlist, repo_root));
  return store_new_record<MissionControlWorktreeCleanupReceiptsFile>(
      *root,
      [&](const MissionControlWorktreeCleanupReceiptsFile& file, std::int64_t now) {
        return make_worktree_cleanup_receipt(draft, now, file);
      },
      options);
}

// ---- Commands -------------------------------------------------------------------------------------------

std::expected<CreatedIn<MissionControlCompletionRunsFile>, std::string> parallel_mission_completion_run_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlCompletionRunDraft& draft,
    const StateOptions& options) {
  // Writes its own lambda because the remember function also needs an event name, which tells a
  // creation from an update in the graph.
  return create_command<MissionControlCompletionRunsFile>(
      allowlist, store, emitter, repo_root, draft, make_completion_run,
      [](capture::GraphStore& s, const CreatedIn<MissionControlCompletionRunsFile>& c) {
        return remember_completion_run_event(s, c.repo_root, c.file.state_path, c.record,
                                             "mission_control_completion_run_created");
      },
      "completion_run_create", options);
}

std::expected<CreatedIn<MissionControlCompletionRunsFile>, std::string> parallel_mission_completion_run_update(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, std::string_view run_id,
    const MissionControlCompletionRunUpdate& update, const StateOptions& options) {
  // Does not go through create_command, since it changes a record in place of adding one, but it
  // ends in the same mirror and announce step.
  PLORIN_TRY(root, resolve_repo_root(allowlist, repo_root));
  std::optional<MissionControlCompletionRun> changed;
  auto written = update_record_file<MissionControlCompletionRunsFile>(
      *root,
      [&](MissionControlCompletionRunsFile& file, std::int64_t now) -> std::expected<void, std::string> {
        // Checked before the search, so a malformed id gets its own error and not the message that
        // the run is not tracked.
        PLORIN_TRY(id, validate_completion_run_id(run_id));
        auto it = std::find_if(file.runs.begin(), file.runs.end(), [&](const auto& r) { return r.id == *id; });
        if (it == file.runs.end()) return std::unexpected(fmt::format("completion-control run {} is not tracked", *id));
        // Works on a copy, because apply_completion_run_update may fail with some fields already
        // changed; the run in the file then stays as it was.
        MissionControlCompletionRun run = *it;
        PLORIN_CHECK(apply_completion_run_update(run, update, now));
        // To the front first, so the stable sort keeps it there even against a run of the same time.
        file.runs.erase(it);
        // The erase has invalidated the iterator, so only the copy may be used from here on. It is
        // inserted by copy and then moved into changed for the mirror step.
        file.runs.insert(file.runs.begin(), run);
        file.updated_at_ms = now;
        changed = std::move(run);
        return {};
      },
      options);
  if (!written) return std::unexpected(std::move(written.error()));
  // The braces fill CreatedIn by position: repository, file, record. The changed run was set by
  // the callback, which has completed if the update succeeded.
  return mirror_and_announce<MissionControlCompletionRunsFile>(
      store, emitter, {*root, std::move(*written), std::move(*changed)},
      [](capture::GraphStore& s, const CreatedIn<MissionControlCompletionRunsFile>& c) {
        // The name differs from the one used at creation, so the update is recorded as an event of
        // its own.
        return remember_completion_run_event(s, c.repo_root, c.file.state_path, c.record,
                                             "mission_control_completion_run_updated");
      },
      "completion_run_update", options);
}

std::expected<CreatedIn<MissionControlReviewSnapshotsFile>, std::string> parallel_mission_review_snapshot_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlReviewSnapshotDraft& draft,
    const StateOptions& options) {
  // The last string is the event kind: it goes into the log entries and into the change event, so
  // listeners that tell commands apart depend on its spelling.
  return create_command<MissionControlReviewSnapshotsFile>(allowlist, store, emitter, repo_root, draft,
                                                           make_review_snapshot,
                                                           by_state_path<remember_review_snapshot_saved>(),
                                                           "review_snapshot_create", options);
}

std::expected<CreatedIn<MissionControlMergeDecisionsFile>, std::string> parallel_mission_merge_decision_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlMergeDecisionDraft& draft,
    const StateOptions& options) {
  // The decision is only recorded; no step here performs a merge or opens the snapshot it may
  // name.
  return create_command<MissionControlMergeDecisionsFile>(allowlist, store, emitter, repo_root, draft,
                                                          make_merge_decision,
                                                          by_state_path<remember_merge_decision_recorded>(),
                                                          "merge_decision_create", options);
}

std::expected<CreatedIn<MissionControlMergeReceiptsFile>, std::string> parallel_mission_merge_receipt_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlMergeReceiptDraft& draft,
    const StateOptions& options) {
  // An error from this step means that nothing was mirrored or announced. An error from the step
  // after it means that the receipt is already in its file.
  PLORIN_TRY(created, parallel_mission_merge_receipt_create_inner(allowlist, repo_root, draft, options));
  return mirror_and_announce<MissionControlMergeReceiptsFile>(
      store, emitter, std::move(*created),
      [](capture::GraphStore& s, const CreatedIn<MissionControlMergeReceiptsFile>& c) {
        // Passes the whole file, since this remember function takes the file and not just its
        // state path.
        return remember_merge_receipt_recorded(s, c.repo_root, c.file, c.record);
      },
      "merge_receipt_create", options);
}

std::expected<CreatedIn<MissionControlWorktreeCleanupReceiptsFile>, std::string>
parallel_mission_worktree_cleanup_receipt_create(paths::PathAllowlist& allowlist, capture::GraphStore& store,
                                                 events::Emitter& emitter,
                                                 const std::optional<std::string>& repo_root,
                                                 const MissionControlWorktreeCleanupReceiptDraft& draft,
                                                 const StateOptions& options) {
  // Storing is left to the inner function, so both entry points apply the same checks, including
  // the verification rule for "removed".
  PLORIN_TRY(created, parallel_mission_worktree_cleanup_receipt_create_inner(allowlist, repo_root, draft, options));
  return mirror_and_announce<MissionControlWorktreeCleanupReceiptsFile>(
      store, emitter, std::move(*created),
      [](capture::GraphStore& s, const CreatedIn<MissionControlWorktreeCleanupReceiptsFile>& c) {
        return remember_worktree_cleanup_receipt_recorded(s, c.repo_root, c.file, c.record);
      },
      "worktree_cleanup_receipt_create", options);
}

std::expected<CreatedIn<MissionControlReissueEventsFile>, std::string> parallel_mission_reissue_event_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlReissueEventDraft& draft,
    const StateOptions& options) {
  // A status left out of the draft has become "sent" by the time the record is stored, so file and
  // graph receive the same value.
  return create_command<MissionControlReissueEventsFile>(allowlist, store, emitter, repo_root, draft,
                                                         make_reissue_event,
                                                         by_state_path<remember_reissue_event_recorded>(),
                                                         "reissue_event_create", options);
}

std::expected<CreatedIn<MissionControlReviewFindingsFile>, std::string> parallel_mission_review_finding_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlReviewFindingDraft& draft,
    const StateOptions& options) {
  // The finding gets its default status in the make step, so the mirror sees "open" and not an
  // absent value.
  return create_command<MissionControlReviewFindingsFile>(allowlist, store, emitter, repo_root, draft,
                                                          make_review_finding,
                                                          by_state_path<remember_review_finding_recorded>(),
                                                          "review_finding_create", options);
}

std::expected<CreatedIn<MissionControlExternalApprovalsFile>, std::string> parallel_mission_external_approval_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlExternalApprovalDraft& draft,
    const StateOptions& options) {
  // A refused draft, such as an approval at risk "high" without a rollback plan, comes back as an
  // error from the store step, and neither mirror nor event follows.
  return create_command<MissionControlExternalApprovalsFile>(allowlist, store, emitter, repo_root, draft,
                                                             make_external_approval,
                                                             by_state_path<remember_external_approval_recorded>(),
                                                             "external_approval_create", options);
}

std::expected<CreatedIn<MissionControlExecutionReceiptsFile>, std::string> parallel_mission_execution_receipt_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlExecutionReceiptDraft& draft,
    const StateOptions& options) {
  // The receipt is written to its own file only; the approval it names is neither opened nor
  // marked as used here.
  return create_command<MissionControlExecutionReceiptsFile>(allowlist, store, emitter, repo_root, draft,
                                                             make_execution_receipt,
                                                             by_state_path<remember_execution_receipt_recorded>(),
                                                             "execution_receipt_create", options);
}

std::expected<CreatedIn<MissionControlLearningEventsFile>, std::string> parallel_mission_learning_event_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlLearningEventDraft& draft,
    const StateOptions& options) {
  // Works on the learning events file alone; the run and worker named in the draft are stored as
  // links and not looked up.
  return create_command<MissionControlLearningEventsFile>(allowlist, store, emitter, repo_root, draft,
                                                          make_learning_event,
                                                          by_state_path<remember_learning_event_recorded>(),
                                                          "learning_event_create", options);
}

std::expected<CreatedIn<MissionControlHumanAcceptancesFile>, std::string> parallel_mission_human_acceptance_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlHumanAcceptanceDraft& draft,
    const StateOptions& options) {
  // Records the acceptance and nothing more: the status of the run or merge it points to is not
  // changed by this command.
  return create_command<MissionControlHumanAcceptancesFile>(allowlist, store, emitter, repo_root, draft,
                                                            make_human_acceptance,
                                                            by_state_path<remember_human_acceptance_recorded>(),
                                                            "human_acceptance_create", options);
}

// ---- Reads that catch the graph mirror up ------------------------------------------------------------

namespace {

// Mirrors every record of `file` this process has not seen mirrored. The remember operations
// append only the ids the graph lacks, so a record mirrored already costs a look-up. A failure
// leaves the read as it is (the file is sound) and is tried again on the next read.
template <class File, class Remember>
void catch_up_mirror(capture::GraphStore& store, const fs::path& root, const File& file, Remember remember) {
  // Built once, since it is the same for every record in the file.
  const std::string ledger = ledger_file<File>(store, root);
  for (const auto& record : file.records()) {
    // Uses the record as just read, so a run updated by another process has a key that is new to
    // this one and is mirrored again.
    std::string key = mirror_key(record);
    if (mirror_ledger().has(ledger, key)) continue;
    if (auto ok = remember(store, root, file, record); !ok) {
      logging::event(logging::Level::Warn, kTarget, "record_mirror_catch_up_failed",
                     {{"file", std::string(record_file_label<File>())}, {"id", record.id}, {"error", ok.error()}});
      // Stops at the first failure, so one unreachable graph gives one warning per read and not
      // one per record. If the second of three records fails, the first is already noted, and the
      // next read starts again with the second.
      return;
    }
    mirror_ledger().add(ledger, std::move(key));
  }
}

template <class File, class Remember>
std::expected<File, std::string> read_and_catch_up_at(capture::GraphStore& store, const fs::path& root,
                                                      const StateOptions& options, Remember remember) {
  // A file that cannot be read is an error for the caller, while a failed catch-up is only logged
  // and the file is returned all the same.
  PLORIN_TRY(file, read_record_file<File>(root, options));
  catch_up_mirror(store, root, *file, remember);
  // Moves the file out of the local expected, which avoids copying all its records into the
  // result.
  return std::move(*file);
}

template <class File, class Remember>
std::expected<File, std::string> read_and_catch_up(paths::PathAllowlist& allowlist, capture::GraphStore& store,
                                                   const std::optional<std::string>& repo_root, Remember remember) {
  PLORIN_TRY(root, resolve_repo_root(allowlist, repo_root));
  // This form uses default options; the variant that takes a path directly lets the caller choose
  // them and expects an already resolved repository root.
  return read_and_catch_up_at<File>(store, *root, StateOptions{}, remember);
}

template <auto Remember>
auto state_path_remember() {
  // The counterpart of by_state_path for reads. There is no CreatedIn here, so root, file and
  // record arrive separately.
  return [](capture::GraphStore& s, const fs::path& root, const auto& file, const auto& record) {
    return Remember(s, root, file.state_path, record);
  };
}

// A run never updated is what its create left; otherwise its last update is missing.
std::expected<void, std::string> remember_completion_run_as_stored(capture::GraphStore& s, const fs::path& root,
                                                                    const MissionControlCompletionRunsFile& file,
                                                                    const MissionControlCompletionRun& run) {
  // Created at 1000 and updated at 1000 gives the created event; updated at 5000 gives the updated
  // one. The file keeps only the latest state of a run, so updates between two reads that missed
  // the mirror cannot be told apart any more and only the last is recorded.
  return remember_completion_run_event(s, root, file.state_path, run,
                                       run.updated_at_ms == run.created_at_ms
                                           ? "mission_control_completion_run_created"
                                           : "mission_control_completion_run_updated");
}

// Wraps the remember function in a lambda with the argument order that catch_up_mirror uses:
// store, root, file, record.
auto file_remember_merge_receipt() {
  return [](capture::GraphStore& s, const fs::path& root, const MissionControlMergeReceiptsFile& file,
            const MissionControlMergeReceipt& r) { return remember_merge_receipt_recorded(s, root, file, r); };
}

auto file_remember_worktree_cleanup_receipt() {
  return [](capture::GraphStore& s, const fs::path& root, const MissionControlWorktreeCleanupReceiptsFile& file,
            const MissionControlWorktreeCleanupReceipt& r) {
    // Needs the whole file, like the merge receipts, and so cannot use state_path_remember.
    return remember_worktree_cleanup_receipt_recorded(s, root, file, r);
  };
}

}  // namespace

// Defines two functions for each kind: one resolves the repository through the allowlist, the
// other takes the path and options as given. The remember argument is pasted into both bodies, so
// it should be an expression without side effects. It must also have no comma outside parentheses,
// as the preprocessor would take that for a further argument.
#define PLORIN_MIRRORED_READ(name, File, remember)                                                              \
  std::expected<File, std::string> parallel_mission_##name##_read_and_mirror(                                  \
      paths::PathAllowlist& allowlist, capture::GraphStore& store, const std::optional<std::string>& repo_root) { \
    return read_and_catch_up<File>(allowlist, store, repo_root, remember);                                     \
  }                                                                                                             \
  std::expected<File, std::string> parallel_mission_##name##_read_and_mirror_at(                               \
      capture::GraphStore& store, const fs::path& repo_root, const StateOptions& options) {                     \
    return read_and_catch_up_at<File>(store, repo_root, options, remember);                                    \
  }

// The first argument becomes part of both function names, so it must match their declarations. A
// kind missing from this list would have no read that repairs its mirror after a failed or
// interrupted create. Verification runs have no create command above, so for them the ledger is
// filled by these reads alone.
PLORIN_MIRRORED_READ(completion_runs, MissionControlCompletionRunsFile, remember_completion_run_as_stored)
PLORIN_MIRRORED_READ(merge_receipts, MissionControlMergeReceiptsFile, file_remember_merge_receipt())
PLORIN_MIRRORED_READ(worktree_cleanup_receipts, MissionControlWorktreeCleanupReceiptsFile,
                     file_remember_worktree_cleanup_receipt())
PLORIN_MIRRORED_READ(review_snapshots, MissionControlReviewSnapshotsFile,
                     state_path_remember<remember_review_snapshot_saved>())
PLORIN_MIRRORED_READ(merge_decisions, MissionControlMergeDecisionsFile,
                     state_path_remember<remember_merge_decision_recorded>())
PLORIN_MIRRORED_READ(reissue_events, MissionControlReissueEventsFile,
                     state_path_remember<remember_reissue_event_recorded>())
PLORIN_MIRRORED_READ(review_findings, MissionControlReviewFindingsFile,
                     state_path_remember<remember_review_finding_recorded>())
PLORIN_MIRRORED_READ(external_approvals, MissionControlExternalApprovalsFile,
                     state_path_remember<remember_external_approval_recorded>())
PLORIN_MIRRORED_READ(execution_receipts, MissionControlExecutionReceiptsFile,
                     state_path_remember<remember_execution_receipt_recorded>())
PLORIN_MIRRORED_READ(learning_events, MissionControlLearningEventsFile,
                     state_path_remember<remember_learning_event_recorded>())
PLORIN_MIRRORED_READ(human_acceptances, MissionControlHumanAcceptancesFile,
                     state_path_remember<remember_human_acceptance_recorded>())
PLORIN_MIRRORED_READ(verification_runs, MissionControlVerificationRunsFile,
                     state_path_remember<remember_verification_command_recorded>())

#undef PLORIN_MIRRORED_READ

#undef PLORIN_TRY
#undef PLORIN_CHECK

}  // namespace parallel_mission
