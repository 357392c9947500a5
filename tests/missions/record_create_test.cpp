// Creating mission records: each kind's draft rules as a table, the shared create procedure in
// a real repository (ids, order, lock, mirror and event), completion runs and their update,
// and creates racing from two processes.
#include "missions/record_create.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "missions/record_projection.hpp"
#include "missions/state_files.hpp"
#include "support/git_repo.hpp"
#include "support/mission_repos.hpp"
#include "support/temp_home.hpp"

namespace record_create_test {
namespace {

namespace fs = std::filesystem;
using namespace parallel_mission;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t kT = 1767225600000;  // 2026-01-01T00:00:00Z

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- Draft tables ------------------------------------------------------------------------------------

constexpr std::string_view kAbsent = "<absent>";

// `base` with the members of `patch` set (kAbsent removes a member).
json patched(json base, const json& patch) {
  for (const auto& [k, v] : patch.items()) {
    if (v.is_string() && v.get<std::string>() == kAbsent) base.erase(k);
    else base[k] = v;
  }
  return base;
}

struct DraftCase {
  json patch;
  std::string error;         // empty: the draft is valid
  json expect = json::object();  // members the record must hold
};

// A record as the page sees it (its file's form of it).
template <class File>
json wire_of(const typename File::RecordType& record) {
  File file;
  file.records().push_back(record);
  const json whole = to_wire(file);
  for (const auto& [key, value] : whole.items())
    if (value.is_array()) return value.at(0);
  return json();
}

// Decodes every patched draft as the command would, makes the record at kT in a file holding
// nothing and compares the outcome with the case.
template <class Draft, class File, class Make>
void run_table(std::string_view kind, const json& base, const std::vector<DraftCase>& cases, Make make) {
  for (const auto& c : cases) {
    const json draft_json = patched(base, c.patch);
    SCOPED_TRACE(std::string(kind) + " " + c.patch.dump().substr(0, 200));
    auto draft = Draft::from_arg(draft_json);
    ASSERT_TRUE(draft) << draft.error();
    const auto made = make(*draft, kT, File{});
    if (!c.error.empty()) {
      EXPECT_FALSE(made) << wire_of<File>(*made).dump();
      if (!made) {
        EXPECT_EQ(made.error(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    const json wire = wire_of<File>(*made);
    EXPECT_EQ(wire["created_at_ms"], kT);
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(wire[k], v) << k << " in " << wire.dump().substr(0, 400);
  }
  // The base draft three times in one millisecond: the id, then "-2" and "-3".
  File file;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto made = make(*Draft::from_arg(base), kT, file);
    ASSERT_TRUE(made) << made.error();
    ids.push_back(made->id);
    file.records().insert(file.records().begin(), *made);
  }
  EXPECT_EQ(ids[1], ids[0] + "-2") << kind;
  EXPECT_EQ(ids[2], ids[0] + "-3") << kind;
}

std::string bytes(std::size_t n, char c = 'a') { return std::string(n, c); }
std::string korean(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += "\xEA\xB0\x80";
  return out;
}
json items(std::size_t n, const std::string& item = "e") { return json(std::vector<std::string>(n, item)); }

TEST(RecordDrafts, ReissueEvents) {
  run_table<MissionControlReissueEventDraft, MissionControlReissueEventsFile>(
      "reissue",
      {{"kind", "fix_packet"}, {"worker_id", "W-7"}, {"summary", "Resend"}, {"payload", json::object()}},
      {
          {json::object(), "",
           {{"id", "reissue-fix-packet-w-7-1767225600000"}, {"status", "sent"}, {"worker_id", "W-7"},
            {"run_id", nullptr}, {"prompt_excerpt", nullptr}}},
          {{{"kind", "  fix_packet "}, {"status", " superseded "}}, "", {{"kind", "fix_packet"}, {"status", "superseded"}}},
          {{{"kind", "Fix_Packet"}}, "unknown Davedaz Udedizo reissue event kind: Fix_Packet"},
          {{{"status", ""}}, "unknown Davedaz Udedizo reissue event status: "},
          {{{"status", nullptr}}, "", {{"status", "sent"}}},
          {{{"worker_id", "w..1"}}, "Davedaz Udedizo review snapshot worker id must be a safe single path segment"},
          {{{"worker_id", "   "}, {"kind", "open_result_requests"}}, "",
           {{"worker_id", nullptr}, {"id", "reissue-open-result-requests-all-1767225600000"}}},
          {{{"run_id", "r/1"}}, "Davedaz Udedizo review snapshot run id must be a safe single path segment"},
          {{{"summary", " \n "}}, "completion-control reissue event summary is required"},
          {{{"summary", bytes(2000)}}, "", {{"summary", bytes(2000)}}},
          {{{"summary", bytes(2001)}}, "completion-control reissue event summary must be 2000 bytes or less"},
          {{{"prompt_excerpt", "  "}}, "", {{"prompt_excerpt", nullptr}}},
          {{{"prompt_excerpt", bytes(4001)}}, "completion-control reissue prompt excerpt must be 4000 bytes or less"},
          {{{"payload", json::array()}}, "Davedaz Udedizo review snapshot payload must be a JSON object"},
          {{{"payload", {{"b", 1}, {"a", 2}}}}, "", {{"payload", {{"a", 2}, {"b", 1}}}}},
          // The first failing check is the answer.
          {{{"kind", "x"}, {"summary", " "}}, "unknown Davedaz Udedizo reissue event kind: x"},
      },
      make_reissue_event);
}

TEST(RecordDrafts, LearningEvents) {
  run_table<MissionControlLearningEventDraft, MissionControlLearningEventsFile>(
      "learning",
      {{"kind", "risk"}, {"summary", "S"}, {"lesson", "L"}, {"evidence", {" e "}}, {"payload", json::object()}},
      {
          {json::object(), "",
           {{"id", "learning-risk-1767225600000"}, {"status", "open"}, {"source", nullptr}, {"evidence", {"e"}}}},
          {{{"kind", "follow_up"}, {"source", "  "}}, "", {{"id", "learning-follow-up-1767225600000"}, {"source", nullptr}}},
          {{{"kind", "lesson"}}, "unknown Davedaz Udedizo learning event kind: lesson"},
          {{{"status", "closed"}}, "unknown Davedaz Udedizo learning event status: closed"},
          {{{"source", bytes(301)}}, "completion-control learning event source must be 300 bytes or less"},
          {{{"run_id", "a."}, {"worker_id", "b.."}}, "Davedaz Udedizo review snapshot run id must be a safe single path segment"},
          {{{"lesson", " "}}, "completion-control learning event lesson is required"},
          {{{"follow_up", bytes(4001)}}, "completion-control learning event follow-up must be 4000 bytes or less"},
          {{{"evidence", json::array()}}, "Davedaz Udedizo review finding requires at least one evidence item"},
      },
      make_learning_event);
}

TEST(RecordDrafts, MergeDecisions) {
  run_table<MissionControlMergeDecisionDraft, MissionControlMergeDecisionsFile>(
      "decision",
      {{"status", "approved_for_manual_merge"}, {"final_gate_status", "ready-for-human-merge"}, {"summary", "S"},
       {"payload", json::object()}},
      {
          {json::object(), "",
           {{"id", "merge-approved-for-manual-merge-1767225600000"}, {"snapshot_id", nullptr}, {"note", nullptr}}},
          {{{"final_gate_status", " Pass_OK-1 "}, {"snapshot_id", "snap-1"}}, "",
           {{"final_gate_status", "Pass_OK-1"}, {"snapshot_id", "snap-1"}}},
          {{{"final_gate_status", "ready.for"}}, "Davedaz Udedizo review snapshot status must be a short slug"},
          {{{"status", "approved"}}, "unknown Davedaz Udedizo merge decision status: approved"},
          {{{"note", bytes(4001)}}, "completion-control merge decision note must be 4000 bytes or less"},
          {{{"snapshot_id", "snap/1"}}, "Davedaz Udedizo review snapshot snapshot id must be a safe single path segment"},
          {{{"payload", nullptr}}, "Davedaz Udedizo review snapshot payload must be a JSON object"},
      },
      make_merge_decision);
}

TEST(RecordDrafts, ReviewFindings) {
  run_table<MissionControlReviewFindingDraft, MissionControlReviewFindingsFile>(
      "finding",
      {{"source", "final_gate"}, {"severity", "P1"}, {"title", "T"}, {"detail", "D"}, {"evidence", {"e"}},
       {"payload", json::object()}},
      {
          {json::object(), "", {{"id", "review-finding-final-gate-all-1767225600000"}, {"status", "open"}}},
          {{{"worker_id", "w1"}, {"severity", "anything at all"}}, "",
           {{"id", "review-finding-final-gate-w1-1767225600000"}, {"severity", "anything at all"}}},
          {{{"severity", bytes(121)}}, "completion-control review finding severity must be 120 bytes or less"},
          {{{"source", "gate"}}, "unknown Davedaz Udedizo review finding source: gate"},
          {{{"status", "closed"}}, "unknown Davedaz Udedizo review finding status: closed"},
          {{{"title", bytes(301)}}, "completion-control review finding title must be 300 bytes or less"},
          {{{"evidence", {"a", " "}}}, "completion-control review finding evidence is required"},
          {{{"evidence", items(21)}}, "Davedaz Udedizo review finding evidence list must be 20 items or fewer"},
      },
      make_review_finding);
}

TEST(RecordDrafts, MergeReceipts) {
  run_table<MissionControlMergeReceiptDraft, MissionControlMergeReceiptsFile>(
      "receipt", {{"status", "merged"}, {"merge_commit", "ABCDEF1"}, {"summary", "S"}, {"payload", json::object()}},
      {
          {json::object(), "", {{"id", "merge-receipt-merged-1767225600000"}, {"merge_commit", "abcdef1"}}},
          {{{"status", " merged "}, {"merge_commit", " ABCDEF1 "}}, "", {{"status", "merged"}, {"merge_commit", "abcdef1"}}},
          {{{"merge_commit", bytes(64, 'F')}}, "", {{"merge_commit", bytes(64, 'f')}}},
          {{{"merge_commit", "abcdef"}}, "Davedaz Udedizo merge commit must be a short or full git hash"},
          {{{"merge_commit", bytes(65)}}, "Davedaz Udedizo merge commit must be a short or full git hash"},
          {{{"merge_commit", "abcdefg"}}, "Davedaz Udedizo merge commit must be a short or full git hash"},
          {{{"merge_commit", kAbsent}}, "merged receipt requires a merge commit hash"},
          {{{"merge_commit", "   "}}, "merged receipt requires a merge commit hash"},
          {{{"status", "conflict"}, {"merge_commit", kAbsent}}, "", {{"merge_commit", nullptr}}},
          {{{"status", "Merged"}}, "unknown Davedaz Udedizo merge receipt status: Merged"},
          {{{"decision_id", "a..b"}}, "Davedaz Udedizo review snapshot decision id must be a safe single path segment"},
          {{{"decision_id", "merge-1."}}, "Davedaz Udedizo review snapshot decision id must be a safe single path segment"},
          {{{"decision_id", ""}}, "", {{"decision_id", nullptr}}},
          {{{"summary", korean(666)}}, "", {{"summary", korean(666)}}},
          {{{"summary", korean(700)}}, "completion-control merge receipt summary must be 2000 bytes or less"},
          {{{"verification_summary", bytes(2001)}},
           "completion-control merge receipt verification summary must be 2000 bytes or less"},
          {{{"status", "nope"}, {"summary", " "}}, "unknown Davedaz Udedizo merge receipt status: nope"},
          {{{"payload", "x"}}, "Davedaz Udedizo review snapshot payload must be a JSON object"},
      },
      make_merge_receipt);
}

TEST(RecordDrafts, WorktreeCleanupReceipts) {
  run_table<MissionControlWorktreeCleanupReceiptDraft, MissionControlWorktreeCleanupReceiptsFile>(
      "cleanup",
      {{"worker_id", "w1"}, {"status", "removed"}, {"path", "/tmp/w1"}, {"summary", "S"},
       {"verification_summary", "V"}, {"payload", json::object()}},
      {
          {json::object(), "", {{"id", "worktree-cleanup-w1-removed-1767225600000"}, {"branch", nullptr}}},
          {{{"verification_summary", kAbsent}}, "removed worktree cleanup receipt requires verification summary"},
          {{{"verification_summary", "  "}}, "removed worktree cleanup receipt requires verification summary"},
          {{{"status", "kept"}, {"verification_summary", kAbsent}}, "", {{"verification_summary", nullptr}}},
          // The removal rule runs after the payload check.
          {{{"verification_summary", kAbsent}, {"payload", json::array()}},
           "Davedaz Udedizo review snapshot payload must be a JSON object"},
          {{{"worker_id", "  "}}, "completion-control worktree cleanup worker id is required"},
          {{{"worker_id", " worker one "}}, "", {{"worker_id", "worker one"}}},
          {{{"branch", bytes(501)}}, "completion-control worktree cleanup branch must be 500 bytes or less"},
          {{{"branch", "  "}, {"command", " git worktree remove x "}}, "",
           {{"branch", nullptr}, {"command", "git worktree remove x"}}},
          {{{"status", "deleted"}}, "unknown Davedaz Udedizo worktree cleanup receipt status: deleted"},
      },
      make_worktree_cleanup_receipt);
}

TEST(RecordDrafts, ReviewSnapshots) {
  run_table<MissionControlReviewSnapshotDraft, MissionControlReviewSnapshotsFile>(
      "snapshot", {{"kind", "final_gate_snapshot"}, {"status", "ready"}, {"summary", "S"}, {"payload", json::object()}},
      {
          {json::object(), "", {{"id", "snap-final-gate-snapshot-global-1767225600000"}, {"worker_id", nullptr}}},
          {{{"kind", " pasted_result_review "}, {"worker_id", "w1"}, {"run_id", "r9"}}, "",
           {{"kind", "pasted_result_review"}, {"id", "snap-pasted-result-review-w1-1767225600000"}, {"run_id", "r9"}}},
          {{{"kind", "final-gate-snapshot"}}, "unknown Davedaz Udedizo review snapshot kind: final-gate-snapshot"},
          {{{"status", bytes(80)}}, "", {{"status", bytes(80)}}},
          {{{"status", bytes(81)}}, "Davedaz Udedizo review snapshot status must be a short slug"},
          {{{"status", "a b"}}, "Davedaz Udedizo review snapshot status must be a short slug"},
          {{{"status", ""}}, "Davedaz Udedizo review snapshot status must be a short slug"},
          {{{"worker_id", bytes(160)}}, "", {{"worker_id", bytes(160)}}},
          {{{"worker_id", bytes(161)}}, "Davedaz Udedizo review snapshot worker id must be a safe single path segment"},
          {{{"summary", ""}}, "completion-control review snapshot summary is required"},
      },
      make_review_snapshot);
}

TEST(RecordDrafts, HumanAcceptances) {
  run_table<MissionControlHumanAcceptanceDraft, MissionControlHumanAcceptancesFile>(
      "acceptance",
      {{"status", "accepted"}, {"target_kind", "manual_merge"}, {"summary", "S"}, {"evidence", {"e"}},
       {"payload", json::object()}},
      {
          {json::object(), "", {{"id", "acceptance-accepted-manual-merge-1767225600000"}, {"final_gate_status", nullptr}}},
          {{{"status", " needs_changes "}}, "", {{"id", "acceptance-needs-changes-manual-merge-1767225600000"}}},
          {{{"target_kind", "manual-merge"}}, "unknown Davedaz Udedizo human acceptance target kind: manual-merge"},
          {{{"status", "ok"}}, "unknown Davedaz Udedizo human acceptance status: ok"},
          {{{"target_id", "a/b"}}, "Davedaz Udedizo review snapshot acceptance target id must be a safe single path segment"},
          {{{"final_gate_status", "Ready for merge. " + bytes(143)}}, "",
           {{"final_gate_status", "Ready for merge. " + bytes(143)}}},
          {{{"final_gate_status", bytes(161)}},
           "completion-control human acceptance final gate status must be 160 bytes or less"},
          {{{"final_gate_status", "  "}}, "", {{"final_gate_status", nullptr}}},
          {{{"evidence", items(20)}}, "", {{"evidence", items(20)}}},
          {{{"evidence", json::array()}}, "Davedaz Udedizo review finding requires at least one evidence item"},
      },
      make_human_acceptance);
}

TEST(RecordDrafts, ExternalApprovals) {
  run_table<MissionControlExternalApprovalDraft, MissionControlExternalApprovalsFile>(
      "approval",
      {{"status", "approved"}, {"action_kind", "email_send"}, {"risk_level", "medium"}, {"summary", "S"},
       {"rollback_plan", "undo"}, {"evidence", {"e"}}, {"payload", json::object()}},
      {
          {json::object(), "", {{"id", "external-approval-approved-email-send-1767225600000"}, {"target", nullptr}}},
          {{{"rollback_plan", "  "}}, "approved medium/high/critical external approval requires a rollback plan"},
          {{{"rollback_plan", kAbsent}, {"risk_level", "low"}}, "", {{"rollback_plan", nullptr}}},
          {{{"rollback_plan", kAbsent}, {"status", "rejected"}, {"risk_level", "critical"}}, ""},
          // The rule runs after the note and plan checks.
          {{{"rollback_plan", kAbsent}, {"risk_level", "high"}, {"approval_note", bytes(4001)}},
           "completion-control external approval note must be 4000 bytes or less"},
          {{{"action_kind", "Email_Send"}}, "unknown Davedaz Udedizo external approval action kind: Email_Send"},
          {{{"action_kind", " email_send "}}, "", {{"action_kind", "email_send"}}},
          {{{"risk_level", "severe"}}, "unknown Davedaz Udedizo external approval risk level: severe"},
          {{{"target", bytes(300)}}, "", {{"target", bytes(300)}}},
          {{{"target", bytes(301)}}, "completion-control external approval target must be 300 bytes or less"},
          {{{"target", " "}}, "", {{"target", nullptr}}},
          {{{"status", "rejected"}, {"evidence", json::array()}},
           "Davedaz Udedizo review finding requires at least one evidence item"},
      },
      make_external_approval);
}

TEST(RecordDrafts, ExecutionReceipts) {
  run_table<MissionControlExecutionReceiptDraft, MissionControlExecutionReceiptsFile>(
      "execution",
      {{"status", "executed"}, {"action_kind", "email_send"}, {"risk_level", "high"},
       {"approval_id", "external-approval-approved-email-send-1"}, {"summary", "S"}, {"evidence", {"e"}},
       {"payload", json::object()}},
      {
          {json::object(), "",
           {{"id", "execution-receipt-executed-email-send-1767225600000"},
            {"approval_id", "external-approval-approved-email-send-1"}}},
          {{{"approval_id", kAbsent}}, "executed medium/high/critical receipt requires a linked external approval id"},
          {{{"approval_id", "   "}}, "executed medium/high/critical receipt requires a linked external approval id"},
          {{{"approval_id", kAbsent}, {"risk_level", "low"}}, "", {{"approval_id", nullptr}}},
          {{{"approval_id", kAbsent}, {"status", "planned"}, {"risk_level", "critical"}}, ""},
          // Before the provider id, the summary and the evidence.
          {{{"approval_id", kAbsent}, {"summary", ""}},
           "executed medium/high/critical receipt requires a linked external approval id"},
          {{{"approval_id", "a b"}}, "Davedaz Udedizo review snapshot approval id must be a safe single path segment"},
          {{{"provider_receipt_id", bytes(301)}}, "completion-control provider receipt id must be 300 bytes or less"},
          {{{"provider_receipt_id", " re_1/<x> ü "}}, "", {{"provider_receipt_id", "re_1/<x> ü"}}},
          {{{"status", "Executed"}}, "unknown Davedaz Udedizo execution receipt status: Executed"},
      },
      make_execution_receipt);
}

json packet(const std::string& id, json extra = json::object()) {
  return patched({{"id", id}, {"title", "T " + id}, {"focus", "F"}, {"risk_level", "light"}, {"prompt", "P"},
                  {"suggested_files", json::array()}, {"acceptance", json::array()}},
                 extra);
}

TEST(RecordDrafts, CompletionRuns) {
  json thirteen = json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back(packet("bad id"));
  json forty_one = items(38, "src/a.ts");
  forty_one.push_back(" ");
  forty_one.push_back("");
  forty_one.push_back("\t");
  run_table<MissionControlCompletionRunDraft, MissionControlCompletionRunsFile>(
      "run", {{"title", " Ship the Billing page! "}, {"outcome", "Billing works"}},
      {
          {json::object(), "",
           {{"id", "run-1767225600000-ship-the-billing-page"},
            {"title", "Ship the Billing page!"},
            {"risk_level", "standard"},
            {"status", "intake"},
            {"current_phase", "intent"},
            {"required_controls", {"DIRECTIVE", "GATE", "INTENT", "REVIEW"}},
            {"human_approval_required", false},
            {"next_actions",
             {"Compile intent into outcome, constraints, examples, non-goals, risks, and number semantics.",
              "Build requirements, acceptance, tests, and traceability before worker dispatch."}},
            {"captain_note", nullptr},
            {"worker_packets", json::array()},
            {"updated_at_ms", kT}}},
          {{{"risk_level", "epic_parallel"}, {"worker_packets", {packet("W01"), packet("W02"), packet("W03")}}}, "",
           {{"required_controls",
             {"DIRECTIVE", "GATE", "INTENT", "REVIEW", "HUMAN_APPROVAL", "MULTI_AGENT_INTEGRATION_GATE_DESIGN"}},
            {"human_approval_required", true},
            {"next_actions",
             {"Copy 3 worker packet prompt(s) into the selected session(s).",
              "Paste each worker result back into Result Inbox or create a readable result doc.",
              "Do not mark any worker ready until Completion Gate passes with verification evidence."}}}},
          {{{"risk_level", "light"}}, "", {{"required_controls", {"DIRECTIVE", "GATE"}}}},
          {{{"risk_level", "high_risk"}}, "", {{"human_approval_required", true}}},
          {{{"risk_level", ""}}, "unknown completion-control risk level: "},
          {{{"title", bytes(161)}}, "completion-control title must be 160 bytes or less"},
          {{{"outcome", " "}}, "completion-control outcome is required"},
          {{{"source_request", bytes(20001)}}, "completion-control source request must be 20000 bytes or less"},
          {{{"worker_packets", thirteen}}, "completion-control worker packets must be 12 or fewer"},
          {{{"worker_packets", {packet("W01"), packet(" W01 ")}}},
           "duplicate completion-control worker packet id: W01"},
          {{{"worker_packets", {packet("W01"), packet("w01")}}}, ""},
          {{{"worker_packets", {packet("W..1")}}}, "completion-control run id must be a safe single path segment"},
          {{{"worker_packets", {packet("W01", {{"risk_level", "medium"}})}}},
           "unknown completion-control risk level: medium"},
          {{{"worker_packets", {packet("W01", {{"suggested_files", forty_one}})}}},
           "completion-control worker packet suggested file list must be 40 items or fewer"},
          {{{"worker_packets", {packet(" W01 ", {{"suggested_files", {" ", "", " a.ts "}}, {"title", " T "}})}}}, "",
           {{"worker_packets",
             {{{"id", "W01"}, {"title", "T"}, {"focus", "F"}, {"risk_level", "light"}, {"suggested_files", {"a.ts"}},
               {"acceptance", json::array()}, {"prompt", "P"}}}}}},
          {{{"worker_packets", {packet("W01", {{"acceptance", items(31)}})}}},
           "completion-control worker packet acceptance list must be 30 items or fewer"},
          {{{"captain_note", " \t "}}, "", {{"captain_note", nullptr}}},
          {{{"captain_note", bytes(50000)}}, "", {{"captain_note", bytes(50000)}}},
      },
      make_completion_run);
}

TEST(RecordDrafts, CompletionRunUpdates) {
  auto made = make_completion_run(*MissionControlCompletionRunDraft::from_arg({{"title", "t"}, {"outcome", "o"}}), kT, {});
  ASSERT_TRUE(made);
  const MissionControlCompletionRun base = *made;
  struct Case {
    json update;
    std::string error;
    json expect = json::object();
  };
  const Case cases[] = {
      {json::object(), "", {{"status", "intake"}, {"updated_at_ms", kT + 5}, {"next_actions", wire_of<MissionControlCompletionRunsFile>(base)["next_actions"]}}},
      {{{"status", "done"}}, "unknown completion-control run status: done"},
      {{{"status", " accepted "}}, "", {{"status", "accepted"}}},
      {{{"current_phase", "  "}}, "completion-control phase is required"},
      {{{"current_phase", bytes(121)}}, "completion-control phase must be 120 bytes or less"},
      {{{"current_phase", " review "}}, "", {{"current_phase", "review"}}},
      {{{"captain_note", "keep going"}}, "", {{"captain_note", "keep going"}}},
      {{{"captain_note", ""}}, "", {{"captain_note", nullptr}}},
      {{{"next_actions", json::array()}}, "", {{"next_actions", json::array()}}},
      {{{"next_actions", {" a ", " ", "b"}}}, "", {{"next_actions", {"a", "b"}}}},
      {{{"next_actions", {bytes(301)}}}, "completion-control next action must be 300 bytes or less"},
      // Applied in key order: the status fails before the phase is looked at.
      {{{"status", "x"}, {"current_phase", " "}}, "unknown completion-control run status: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update.dump());
    auto update = MissionControlCompletionRunUpdate::from_arg(c.update);
    ASSERT_TRUE(update) << update.error();
    MissionControlCompletionRun run = base;
    run.captain_note = "old note";
    const auto r = apply_completion_run_update(run, *update, kT + 5);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    const json wire = wire_of<MissionControlCompletionRunsFile>(run);
    EXPECT_EQ(wire["updated_at_ms"], kT + 5);
    EXPECT_EQ(wire["created_at_ms"], kT);
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(wire[k], v) << k;
  }
}

// ---- The create procedure in a real repository ------------------------------------------------------

// A store that gives up on a held lock quickly.
capture::GraphStoreOptions graph_options(fs::path root) {
  capture::GraphStoreOptions o;
  o.root = std::move(root);
  o.lock_wait = 200ms;
  o.lock_retry = 5ms;
  return o;
}

class RecordCommands : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  fs::path repo_dir = fs::canonical(tmp.path()) / "repo";
  test_support::GitRepo repo{repo_dir};
  paths::PathAllowlist allowlist;
  capture::GraphStore store{graph_options(fs::canonical(tmp.path()) / "graph")};
  test_support::RecordingEmitter emitter;
  std::int64_t now = kT;
  StateOptions options;

  void SetUp() override {
    ASSERT_TRUE(allowlist.grant("acme", repo_dir.string()));
    options.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now)); };
    options.lock_wait = 500ms;
    options.lock_retry = 5ms;
  }

  fs::path state(std::string_view file) { return repo_dir / ".veskel/mission-control" / file; }
  std::optional<std::string> root() { return repo_dir.string(); }

  MissionControlReissueEventDraft reissue(std::string summary = "Resend") {
    return *MissionControlReissueEventDraft::from_arg(
        {{"kind", "fix_packet"}, {"worker_id", "W-7"}, {"summary", summary}, {"payload", json::object()}});
  }

  std::vector<json> nodes() {
    std::vector<json> out;
    for (const auto& n : *store.read_all()) out.push_back(n);
    return out;
  }
};

TEST_F(RecordCommands, SameMillisecondGetsSuffixesAndTheLaterStoredStandsFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = parallel_mission_reissue_event_create(allowlist, store, emitter, root(), reissue("n" + std::to_string(i)),
                                                   options);
    ASSERT_TRUE(r) << r.error();
    ids.push_back(r->record.id);
    // The answer names the new record; in a tie it is also the first of the file.
    EXPECT_EQ(created_reply(*r)["created_id"], r->record.id);
    EXPECT_EQ(r->file.events.front().id, r->record.id);
    EXPECT_EQ(newest_record(r->file.events)->id, r->record.id);
  }
  const std::string base = "reissue-fix-packet-w-7-1767225600000";
  EXPECT_EQ(ids, (std::vector<std::string>{base, base + "-2", base + "-3"}));

