/*
 * Turns mission records into the plain text stored as a graph node's body. Each public function
 * lists a record's fields as labelled lines in reading order and hands the list, with a limit of
 * its own, to one shared helper. A field that is absent becomes an empty optional, which drops out
 * without leaving a bare label. Strings, optionals, booleans and lists reach that form through
 * small overloads and helpers, so the public functions hold little beyond labels, order and
 * limits. No state is shared, and the calls can come in any order.
 */
#include "missions/bodies.hpp"

#include <initializer_list>
#include <optional>
#include <vector>

#include "missions/repo.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {

using Line = std::optional<std::string>;

Line line(std::string_view label, const std::string& value) { return std::string(label) + ": " + value; }
// Needed for string literals: a const char* converts equally well to std::string and to
// std::optional<std::string>, so without this overload such a call would be ambiguous.
Line line(std::string_view label, const char* value) { return line(label, std::string(value)); }
// Passes absence on as nullopt. A value that is present but empty still makes a line here, for
// example "Note: " with nothing after it.
Line line(std::string_view label, const std::optional<std::string>& value) {
  return value ? line(label, *value) : std::nullopt;
}
// A false value is written out too, so "Result doc received: false" can be told from a field that
// is absent.
Line flag(std::string_view label, bool value) { return line(label, value ? "true" : "false"); }

// Puts the whole list on one line: the items "a.log" and "b.log" give "Evidence: a.log | b.log".
// An empty list gives no line at all.
Line evidence(const std::vector<std::string>& items) {
  return items.empty() ? std::nullopt : line("Evidence", text::join(items, " | "));
}

// The span only borrows the caller's braced list. That array lives until the calling expression
// ends, which is long enough because the joined text comes back as a string of its own.
std::string body(std::initializer_list<Line> lines, std::size_t limit) {
  return compact_multiline(std::span<const Line>(lines.begin(), lines.size()), limit);
}

// A verification tail on its own line only when it says something, itself cut at 1000.
Line tail(std::string_view label, const std::string& text) {
  // White space alone counts as nothing to say, so a stream that held just newlines leaves no
  // label behind.
  if (trim_white(text).empty()) return std::nullopt;
  // The text is wrapped as a list of one so that the same compaction applies. The label is added
  // after the cut and does not count towards the 1000.
  const Line one[] = {text};
  return line(label, compact_multiline(one, 1000));
}

}  // namespace

// The decision, commit and note lines show up only as far as the record carries them; a receipt
// for a failed merge has no commit id to show.
std::string merge_receipt_body(const MissionControlMergeReceipt& r) {
  return body({line("Status", r.status), line("Decision", r.decision_id), line("Merge commit", r.merge_commit),
               line("Summary", r.summary), line("Verification", r.verification_summary),
               line("Captain note", r.note)},
              3000);
}

std::string reissue_event_body(const MissionControlReissueEvent& r) {
  return body({line("Kind", r.kind), line("Status", r.status), line("Worker", r.worker_id), line("Run", r.run_id),
               line("Summary", r.summary), line("Prompt excerpt", r.prompt_excerpt)},
              3000);
}

// Has the higher limit of 5000, as the lesson, the follow-up and the evidence list share the body
// with the summary.
std::string learning_event_body(const MissionControlLearningEvent& r) {
  return body({line("Kind", r.kind), line("Status", r.status), line("Source", r.source), line("Run", r.run_id),
               line("Worker", r.worker_id), line("Summary", r.summary), line("Lesson", r.lesson),
               line("Follow-up", r.follow_up), evidence(r.evidence)},
              5000);
}

std::string merge_decision_body(const MissionControlMergeDecision& r) {
  return body({line("Status", r.status), line("Final Gate", r.final_gate_status), line("Snapshot", r.snapshot_id),
               line("Summary", r.summary), line("Captain note", r.note)},
              3000);
}

std::string review_finding_body(const MissionControlReviewFinding& r) {
  return body({line("Source", r.source), line("Status", r.status), line("Severity", r.severity),
               line("Worker", r.worker_id), line("Run", r.run_id), line("Title", r.title), line("Detail", r.detail),
               evidence(r.evidence)},
              4000);
}

