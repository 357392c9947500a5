// The shared field rules of mission record drafts and the identifier of every record kind.
#include "missions/record_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hashing.hpp"

namespace record_validation_test {
namespace {

using namespace parallel_mission;
using nlohmann::json;

// Korean syllables are three UTF-8 bytes each.
std::string korean(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += "\xEA\xB0\x80";  // 가
  return out;
}

template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
  if (!r) return "error: " + r.error();
  if constexpr (std::is_same_v<T, std::string>) return *r;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return *r ? **r : "<none>";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string s = "[";
    for (const auto& i : *r) s += i + ";";
    return s + "]";
  } else return "ok";
}

TEST(RecordValidation, RequiredAndOptionalTextCountTrimmedBytes) {
  struct Case {
    std::string value;
    std::size_t max;
    std::string required, optional;
  };
  const std::string too_long = "completion-control reissue event summary must be 2000 bytes or less";
  const std::string required = "completion-control reissue event summary is required";
  const Case cases[] = {
      {std::string(2000, 'a'), 2000, std::string(2000, 'a'), std::string(2000, 'a')},
      {"  \t" + std::string(2000, 'a') + "\n ", 2000, std::string(2000, 'a'), std::string(2000, 'a')},
      {std::string(2001, 'a'), 2000, "error: " + too_long, "error: " + too_long},
      {korean(666), 2000, korean(666), korean(666)},  // 1998 bytes
      {korean(667), 2000, "error: " + too_long, "error: " + too_long},  // 2001 bytes
      {"   ", 2000, "error: " + required, "<none>"},
      {"", 2000, "error: " + required, "<none>"},
      // Unicode white space (no-break space, ideographic space, line separator) is trimmed.
      {"\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8", 1, "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_completion_text(c.value, "reissue event summary", c.max)), c.required) << c.value.size();
    EXPECT_EQ(outcome(validate_optional_completion_text(c.value, "reissue event summary", c.max)), c.optional)
        << c.value.size();
  }
  EXPECT_EQ(outcome(validate_optional_completion_text(std::nullopt, "x", 1)), "<none>");
}

// "[a;b;]", the form `outcome` gives a list.
std::string listed(const std::vector<std::string>& items) {
  return outcome(std::expected<std::vector<std::string>, std::string>(items));
}

TEST(RecordValidation, TextListsAndEvidenceLists) {
  auto items = [](std::size_t n, std::string item) { return std::vector<std::string>(n, item); };
  std::vector<std::string> forty_with_blanks = items(37, "f");
  forty_with_blanks.insert(forty_with_blanks.begin() + 3, {" ", "", "\t"});
  const std::string too_many = "error: Davedaz Udedizo review finding evidence list must be 20 items or fewer";
  struct Case {
    std::vector<std::string> list;
    std::string text_list, evidence;
  };
  const Case cases[] = {
      {{}, "[]", "error: Davedaz Udedizo review finding requires at least one evidence item"},
      {{" a "}, "[a;]", "[a;]"},
      {items(20, "e"), listed(items(20, "e")), listed(items(20, "e"))},
      {items(21, "e"), listed(items(21, "e")), too_many},
      // Blank items: dropped from text lists, refused in evidence.
      {{"a", " "}, "[a;]", "error: completion-control review finding evidence is required"},
      {forty_with_blanks, listed(items(37, "f")), too_many},
      {items(41, "f"), "error: completion-control worker packet suggested file list must be 40 items or fewer",
       too_many},
      {{std::string(300, 'p'), std::string(301, 'p')},
       "error: completion-control worker packet suggested file must be 300 bytes or less",
       listed({std::string(300, 'p'), std::string(301, 'p')})},
      {{std::string(2001, 'e')}, "error: completion-control worker packet suggested file must be 300 bytes or less",
       "error: completion-control review finding evidence must be 2000 bytes or less"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_completion_text_list(c.list, "worker packet suggested file", 40, 300)), c.text_list)
        << c.list.size();
    EXPECT_EQ(outcome(validate_review_finding_evidence(c.list)), c.evidence) << c.list.size();
  }
}