  // Read back: newest (stored last) first, and the reader keeps that order.
  auto file = read_reissue_events_file(repo_dir);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->events.size(), 3u);
  EXPECT_EQ(file->events[0].id, base + "-3");
  EXPECT_EQ(file->events[2].id, base);
  EXPECT_EQ(file->updated_at_ms, kT);
  EXPECT_EQ(newest_record(file->events)->summary, "n2");

  // Three events, each naming its record; three work items, three actions.
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].first, "mission-control:changed");
    EXPECT_EQ(events[i].second["kind"], "reissue_event_create");
    EXPECT_EQ(events[i].second["id"], ids[i]);
    EXPECT_EQ(events[i].second["repo_root"], repo_dir.string());
  }
  EXPECT_EQ(nodes().size(), 6u);

  // A record with a later time (a clock set back) still comes first.
  now = kT - 1000;
  auto back = parallel_mission_reissue_event_create(allowlist, store, emitter, root(), reissue(), options);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file.events.back().id, back->record.id);
  EXPECT_EQ(newest_record(back->file.events)->id, base + "-3");
}

TEST_F(RecordCommands, FirstCreateWritesTheWholeFileAndRefusalsWriteNothing) {
  ASSERT_FALSE(fs::exists(repo_dir / ".veskel"));
  auto r = parallel_mission_merge_receipt_create(
      allowlist, store, emitter, root(),
      *MissionControlMergeReceiptDraft::from_arg(
          {{"status", "merged"}, {"merge_commit", "A1B2C3D"}, {"summary", "Merged"}, {"payload", {{"b", 1}, {"a", 2}}}}),
      options);
  ASSERT_TRUE(r) << r.error();
  const std::string text = slurp(state("merge-receipts.json"));
  EXPECT_EQ(text,
            "{\n  \"schema_version\": 1,\n  \"repo_root\": \"" + repo_dir.string() +
                "\",\n  \"state_path\": \".veskel/mission-control/merge-receipts.json\",\n  \"receipts\": [\n    {\n"
                "      \"id\": \"merge-receipt-merged-1767225600000\",\n      \"status\": \"merged\",\n"
                "      \"decision_id\": null,\n      \"merge_commit\": \"a1b2c3d\",\n      \"summary\": \"Merged\",\n"
                "      \"verification_summary\": null,\n      \"note\": null,\n      \"payload\": {\n"
                "        \"a\": 2,\n        \"b\": 1\n      },\n      \"created_at_ms\": 1767225600000\n    }\n  ],\n"
                "  \"updated_at_ms\": 1767225600000\n}\n");
  // The reply: the envelope as written and the id of the new record.
  const json reply = created_reply(*r);
  EXPECT_EQ(reply["created_id"], "merge-receipt-merged-1767225600000");
  EXPECT_EQ(reply["receipts"].size(), 1u);
  EXPECT_EQ(reply.size(), 6u);

  // A refused draft, a missing repository root and an ungranted folder write nothing.
  emitter.clear();
  const auto before = slurp(state("merge-receipts.json"));
  auto refused = parallel_mission_merge_receipt_create(
      allowlist, store, emitter, root(),
      *MissionControlMergeReceiptDraft::from_arg({{"status", "merged"}, {"summary", "S"}, {"payload", json::object()}}),
      options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "merged receipt requires a merge commit hash");
  const fs::path elsewhere = fs::canonical(tmp.path()) / "elsewhere";
  test_support::GitRepo other(elsewhere);
  auto ungranted = parallel_mission_reissue_event_create(allowlist, store, emitter, elsewhere.string(), reissue(), options);
  ASSERT_FALSE(ungranted);
  EXPECT_EQ(ungranted.error(), elsewhere.string() + " is not inside a granted project folder");
  EXPECT_EQ(slurp(state("merge-receipts.json")), before);
  EXPECT_FALSE(fs::exists(state("reissue-events.json")));
  EXPECT_TRUE(emitter.events().empty());
  // Nothing is left in the state folder but the two files' owners: no lock, no temporary.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(repo_dir / ".veskel/mission-control")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"merge-receipts.json"}));
}

