#include "missions/snapshot.hpp"

#include <gtest/gtest.h>

#include "support/mission_repos.hpp"

namespace snapshot_test {
namespace {

namespace fs = std::filesystem;
namespace pm = parallel_mission;
using nlohmann::json;

class Snapshot : public test_support::MissionRepos {};

const char* kRecordSections[] = {"registry",           "completion_runs",   "verification_runs", "review_snapshots",
                                 "merge_decisions",    "merge_receipts",    "worktree_cleanup_receipts",
                                 "reissue_events",     "review_findings",   "external_approvals",
                                 "execution_receipts", "learning_events",   "human_acceptances"};

TEST_F(Snapshot, EverySectionLoadsOnItsOwnAndAbsentFlagsMeanTrue) {
  create("w1", "parallel/w1", "app-w1");
  auto full = pm::parallel_mission_snapshot(allowlist, store, app_dir.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(full) << full.error();
  const json all = pm::to_json(*full);
  EXPECT_EQ(all["repo_root"], app_dir.string());
  EXPECT_TRUE(all["scan"]["value"].is_object());
  EXPECT_TRUE(all["scan"]["error"].is_null());
  EXPECT_EQ(all["scan"]["value"]["worktrees"].size(), 2u);
  EXPECT_TRUE(all["state_doctor"]["value"]["checks"].is_array());
  for (const char* name : kRecordSections) {
    EXPECT_TRUE(all[name]["value"].is_object()) << name;
    EXPECT_TRUE(all[name]["error"].is_null()) << name;
  }
  EXPECT_EQ(all["registry"]["value"]["workers"].size(), 1u);
  EXPECT_EQ(all["merge_receipts"]["value"]["receipts"], json::array());

  // A broken file fails its own section alone; the quiet refresh asks for neither scan nor doctor.
  test_support::write_file(app_dir / ".veskel/mission-control/verification-runs.json", "{broken");
  auto quiet = pm::parallel_mission_snapshot(allowlist, store, app_dir.string(), false, false);
  ASSERT_TRUE(quiet);
  const json q = pm::to_json(*quiet);
  EXPECT_EQ(q["scan"], (json{{"value", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(q["state_doctor"], (json{{"value", nullptr}, {"error", nullptr}}));
  EXPECT_TRUE(q["verification_runs"]["value"].is_null());
  EXPECT_NE(q["verification_runs"]["error"].get<std::string>().find("verification runs are not valid JSON"),
            std::string::npos);
  EXPECT_TRUE(q["merge_receipts"]["value"].is_object());
  EXPECT_TRUE(q["registry"]["error"].is_null());

  auto outside = pm::parallel_mission_snapshot(allowlist, store, tmp.path().string(), true, true);
  EXPECT_FALSE(outside);
}

}  // namespace
}  // namespace snapshot_test
