// The repo root, the git runner and the text helpers, against real repositories.
#include "missions/repo.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "support/env_support.hpp"
#include "support/temp_home.hpp"

namespace repo_test {
namespace {

namespace fs = std::filesystem;
using namespace parallel_mission;
using namespace std::chrono_literals;

void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = env_support::run(env_support::child_spec(argv), {.stdin_data = std::nullopt, .timeout = 30s});
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
}

class Repos : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  paths::PathAllowlist allowlist;
  fs::path base;  // canonical temp folder (it may sit behind a symlink)
  fs::path repo, worktree, plain;

  void SetUp() override {
    base = fs::canonical(tmp.path());
    repo = base / "repo";
    worktree = base / "wt";
    plain = base / "plain";
    fs::create_directories(repo / "sub/deeper");
    fs::create_directories(plain);
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    git(repo, {"worktree", "add", "-q", "-b", "worker", worktree.string()});
    ASSERT_TRUE(allowlist.grant("acme", base.string()));
  }
};

TEST_F(Repos, ResolvesTopLevelFolders) {
  struct Case {
    std::optional<std::string> arg;
    fs::path expected;
  };
  const Case cases[] = {
      {repo.string(), repo},
      {"  " + (repo / "sub/deeper").string() + "\t", repo},
      {worktree.string(), worktree},
  };
  for (const auto& c : cases) {
    auto r = resolve_repo_root(allowlist, c.arg);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
  // Absent or blank: the working folder.
  const fs::path old = fs::current_path();
  fs::current_path(repo / "sub");
  for (std::optional<std::string> arg : {std::optional<std::string>{}, std::optional<std::string>(""),
                                         std::optional<std::string>("   ")}) {
    auto r = resolve_repo_root(allowlist, arg);
    EXPECT_EQ(r ? *r : fs::path(r.error()), repo);
  }
  fs::current_path(old);
}

TEST_F(Repos, RefusesWhatGitOrTheGrantsRefuse) {
  auto missing = resolve_repo_root(allowlist, (base / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "git rev-parse --show-toplevel failed to start in " + (base / "nope").string() +
                                 ": No such file or directory");
  auto not_repo = resolve_repo_root(allowlist, plain.string());
  ASSERT_FALSE(not_repo);
  EXPECT_TRUE(not_repo.error().starts_with("git rev-parse --show-toplevel failed in " + plain.string() +
                                           ": fatal: not a git repository"))
      << not_repo.error();

  paths::PathAllowlist sub_only;
  ASSERT_TRUE(sub_only.grant("acme", (repo / "sub").string()));
  // The subfolder is granted, the repository it belongs to is not.
  EXPECT_EQ(resolve_repo_root(sub_only, (repo / "sub").string()).error(),
            repo.string() + " is not inside a granted project folder: the granted folder " + (repo / "sub").string() +
                " is inside the repository " + repo.string() + "; grant " + repo.string() + " to run missions");
  paths::PathAllowlist none;
  EXPECT_EQ(resolve_repo_root(none, repo.string()).error(),
            repo.string() + " is not inside a granted project folder");
}

TEST_F(Repos, GitRunnerOutputsAndErrors) {
  auto out = git_stdout(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "main\n");  // untrimmed
  auto bad = git_stdout(repo, {"rev-parse", "--verify", "refs/heads/none"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "git rev-parse --verify refs/heads/none failed in " + repo.string() +
                             ": fatal: Needed a single revision");
  // A failure that says nothing on stderr.
  auto quiet = git_stdout(repo, {"diff", "--quiet", "--no-index", "/dev/null", "/etc/hostname"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "git diff --quiet --no-index /dev/null /etc/hostname failed in " + repo.string() +
                               ": unknown error");
  // No prompt can hang a run: the environment says so, and a time-out ends a stuck one.
  auto env = git_stdout(repo, {"var", "GIT_EDITOR"});
  ASSERT_TRUE(env);
  GitRun brief;
  brief.timeout = 300ms;
  auto stuck = git_stdout(repo, {"-c", "alias.hang=!sleep 30", "hang"}, brief);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "git -c alias.hang=!sleep 30 hang failed in " + repo.string() + ": timed out after 300 ms");
}

TEST_F(Repos, ChildEnvironmentCarriesPromptAndLockSwitches) {
  // An alias that prints the two variables shows what git's children inherit.
  const std::vector<std::string> args{"-c", "alias.env=!printf '%s,%s' \"$GIT_TERMINAL_PROMPT\" \"$GIT_OPTIONAL_LOCKS\"",
                                      "env"};
  auto read_only = git_stdout(repo, args);
  ASSERT_TRUE(read_only) << read_only.error();
  EXPECT_EQ(*read_only, "0,0");
  auto changing = git_stdout(repo, args, GitRun::changing());
  ASSERT_TRUE(changing);
  EXPECT_EQ(*changing, "0,");
  EXPECT_EQ(GitRun::changing().timeout, 600s);
  EXPECT_EQ(GitRun{}.timeout, 120s);
}

TEST_F(Repos, StatusLinesAndBranches) {
  std::vector<std::string> warnings;
  auto clean = status_lines(repo, warnings);
  ASSERT_EQ(clean.size(), 1u);
  EXPECT_TRUE(clean[0].starts_with("## main"));
  test_support::write_file(repo / "new.txt", "x");
  auto dirty = status_lines(repo, warnings);
  ASSERT_EQ(dirty.size(), 2u);
  EXPECT_EQ(dirty[1], "?? new.txt");
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(status_lines(plain, warnings).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("git status --short --branch failed in "));

  EXPECT_TRUE(branch_exists(repo, "worker"));
  EXPECT_FALSE(branch_exists(repo, "nope"));
  EXPECT_FALSE(branch_exists(base / "missing", "main"));
}

TEST(TextHelpers, TailCharsAndCompactMultiline) {
  EXPECT_EQ(tail_chars(std::string(6000, 'a')), std::string(6000, 'a'));
  std::string over = "b" + std::string(6000, 'a');
  EXPECT_EQ(tail_chars(over), "[truncated]\n" + std::string(6000, 'a'));
  std::string wide;
  for (int i = 0; i < 6001; ++i) wide += "é";
  const auto cut = tail_chars(wide);
  EXPECT_EQ(char_count(cut), 6012u);

  using L = std::optional<std::string>;
  const std::array<L, 4> blank{L{}, L{" "}, L{"\t\n"}, L{}};
  EXPECT_EQ(compact_multiline(blank, 10), "");
  const std::array<L, 3> lines{L{"Status: ok"}, L{}, L{" Note: x "}};
  EXPECT_EQ(compact_multiline(lines, 100), "Status: ok\n Note: x ");
  EXPECT_EQ(compact_multiline(lines, 20), "Status: ok\n Note: x ");
  EXPECT_EQ(compact_multiline(lines, 19), "Status: ok\n Note: x…\n[truncated]");
  const std::array<L, 1> korean{L{"가나다"}};
  EXPECT_EQ(compact_multiline(korean, 2), "가나…\n[truncated]");
}

TEST(TextHelpers, SamePath) {
  test_support::TempDir tmp;
  const fs::path dir = tmp.path() / "d";
  fs::create_directories(dir);
  fs::create_directory_symlink(dir, tmp.path() / "link");
  EXPECT_TRUE(same_path(dir, tmp.path() / "link"));
  EXPECT_TRUE(same_path(dir, dir / "."));
  EXPECT_FALSE(same_path(dir, tmp.path() / "missing"));
  EXPECT_TRUE(same_path(tmp.path() / "missing1", tmp.path() / "missing2"));
  EXPECT_FALSE(same_path(dir, tmp.path()));
}

}  // namespace
}  // namespace repo_test