TEST_F(RecordCommands, AnUnreadableFileIsTheAnswerBeforeTheDraft) {
  fs::create_directories(state(""));
  std::ofstream(state("learning-events.json")) << "";
  auto r = parallel_mission_learning_event_create(
      allowlist, store, emitter, root(),
      *MissionControlLearningEventDraft::from_arg(
          {{"kind", "nope"}, {"summary", "S"}, {"lesson", "L"}, {"evidence", {"e"}}, {"payload", json::object()}}),
      options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Davedaz Udedizo learning events are not valid JSON at ")) << r.error();
  EXPECT_EQ(slurp(state("learning-events.json")), "");
}

TEST_F(RecordCommands, AMirrorThatFailsAfterTheWriteNamesTheStoredRecord) {
  // Another writer holds the node file of "mission-control".
  const fs::path lock = locked_file::lock_path_for(store.node_file_for("mission-control"));
  fs::create_directories(lock.parent_path());
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(lock) << locked_file::lock_content(::getpid(), wall, "x");
  auto r = parallel_mission_merge_decision_create(
      allowlist, store, emitter, root(),
      *MissionControlMergeDecisionDraft::from_arg({{"status", "blocked"}, {"final_gate_status", "blocked"},
                                                   {"summary", "S"}, {"payload", json::object()}}),
      options);
  ASSERT_FALSE(r);
  const std::string prefix =
      "Davedaz Udedizo merge decisions record merge-blocked-1767225600000 was stored, but its graph mirror failed: ";
  EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  EXPECT_GT(r.error().size(), prefix.size());
  auto file = read_merge_decisions_file(repo_dir);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->decisions.size(), 1u);
  EXPECT_EQ(file->decisions[0].id, "merge-blocked-1767225600000");
  EXPECT_TRUE(emitter.events().empty());

  // Once the lock is gone a retry stores a second record, and the first one's mirror can be
  // completed by projecting it again.
  fs::remove(lock);
  ASSERT_TRUE(remember_merge_decision_recorded(store, repo_dir, file->state_path, file->decisions[0]));
  auto again = parallel_mission_merge_decision_create(
      allowlist, store, emitter, root(),
      *MissionControlMergeDecisionDraft::from_arg({{"status", "blocked"}, {"final_gate_status", "blocked"},
                                                   {"summary", "S"}, {"payload", json::object()}}),
      options);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->record.id, "merge-blocked-1767225600000-2");
  EXPECT_EQ(nodes().size(), 4u);

  // The completion-run label is the file's own.
  EXPECT_EQ(mirror_failed_message(record_file_label<MissionControlCompletionRunsFile>(), "run-1", "e"),
            "Davedaz Udedizo completion-control state record run-1 was stored, but its graph mirror failed: e");
}