TEST(RecordValidation, RunIdAndOptionalIdSideBySide) {
  const std::string run_error = "error: completion-control run id must be a safe single path segment";
  const std::string id_error = "error: Davedaz Udedizo review snapshot worker id must be a safe single path segment";
  struct Case {
    std::string value, run_id, optional_id;
  };
  const Case cases[] = {
      {"w.1", "w.1", "w.1"},
      {"  W_1-a  ", "W_1-a", "W_1-a"},
      {"run-1.", "run-1.", id_error},  // a final point: run ids only
      {"   ", run_error, "<none>"},
      {"", run_error, "<none>"},
      {"w..1", run_error, id_error},
      {".w1", run_error, id_error},
      {"-w1", run_error, id_error},
      {"w/1", run_error, id_error},
      {"w 1", run_error, id_error},
      {"wé", run_error, id_error},
      {std::string(160, 'a'), std::string(160, 'a'), std::string(160, 'a')},
      {std::string(161, 'a'), run_error, id_error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_completion_run_id(c.value)), c.run_id) << c.value;
    EXPECT_EQ(outcome(validate_optional_review_snapshot_id(c.value, "worker id")), c.optional_id) << c.value;
  }
  EXPECT_EQ(outcome(validate_optional_review_snapshot_id(std::nullopt, "worker id")), "<none>");
}

TEST(RecordValidation, StatusSlugsRiskLevelsActionKindsAndMergeCommits) {
  const std::string slug_error = "error: Davedaz Udedizo review snapshot status must be a short slug";
  EXPECT_EQ(outcome(validate_review_snapshot_status(" Ready-for_Human ")), "Ready-for_Human");
  EXPECT_EQ(outcome(validate_review_snapshot_status(std::string(80, 'a'))), std::string(80, 'a'));
  for (const std::string& bad : {std::string(81, 'a'), std::string("a.b"), std::string("a b"), std::string("  ")})
    EXPECT_EQ(outcome(validate_review_snapshot_status(bad)), slug_error) << bad;

  EXPECT_EQ(outcome(validate_external_approval_risk_level(" critical ")), "critical");
  EXPECT_EQ(outcome(validate_external_approval_risk_level("  Medium ")),
            "error: unknown Davedaz Udedizo external approval risk level: Medium");
  EXPECT_EQ(outcome(validate_external_approval_action_kind(" email_send ")), "email_send");
  EXPECT_EQ(outcome(validate_external_approval_action_kind("Email_Send")),
            "error: unknown Davedaz Udedizo external approval action kind: Email_Send");

  const std::string hash_error = "error: Davedaz Udedizo merge commit must be a short or full git hash";
  EXPECT_EQ(outcome(validate_merge_commit(" ABCDEF1 ")), "abcdef1");
  EXPECT_EQ(outcome(validate_merge_commit(std::string(64, 'F'))), std::string(64, 'f'));
  EXPECT_EQ(outcome(validate_merge_commit("   ")), "<none>");
  EXPECT_EQ(outcome(validate_merge_commit(std::nullopt)), "<none>");
  for (const std::string& bad : {std::string("abcdef"), std::string(65, 'a'), std::string("abcdefg")})
    EXPECT_EQ(outcome(validate_merge_commit(bad)), hash_error) << bad;
}

