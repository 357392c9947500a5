// Guarded worktree removal on real repositories made by the worktree factory.
#include "missions/worktree_remove.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/mission_repos.hpp"

namespace worktree_remove_test {
namespace {

namespace fs = std::filesystem;
namespace pm = parallel_mission;
using nlohmann::json;

class WorktreeRemove : public test_support::MissionRepos {
 protected:
  std::expected<pm::MissionControlWorktreeRemoveResult, std::string> remove(const std::string& id, const fs::path& path,
                                                                            std::optional<std::string> branch = {}) {
    emitter.clear();
    return pm::parallel_mission_worktree_remove(allowlist, store, emitter, app_dir.string(), {id, path.string(), branch});
  }
  void expect_blocked(const std::string& id, const fs::path& path, std::optional<std::string> branch,
                      const std::string& message, const std::string& status = "blocked") {
    auto r = remove(id, path, branch);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->message, message);
    EXPECT_EQ(r->receipt, std::nullopt);
    EXPECT_TRUE(r->receipts.receipts.empty());
    EXPECT_TRUE(emitter.events().empty());
    EXPECT_TRUE(fs::exists(path) || status == "blocked");
  }
  std::string registry_bytes() {
    std::ifstream in(app_dir / ".veskel/mission-control/registry.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(WorktreeRemove, RemovesACleanListedWorktreeAndRecordsIt) {
  auto w = create("w1", "parallel/w1", "app-w1");
  w.commit("work", "src/w1.ts");
  const std::string registry = registry_bytes();
  auto r = remove("w1", w.dir(), "parallel/w1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "removed") << r->message;
  EXPECT_EQ(r->message, "Removed clean worktree for w1.");
  EXPECT_EQ(r->command, "git worktree remove '" + w.dir().string() + "'");
  EXPECT_FALSE(fs::exists(w.dir()));
  EXPECT_NE(app.git({"branch", "--list", "parallel/w1"}), "");  // the branch stays
  ASSERT_TRUE(r->receipt);
  EXPECT_EQ(r->receipt->status, "removed");
  EXPECT_EQ(r->receipt->worker_id, "w1");
  EXPECT_EQ(r->receipt->branch, "parallel/w1");
  EXPECT_EQ(r->receipt->path, w.dir().string());
  EXPECT_EQ(r->receipt->payload.dump(),
            R"({"destructive_boundary":"git_worktree_remove_only","executed_by":"parallel_mission_worktree_remove",)"
            R"("explicit_user_action_required":true,"no_rm_rf":true})");
  auto stored = pm::read_worktree_cleanup_receipts_file(app_dir);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->receipts, r->receipts.receipts);
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["kind"], "worktree_remove");
  EXPECT_EQ(events[0].second["id"], r->receipt->id);
  EXPECT_EQ(registry_bytes(), registry);
}

TEST_F(WorktreeRemove, GuardsRefuseInOrder) {
  auto w = create("w2", "parallel/w2", "app-w2");
  const std::string registry = registry_bytes();
  expect_blocked("w2", base / "app-gone", std::nullopt, "worktree path does not exist: " + (base / "app-gone").string());
  expect_blocked("w2", w.dir(), "parallel/other", "branch mismatch for cleanup target: expected parallel/other, saw parallel/w2");

  test_support::write_file(w.dir() / "src/x.ts", "changed");
  expect_blocked("w2", w.dir(), std::nullopt, "worktree has local changes; cleanup is blocked until reviewed:  M src/x.ts");
  w.git({"checkout", "-q", "--", "src/x.ts"});
  test_support::write_file(w.dir() / "untracked.txt", "new");
  expect_blocked("w2", w.dir(), std::nullopt,
                 "worktree has local changes; cleanup is blocked until reviewed: ?? untracked.txt");
  fs::remove(w.dir() / "untracked.txt");
  for (int i = 0; i < 6; ++i) test_support::write_file(w.dir() / fmt::format("n{}.txt", i), "x");
  expect_blocked("w2", w.dir(), std::nullopt,
                 "worktree has local changes; cleanup is blocked until reviewed: ?? n0.txt; ?? n1.txt; ?? n2.txt; "
                 "?? n3.txt; ?? n4.txt");
  for (int i = 0; i < 6; ++i) fs::remove(w.dir() / fmt::format("n{}.txt", i));

  w.git({"checkout", "-q", "--detach"});
  expect_blocked("w2", w.dir(), "parallel/w2", "branch mismatch for cleanup target: expected parallel/w2, saw detached");

  // A sibling name that leads back to the captain's checkout.
  fs::create_directory_symlink(app_dir, base / "app-link");
  expect_blocked("w2", base / "app-link", std::nullopt, "refusing to remove the captain repo worktree");

  // A plain copy beside the repository is no worktree of it.
  fs::copy(app_dir, base / "app-copy", fs::copy_options::recursive);
  expect_blocked("w2", base / "app-copy", std::nullopt,
                 "path is not registered in git worktree list: " + (base / "app-copy").string());

  // git's own refusal: a locked worktree is not removed without force.
  w.git({"checkout", "-q", "parallel/w2"});
  app.git({"worktree", "lock", w.dir().string()});
  auto r = remove("w2", w.dir());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "failed");
  EXPECT_NE(r->message.find("locked"), std::string::npos) << r->message;
  EXPECT_EQ(r->receipt, std::nullopt);
  EXPECT_TRUE(fs::exists(w.dir()));
  EXPECT_TRUE(emitter.events().empty());
  EXPECT_FALSE(fs::exists(app_dir / ".veskel/mission-control/worktree-cleanup-receipts.json"));
  EXPECT_EQ(registry_bytes(), registry);
}

TEST_F(WorktreeRemove, InvalidRequestsAreErrors) {
  auto r = remove("   ", base / "app-w3");
  EXPECT_EQ(r.error(), "completion-control worktree cleanup worker id is required");
  r = remove(std::string(501, 'a'), base / "app-w3");
  EXPECT_EQ(r.error(), "completion-control worktree cleanup worker id must be 500 bytes or less");
  r = remove("w3", base / "elsewhere-w3");
  EXPECT_EQ(r.error(), "worktree directory must start with app- so Davedaz Udedizo can identify it");
  r = remove("w3", "relative/app-w3");
  EXPECT_EQ(r.error(), "worktree path must be absolute");
  auto captain = remove("w3", app_dir);
  ASSERT_FALSE(captain);  // the captain's own folder is no sibling of itself
  EXPECT_TRUE(fs::exists(app_dir / ".git"));
  EXPECT_EQ(pm::worktree_remove_command("/p/it's"), "git worktree remove '/p/it'\\''s'");
}

}  // namespace
}  // namespace worktree_remove_test