TEST_F(RecordCommands, InnerRoutinesStoreWithoutGraphOrEvent) {
  auto receipt = parallel_mission_merge_receipt_create_inner(
      allowlist, repo_dir.string() + "/", *MissionControlMergeReceiptDraft::from_arg(
                                              {{"status", "conflict"}, {"summary", "S"}, {"payload", json::object()}}),
      options);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->repo_root, repo_dir);
  EXPECT_EQ(receipt->file.receipts, std::vector<MissionControlMergeReceipt>{receipt->record});
  auto cleanup = parallel_mission_worktree_cleanup_receipt_create_inner(
      allowlist, root(),
      *MissionControlWorktreeCleanupReceiptDraft::from_arg(
          {{"worker_id", "w1"}, {"status", "kept"}, {"path", "/w/w1"}, {"summary", "S"}, {"payload", json::object()}}),
      options);
  ASSERT_TRUE(cleanup) << cleanup.error();
  EXPECT_EQ(cleanup->record.id, "worktree-cleanup-w1-kept-1767225600000");
  EXPECT_EQ(cleanup->file.state_path, ".veskel/mission-control/worktree-cleanup-receipts.json");
  EXPECT_TRUE(nodes().empty());
  EXPECT_TRUE(emitter.events().empty());
  auto refused = parallel_mission_worktree_cleanup_receipt_create_inner(
      allowlist, root(),
      *MissionControlWorktreeCleanupReceiptDraft::from_arg(
          {{"worker_id", "w1"}, {"status", "removed"}, {"path", "/w/w1"}, {"summary", "S"}, {"payload", json::object()}}),
      options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "removed worktree cleanup receipt requires verification summary");
}

