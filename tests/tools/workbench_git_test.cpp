// The workbench's git snapshot on real repositories, and its refusal of folders outside every
// granted project folder.
#include "tools/workbench_git.hpp"

#include <gtest/gtest.h>

#include "fixtures/code/code_fixtures.hpp"

namespace workbench_git_test {
namespace {

namespace fs = std::filesystem;
using code_fixtures::git;
using code_fixtures::put;
using nlohmann::json;

class WorkbenchGit : public code_fixtures::Project {};

TEST_F(WorkbenchGit, SnapshotOfARepositoryWithALinkedAndADetachedWorktree) {
  init_repo(root);
  put(root / "a.txt", "a\n");
  commit_all(root, "first");
  put(root / "a.txt", "b\n");
  put(root / "new.txt", "n\n");
  const std::string head = git(root, {"rev-parse", "HEAD"}).substr(0, 40);
  const fs::path wt = home.path() / "acme-worktrees/build";
  const fs::path detached = home.path() / "acme-worktrees/lab";
  git(root, {"worktree", "add", "-q", "-b", "workbench/build-1", wt.string()});
  git(root, {"worktree", "add", "-q", "--detach", detached.string()});

  auto snap = workbench::git_snapshot(allowlist, root.string() + "/");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->cwd, root.string() + "/") << "the folder as given";
  EXPECT_EQ(snap->git_root, fs::canonical(root).string());
  EXPECT_EQ(snap->branch, "main");
  EXPECT_EQ(snap->status_short, " M a.txt\n?? new.txt") << "leading blank kept, end trimmed";
  EXPECT_NE(snap->diff_stat.find("a.txt | 2 +-"), std::string::npos) << snap->diff_stat;
  const json j = json(snap->to_json());
  EXPECT_EQ(j["worktrees"],
            json::array({json{{"path", fs::canonical(root).string()}, {"branch", "main"}, {"head", head}},
                         json{{"path", fs::canonical(wt).string()},
                              {"branch", "workbench/build-1"},
                              {"head", head}},
                         json{{"path", fs::canonical(detached).string()},
                              {"branch", nullptr},
                              {"head", head}}}));
  EXPECT_EQ(snap->to_json().begin().key(), "cwd");
  // A failure with nothing on stderr names the arguments and the status.
  EXPECT_EQ(workbench::git(root, {"diff", "--quiet"}).error(),
            "git [\"diff\", \"--quiet\"] failed with exit status: 1");

  // A linked worktree outside the grant is refused until it is granted too.
  EXPECT_EQ(workbench::git_snapshot(allowlist, detached.string()).error(),
            "path is outside the granted project folders");
  ASSERT_TRUE(allowlist.grant("lab", detached.string()));
  auto lab = workbench::git_snapshot(allowlist, detached.string());
  ASSERT_TRUE(lab) << lab.error();
  EXPECT_EQ(lab->branch, std::nullopt) << "detached HEAD";
}

TEST_F(WorkbenchGit, FolderChecksAndGitErrors) {
  put(root / "file.txt", "x");
  EXPECT_EQ(workbench::git_snapshot(allowlist, (root / "nope").string()).error(),
            "path does not exist: " + (root / "nope").string());
  EXPECT_EQ(workbench::git_snapshot(allowlist, (root / "file.txt").string()).error(),
            "path is not a directory: " + (root / "file.txt").string());
  EXPECT_EQ(workbench::git_snapshot(allowlist, outside.string()).error(),
            "path is outside the granted project folders");
  fs::create_symlink(outside, root / "out_link");
  EXPECT_EQ(workbench::git_snapshot(allowlist, (root / "out_link").string()).error(),
            "path is outside the granted project folders");

  // Not a repository: git's own text from the status step.
  test_support::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", home.path().string());
  auto none = workbench::git_snapshot(allowlist, root.string());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("not a git repository"), std::string::npos) << none.error();

  // An absent or blank cwd means the working folder, which must pass the same check.
  EXPECT_EQ(workbench::git_snapshot(allowlist, "   ").error(),
            "path is outside the granted project folders");

}

}  // namespace
}  // namespace workbench_git_test