TEST(RecordValidation, PayloadsAreObjectsOfAtMost80000CompactBytes) {
  // {"k":"…"} is 8 bytes around the text.
  const json exact = {{"k", std::string(80000 - 8, 'x')}};
  ASSERT_EQ(exact.dump().size(), 80000u);
  const json over = {{"k", std::string(80000 - 7, 'x')}};
  const std::string size_error = "Davedaz Udedizo review snapshot payload must be 80000 bytes or less";
  const std::string object_error = "Davedaz Udedizo review snapshot payload must be a JSON object";
  struct Case {
    json payload;
    std::string error;
  };
  const Case cases[] = {{json::object(), ""},
                        {exact, ""},
                        {over, size_error},
                        {json::array(), object_error},
                        {json(nullptr), object_error},
                        {json("text"), object_error},
                        {json(3), object_error},
                        {json(true), object_error}};
  for (const auto& c : cases) {
    const auto r = validate_review_snapshot_payload(c.payload);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.payload.dump().substr(0, 40);
  }
  // A text that is not UTF-8 cannot be written as JSON.
  const auto bad = validate_review_snapshot_payload(json{{"k", std::string("\xFF")}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Davedaz Udedizo review snapshot payload is not JSON: ")) << bad.error();
}

TEST(RecordIds, BasesOfEveryKind) {
  const std::int64_t t = 1767225600123;
  EXPECT_EQ(unique_completion_run_id("Ship the Billing page!", t, {}), "run-1767225600123-ship-the-billing-page");
  EXPECT_EQ(unique_completion_run_id("!!!", t, {}), "run-1767225600123-untitled");
  EXPECT_EQ(unique_completion_run_id(std::string(60, 'A'), t, {}), "run-1767225600123-" + std::string(42, 'a'));
  EXPECT_EQ(unique_completion_run_id("A--B", t, {}), "run-1767225600123-a-b");
  EXPECT_EQ(unique_reissue_event_id("fix_packet", "W-7", t, {}), "reissue-fix-packet-w-7-1767225600123");
  EXPECT_EQ(unique_reissue_event_id("fix_packet", std::nullopt, t, {}), "reissue-fix-packet-all-1767225600123");
  EXPECT_EQ(unique_learning_event_id("follow_up", t, {}), "learning-follow-up-1767225600123");
  EXPECT_EQ(unique_merge_decision_id("approved_for_manual_merge", t, {}),
            "merge-approved-for-manual-merge-1767225600123");
  EXPECT_EQ(unique_review_finding_id("result_doc", std::nullopt, t, {}), "review-finding-result-doc-all-1767225600123");
  EXPECT_EQ(unique_merge_receipt_id("merged", t, {}), "merge-receipt-merged-1767225600123");
  EXPECT_EQ(unique_review_snapshot_id("final_gate_snapshot", std::nullopt, t, {}),
            "snap-final-gate-snapshot-global-1767225600123");
  EXPECT_EQ(unique_review_snapshot_id("pasted_result_review", "w1", t, {}), "snap-pasted-result-review-w1-1767225600123");
  EXPECT_EQ(unique_human_acceptance_id("needs_changes", "manual_merge", t, {}),
            "acceptance-needs-changes-manual-merge-1767225600123");
  EXPECT_EQ(unique_execution_receipt_id("executed", "email_send", t, {}),
            "execution-receipt-executed-email-send-1767225600123");
  EXPECT_EQ(unique_external_approval_id("approved", "deploy_release", t, {}),
            "external-approval-approved-deploy-release-1767225600123");
  EXPECT_EQ(unique_worktree_cleanup_receipt_id("Worker One", "removed", t, {}),
            "worktree-cleanup-worker-one-removed-1767225600123");
  EXPECT_EQ(unique_verification_run_id("passed", " pnpm test ", t, {}),
            "verification-run-passed-1767225600123-" + hashing::hex64(hashing::fnv1a64("pnpm test")));
  // The fallbacks where a value yields no letter or digit.
  EXPECT_EQ(unique_reissue_event_id("??", "!!", t, {}), "reissue-event-worker-1767225600123");
  EXPECT_EQ(unique_human_acceptance_id("", "", t, {}), "acceptance-status-target-1767225600123");
  EXPECT_EQ(unique_worktree_cleanup_receipt_id("한국", "", t, {}), "worktree-cleanup-worker-receipt-1767225600123");
}

TEST(RecordIds, TakenBasesGetSuffixesUpTo99ThenOverflow) {
  MissionControlReissueEventsFile file;
  const std::string base = "reissue-fix-packet-w-7-5";
  auto add = [&](std::string id) {
    MissionControlReissueEvent e;
    e.id = std::move(id);
    file.events.push_back(e);
  };
  add(base);
  EXPECT_EQ(unique_reissue_event_id("fix_packet", "W-7", 5, file), base + "-2");
  add(base + "-2");
  EXPECT_EQ(unique_reissue_event_id("fix_packet", "W-7", 5, file), base + "-3");
  for (int n = 3; n <= 98; ++n) add(base + "-" + std::to_string(n));
  EXPECT_EQ(unique_reissue_event_id("fix_packet", "W-7", 5, file), base + "-99");
  add(base + "-99");
  EXPECT_EQ(unique_reissue_event_id("fix_packet", "W-7", 5, file), base + "-overflow");
  // A gap is filled first; other bases are not affected.
  file.events.erase(file.events.begin() + 10);
  EXPECT_EQ(unique_reissue_event_id("fix_packet", "W-7", 5, file), base + "-11");
  EXPECT_EQ(unique_reissue_event_id("fix_packet", "W-8", 5, file), "reissue-fix-packet-w-8-5");

  MissionControlVerificationRunsFile runs;
  MissionControlVerificationRunRecord run;
  run.id = unique_verification_run_id("failed", "x", 7, runs);
  runs.runs.push_back(run);
  EXPECT_EQ(unique_verification_run_id("failed", "x", 7, runs), run.id + "-2");
}

}  // namespace
}  // namespace record_validation_test