TEST_F(RecordCommands, EveryKindStoresMirrorsAndAnnounces) {
  const json evidence = {"e"};
  const json payload = json::object();
  struct Kind {
    std::string event, file;
    std::function<std::expected<std::string, std::string>()> create;
  };
  auto id_of = [](auto r) -> std::expected<std::string, std::string> {
    if (!r) return std::unexpected(r.error());
    return r->record.id;
  };
  const std::vector<Kind> kinds = {
      {"review_snapshot_create", "review-snapshots.json",
       [&] {
         return id_of(parallel_mission_review_snapshot_create(
             allowlist, store, emitter, root(),
             *MissionControlReviewSnapshotDraft::from_arg(
                 {{"kind", "final_gate_snapshot"}, {"status", "ready"}, {"summary", "S"}, {"payload", payload}}),
             options));
       }},
      {"human_acceptance_create", "human-acceptance.json",
       [&] {
         return id_of(parallel_mission_human_acceptance_create(
             allowlist, store, emitter, root(),
             *MissionControlHumanAcceptanceDraft::from_arg({{"status", "accepted"}, {"target_kind", "other"},
                                                            {"summary", "S"}, {"evidence", evidence}, {"payload", payload}}),
             options));
       }},
      {"external_approval_create", "external-approvals.json",
       [&] {
         return id_of(parallel_mission_external_approval_create(
             allowlist, store, emitter, root(),
             *MissionControlExternalApprovalDraft::from_arg({{"status", "approved"}, {"action_kind", "email_send"},
                                                             {"risk_level", "low"}, {"summary", "S"},
                                                             {"evidence", evidence}, {"payload", payload}}),
             options));
       }},
      {"execution_receipt_create", "execution-receipts.json",
       [&] {
         return id_of(parallel_mission_execution_receipt_create(
             allowlist, store, emitter, root(),
             *MissionControlExecutionReceiptDraft::from_arg(
                 {{"status", "executed"}, {"action_kind", "email_send"}, {"risk_level", "high"},
                  {"approval_id", "external-approval-approved-email-send-1767225600000"}, {"summary", "S"},
                  {"evidence", evidence}, {"payload", payload}}),
             options));
       }},
      {"learning_event_create", "learning-events.json",
       [&] {
         return id_of(parallel_mission_learning_event_create(
             allowlist, store, emitter, root(),
             *MissionControlLearningEventDraft::from_arg({{"kind", "risk"}, {"summary", "S"}, {"lesson", "L"},
                                                          {"evidence", evidence}, {"payload", payload}}),
             options));
       }},
      {"review_finding_create", "review-findings.json",
       [&] {
         return id_of(parallel_mission_review_finding_create(
             allowlist, store, emitter, root(),
             *MissionControlReviewFindingDraft::from_arg({{"source", "result_doc"}, {"severity", "P0"}, {"title", "T"},
                                                          {"detail", "D"}, {"evidence", evidence}, {"payload", payload}}),
             options));
       }},
      {"worktree_cleanup_receipt_create", "worktree-cleanup-receipts.json",
       [&] {
         return id_of(parallel_mission_worktree_cleanup_receipt_create(
             allowlist, store, emitter, root(),
             *MissionControlWorktreeCleanupReceiptDraft::from_arg({{"worker_id", "w1"}, {"status", "removed"},
                                                                   {"path", "/w"}, {"summary", "S"},
                                                                   {"verification_summary", "V"}, {"payload", payload}}),
             options));
       }},
  };
  std::size_t expected_nodes = 0;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.event);
    emitter.clear();
    auto id = k.create();
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(fs::exists(state(k.file)));
    const auto events = emitter.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["kind"], k.event);
    EXPECT_EQ(events[0].second["id"], *id);
    expected_nodes += 2;
    EXPECT_EQ(nodes().size(), expected_nodes);
  }
  // The receipt's edge to its approval's work item, which the approval above made.
  const auto edges = store.read_edges_all();
  std::size_t approvals = 0;
  for (const auto& e : *edges)
    if (e["kind"] == "requires_approval") {
      ++approvals;
      EXPECT_EQ(e["to"], external_approval_work_item_id_from_id(repo_dir, "external-approval-approved-email-send-1767225600000"));
      EXPECT_TRUE(store.has("mission-control", e["to"].get<std::string>()));
    }
  EXPECT_EQ(approvals, 1u);
  EXPECT_EQ(edges->size(), kinds.size() + 1);
}

