#include "missions/snapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "missions/state_doctor.hpp"
#include "support/locked_file.hpp"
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

// The doctor's finding about records the graph does not mirror, or "" when it has none.
std::string projection_finding(const pm::MissionControlStateDoctorReport& report) {
  for (const auto& c : report.checks)
    if (c.id == "graphstore-state-divergence" || c.id == "graphstore-missing-mission-control-records")
      return c.id + ": " + c.detail;
  return "";
}

// What a crash between a record's write and its graph mirror leaves: the record in its file alone.
TEST_F(Snapshot, ARecordWrittenJustBeforeACrashReachesTheGraphAtTheNextSnapshot) {
  create("w1", "parallel/w1", "app-w1");
  approve("merge-approved-7");
  auto doctor = [&] {
    auto r = pm::parallel_mission_state_doctor(allowlist, store, app_dir.string());
    EXPECT_TRUE(r) << r.error();
    return r ? projection_finding(*r) : std::string("no report");
  };
  EXPECT_NE(doctor().find("merge-approved-7"), std::string::npos);

  // While another writer holds the graph's lock past the store's wait, the mirror fails: the
  // section still holds the file, and the record stays unmirrored.
  const fs::path lock = locked_file::lock_path_for(store.node_file_for("mission-control"));
  fs::create_directories(lock.parent_path());
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(lock) << locked_file::lock_content(::getpid(), wall, "x");
  auto held = pm::parallel_mission_snapshot(allowlist, store, app_dir.string(), false, false);
  fs::remove(lock);
  ASSERT_TRUE(held) << held.error();
  const json h = pm::to_json(*held);
  EXPECT_TRUE(h["merge_decisions"]["error"].is_null());
  EXPECT_EQ(h["merge_decisions"]["value"]["decisions"][0]["id"], "merge-approved-7");
  EXPECT_NE(doctor().find("merge-approved-7"), std::string::npos);

  // The next snapshot mirrors it before its own doctor looks.
  auto next = pm::parallel_mission_snapshot(allowlist, store, app_dir.string(), false, true);
  ASSERT_TRUE(next) << next.error();
  const json n = pm::to_json(*next);
  bool passed = false;
  for (const auto& c : n["state_doctor"]["value"]["checks"]) {
    EXPECT_NE(c["id"], "graphstore-state-divergence") << c["detail"];
    passed = passed || c["id"] == "graphstore-mission-control-records";
  }
  EXPECT_TRUE(passed);
  EXPECT_EQ(doctor(), "");
  std::size_t mirrored = 0;
  for (const auto& node : graph_nodes())
    if (node.value("node_id", "").find("merge-approved-7") != std::string::npos) ++mirrored;
  EXPECT_GE(mirrored, 1u);
}

}  // namespace
}  // namespace snapshot_test