// Both the worker's own node and its update action nodes use this text, so a changed label or
// order shows in both.
std::string registry_worker_body(const MissionControlRegistryWorker& r) {
  return body({line("Status", r.status), line("Branch", r.branch), line("Worktree", r.path), line("Head", r.head),
               line("Result doc", r.result_doc_path), flag("Result doc received", r.result_doc_received),
               line("Verification", r.verification_summary), line("Captain note", r.captain_note)},
              3000);
}

std::string review_snapshot_body(const MissionControlReviewSnapshot& r) {
  return body({line("Kind", r.kind), line("Status", r.status), line("Worker", r.worker_id), line("Run", r.run_id),
               line("Summary", r.summary)},
              3000);
}

std::string human_acceptance_body(const MissionControlHumanAcceptance& r) {
  return body({line("Status", r.status), line("Target", r.target_kind), line("Target id", r.target_id),
               line("Final Gate", r.final_gate_status), line("Summary", r.summary), line("Note", r.note),
               evidence(r.evidence)},
              5000);
}

// An absent exit code is spelled "none" rather than dropped, which keeps it apart from exit code
// 0. Each stream tail is cut at 1000 before the whole is capped at 4000, so one noisy stream
// cannot use up the room of the other.
std::string verification_run_body(const MissionControlVerificationRunRecord& r) {
  return body({line("Status", r.status), line("Command", r.command), line("CWD", r.cwd),
               line("Exit code", r.exit_code ? std::to_string(*r.exit_code) : std::string("none")),
               line("Duration", to_string(r.duration_ms) + "ms"), tail("Stderr tail", r.stderr_tail),
               tail("Stdout tail", r.stdout_tail)},
              4000);
}

std::string execution_receipt_body(const MissionControlExecutionReceipt& r) {
  return body({line("Status", r.status), line("Action", r.action_kind), line("Risk", r.risk_level),
               line("Target", r.target), line("Approval", r.approval_id),
               line("Provider receipt", r.provider_receipt_id), line("Summary", r.summary),
               line("Execution note", r.execution_note), evidence(r.evidence)},
              4000);
}

std::string external_approval_body(const MissionControlExternalApproval& r) {
  return body({line("Status", r.status), line("Action", r.action_kind), line("Risk", r.risk_level),
               line("Target", r.target), line("Summary", r.summary), line("Approval note", r.approval_note),
               line("Rollback plan", r.rollback_plan), evidence(r.evidence)},
              4000);
}

// The packets are first flattened to "id: title" strings, as join takes strings: packets w1
// "Parser" and w2 "Tests" become "Worker packets: w1: Parser, w2: Tests". Empty next actions and
// packets drop their lines, whereas the required controls line is passed on even for an empty
// list.
std::string completion_run_body(const MissionControlCompletionRun& r) {
  std::vector<std::string> packets;
  packets.reserve(r.worker_packets.size());
  for (const auto& p : r.worker_packets) packets.push_back(p.id + ": " + p.title);
  return body({line("Outcome", r.outcome), line("Source request", r.source_request), line("Status", r.status),
               line("Phase", r.current_phase), line("Risk", r.risk_level),
               line("Required controls", text::join(r.required_controls, ", ")),
               flag("Human approval required", r.human_approval_required),
               r.next_actions.empty() ? std::nullopt : line("Next actions", text::join(r.next_actions, " | ")),
               packets.empty() ? std::nullopt : line("Worker packets", text::join(packets, ", ")),
               line("Captain note", r.captain_note)},
              4000);
}

std::string worktree_cleanup_receipt_body(const MissionControlWorktreeCleanupReceipt& r) {
  return body({line("Worker", r.worker_id), line("Status", r.status), line("Path", r.path), line("Branch", r.branch),
               line("Manual command", r.command), line("Summary", r.summary),
               line("Verification", r.verification_summary), line("Note", r.note)},
              3000);
}

}  // namespace parallel_mission