TEST_F(RecordCommands, CompletionRunCreateAndUpdate) {
  auto created = parallel_mission_completion_run_create(
      allowlist, store, emitter, root(),
      *MissionControlCompletionRunDraft::from_arg({{"title", "Ship it"}, {"outcome", "Shipped"},
                                                   {"risk_level", "high_risk"},
                                                   {"worker_packets", {packet("W01")}}}),
      options);
  ASSERT_TRUE(created) << created.error();
  const std::string id = "run-1767225600000-ship-it";
  EXPECT_EQ(created->record.id, id);

  // A second run, created later; the first is updated in the same millisecond and still moves first.
  now = kT + 10;
  auto second = parallel_mission_completion_run_create(
      allowlist, store, emitter, root(),
      *MissionControlCompletionRunDraft::from_arg({{"title", "Other"}, {"outcome", "O"}}), options);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->file.runs.front().id, second->record.id);

  auto updated = parallel_mission_completion_run_update(allowlist, store, emitter, root(), " " + id + " ",
                                                        *MissionControlCompletionRunUpdate::from_arg(json::object()),
                                                        options);
  ASSERT_TRUE(updated) << updated.error();
  ASSERT_EQ(updated->file.runs.size(), 2u);
  EXPECT_EQ(updated->file.runs[0].id, id);
  EXPECT_EQ(updated->file.runs[0].updated_at_ms, kT + 10);
  EXPECT_EQ(updated->file.runs[0].created_at_ms, kT);
  EXPECT_EQ(updated->file.updated_at_ms, kT + 10);
  EXPECT_EQ(updated->record, updated->file.runs[0]);
  EXPECT_EQ(created_reply(*updated)["created_id"], id);
  EXPECT_EQ(newest_record(updated->file.runs)->id, id);

  now = kT + 20;
  auto changed = parallel_mission_completion_run_update(
      allowlist, store, emitter, root(), id,
      *MissionControlCompletionRunUpdate::from_arg({{"status", "running"}, {"current_phase", "build"},
                                                    {"next_actions", json::array()}, {"captain_note", " go "}}),
      options);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->record.status, "running");
  EXPECT_TRUE(changed->record.next_actions.empty());
  EXPECT_EQ(changed->record.captain_note, "go");
  EXPECT_EQ(changed->record.required_controls, created->record.required_controls);
  EXPECT_EQ(changed->record.worker_packets, created->record.worker_packets);

  // Refusals: nothing is written, no event.
  const auto before = slurp(state("completion-control.json"));
  emitter.clear();
  const std::pair<std::string, std::string> refusals[] = {
      {"run-9", "completion-control run run-9 is not tracked"},
      {"run..9", "completion-control run id must be a safe single path segment"},
  };
  for (const auto& [run_id, error] : refusals) {
    auto r = parallel_mission_completion_run_update(allowlist, store, emitter, root(), run_id,
                                                    *MissionControlCompletionRunUpdate::from_arg(json::object()), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  auto bad = parallel_mission_completion_run_update(
      allowlist, store, emitter, root(), id,
      *MissionControlCompletionRunUpdate::from_arg({{"captain_note", "x"}, {"status", "done"}}), options);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown completion-control run status: done");
  EXPECT_EQ(slurp(state("completion-control.json")), before);
  EXPECT_TRUE(emitter.events().empty());

  // Graph: two work items; actions for two creates and two updates; events of both updates earlier.
  std::size_t work_items = 0, actions = 0;
  for (const auto& n : nodes()) (n["node_type"] == "work_item" ? work_items : actions)++;
  EXPECT_EQ(work_items, 2u);
  EXPECT_EQ(actions, 4u);
}

TEST_F(RecordCommands, UpdatingAMissingFileIsNotTracked) {
  auto r = parallel_mission_completion_run_update(allowlist, store, emitter, root(), "run-1",
                                                  *MissionControlCompletionRunUpdate::from_arg(json::object()), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "completion-control run run-1 is not tracked");
  EXPECT_FALSE(fs::exists(state("completion-control.json")));
}

TEST_F(RecordCommands, TwoProcessesCreatingAtOnceLoseNothing) {
  StateOptions real;  // the system clock: the two processes share milliseconds now and then
  real.lock_wait = 60s;
  real.lock_retry = 1ms;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < 100; ++i) {
        const auto draft = reissue("p" + std::to_string(c) + "-" + std::to_string(i));
        auto r = store_new_record<MissionControlReissueEventsFile>(
            repo_dir,
            [&](const MissionControlReissueEventsFile& file, std::int64_t at) { return make_reissue_event(draft, at, file); },
            real);
        if (!r) {
          std::fprintf(stderr, "%s\n", r.error().c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto file = read_reissue_events_file(repo_dir);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->events.size(), 200u);
  std::set<std::string> ids, summaries;
  for (const auto& e : file->events) {
    ids.insert(e.id);
    summaries.insert(e.summary);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(summaries.size(), 200u);
  EXPECT_TRUE(std::is_sorted(file->events.begin(), file->events.end(),
                             [](const auto& a, const auto& b) { return a.created_at_ms > b.created_at_ms; }));
}

}  // namespace
}  // namespace record_create_test
