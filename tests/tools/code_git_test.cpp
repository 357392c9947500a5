// Git views of the code drawer on real repositories made in temp folders.
#include "tools/code_git.hpp"
#include "tools/code_files.hpp"

#include <gtest/gtest.h>

#include "fixtures/code/code_fixtures.hpp"

namespace code_git_test {
namespace {

namespace fs = std::filesystem;
using code_fixtures::git;
using code_fixtures::put;

std::vector<std::string> changes(const code_panel::GitStatus& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.status + " " + f.path);
  return out;
}

TEST(CodeGitParse, PorcelainZRecords) {
  using namespace std::string_literals;
  const std::string out = "?? notes.txt\0 M src/a.rs\0MM src/b.rs\0R  new.rs\0old.rs\0"
                          "C  copy.rs\0orig.rs\0?? dir/\0 D gone\0A  \0"s;
  std::vector<std::string> got;
  for (const auto& c : code_panel::parse_status_z(out, "")) got.push_back(c.status + " " + c.path);
  EXPECT_EQ(got, (std::vector<std::string>{"? notes.txt", "M src/a.rs", "M src/b.rs", "R new.rs",
                                           "C copy.rs", "? dir/", "D gone"}))
      << "a record shorter than 4 bytes is skipped";
  auto sub = code_panel::parse_status_z("R  web/app -> b.ts\0web/old.ts\0"s, "web/");
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].path, "app -> b.ts") << "with -z a name is taken as it is";
}

class CodeGit : public code_fixtures::Project {};

TEST_F(CodeGit, StatusOfRenamesUntrackedFoldersAndUnusualNames) {
  init_repo(root);
  put(root / "old.rs", "fn old() {}\n");
  put(root / "keep.txt", "keep\n");
  put(root / "my notes.txt", "1\n");
  put(root / "한글.md", "1\n");
  commit_all(root, "first");
  git(root, {"mv", "old.rs", "new.rs"});
  put(root / "keep.txt", "changed\n");
  put(root / "my notes.txt", "2\n");
  put(root / "한글.md", "2\n");
  put(root / "fresh/a.txt", "a");
  put(root / "fresh/b.txt", "b");

  auto s = code_panel::git_status(allowlist, "acme");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->branch, "main");
  EXPECT_EQ(changes(*s), (std::vector<std::string>{"M keep.txt", "M my notes.txt", "R new.rs",
                                                   "M 한글.md", "? fresh/"}));
  EXPECT_EQ(nlohmann::json(s->to_json()).dump().substr(0, 17), R"({"branch":"main",)");

  // Every path the status gives opens in the diff view.
  for (const auto& f : s->files) {
    if (f.status == "?") continue;
    auto d = code_panel::git_diff(allowlist, "acme", f.path);
    EXPECT_TRUE(d) << f.path << ": " << d.error();
  }
  auto d = code_panel::git_diff(allowlist, "acme", "한글.md");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->original, "1\n");
  EXPECT_EQ(d->modified, "2\n");
  EXPECT_TRUE(d->tracked);
}

TEST_F(CodeGit, BranchOfDetachedEmptyAndNonRepositories) {
  auto none = code_panel::git_status(allowlist, "acme");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->branch, "");
  EXPECT_TRUE(none->files.empty());
  put(root / "plain.txt", "text\n");
  auto plain = code_panel::git_diff(allowlist, "acme", "plain.txt");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tracked);
  EXPECT_EQ(plain->modified, "text\n");

  init_repo(root);
  auto empty = code_panel::git_status(allowlist, "acme");
  EXPECT_EQ(empty->branch, "") << "no commit yet";
  EXPECT_EQ(changes(*empty), (std::vector<std::string>{"? plain.txt"}));

  commit_all(root, "one");
  put(root / "plain.txt", "two\n");
  commit_all(root, "two");
  git(root, {"checkout", "-q", "--detach", "HEAD~1"});
  EXPECT_EQ(code_panel::git_status(allowlist, "acme")->branch, "HEAD");
  EXPECT_EQ(code_panel::git_status(allowlist, "nobody").error(),
            "no confirmed path grant for startup nobody");
}

TEST_F(CodeGit, GrantedFolderBelowTheTopLevelUsesPathsRelativeToTheGrant) {
  init_repo(root);
  put(root / "web/src/app.ts", "v1\n");
  put(root / "api/main.go", "v1\n");
  commit_all(root, "first");
  put(root / "web/src/app.ts", "v2\n");
  put(root / "api/main.go", "v2\n");
  put(root / "web/new.ts", "n\n");
  grant(root / "web");

  auto s = code_panel::git_status(allowlist, "acme");
  ASSERT_TRUE(s);
  EXPECT_EQ(changes(*s), (std::vector<std::string>{"M src/app.ts", "? new.ts"}))
      << "changes outside the grant are not listed";
  auto d = code_panel::git_diff(allowlist, "acme", "src/app.ts");
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->tracked);
  EXPECT_EQ(d->original, "v1\n");
  EXPECT_EQ(d->path, "src/app.ts");

  const std::string head = std::string(code_fixtures::git(root, {"rev-parse", "HEAD"}), 0, 40);
  auto c = code_panel::commit_file_diff(allowlist, "acme", head, "src/app.ts");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->modified, "v1\n");
}

TEST_F(CodeGit, LinkedWorktreeIsARepositoryOfItsOwn) {
  init_repo(root);
  put(root / "a.txt", "a\n");
  commit_all(root, "first");
  const fs::path wt = home.path() / "acme-wt";
  git(root, {"worktree", "add", "-q", "-b", "feature", wt.string()});
  put(wt / "a.txt", "changed\n");
  grant(wt);
  auto s = code_panel::git_status(allowlist, "acme");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->branch, "feature");
  EXPECT_EQ(changes(*s), (std::vector<std::string>{"M a.txt"}));
  EXPECT_EQ(code_panel::git_diff(allowlist, "acme", "a.txt")->original, "a\n");
}

TEST_F(CodeGit, DiffKeepsTextsExactAndAppliesTheViewerLimits) {
  init_repo(root);
  put(root / "a.txt", "line\n");
  put(root / ".gitignore", "ignored.log\n");
  put(root / "blob.bin", std::string("\0\1\2", 3));
  put(root / "huge.txt", std::string(code_panel::kViewLimit + 10, 'x'));
  commit_all(root, "first");
  put(root / "a.txt", "line");
  put(root / "ignored.log", "log\n");
  put(root / "blob.bin", "now text\n");
  put(root / "huge.txt", "small now\n");
  put(root / "bad.txt", "caf\xe9\n");

  auto d = code_panel::git_diff(allowlist, "acme", "a.txt");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->original, "line\n");
  EXPECT_EQ(d->modified, "line");
  EXPECT_EQ(nlohmann::json(d->to_json()).dump(),
            R"({"modified":"line","original":"line\n","path":"a.txt","tracked":true})");
  EXPECT_EQ(d->to_json().begin().key(), "path");

  auto ignored = code_panel::git_diff(allowlist, "acme", "ignored.log");
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->tracked);
  EXPECT_EQ(ignored->original, "");

  EXPECT_EQ(code_panel::git_diff(allowlist, "acme", "blob.bin").error(),
            "binary file — not viewable");
  EXPECT_EQ(code_panel::git_diff(allowlist, "acme", "huge.txt").error(),
            "file too large to view (2097162 bytes)");
  EXPECT_EQ(code_panel::git_diff(allowlist, "acme", "bad.txt").error(),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(code_panel::git_diff(allowlist, "acme", "../outside").error(),
            "path is outside the granted project folder");
  EXPECT_EQ(code_panel::git_diff(allowlist, "acme", "nope").error(),
            "cannot resolve path: No such file or directory (os error 2)");
  fs::create_directories(root / "dir");
  EXPECT_EQ(code_panel::git_diff(allowlist, "acme", "dir").error(), "path is not a file");
}

TEST_F(CodeGit, CommitFileDiffCleansTheHashAndFindsBothSides) {
  init_repo(root);
  put(root / "a.txt", "v1\n");
  put(root / "gone.txt", "bye\n");
  commit_all(root, "first");
  const std::string first = git(root, {"rev-parse", "HEAD"}).substr(0, 40);
  put(root / "a.txt", "v2\n");
  fs::remove(root / "gone.txt");
  commit_all(root, "second");
  const std::string second = git(root, {"rev-parse", "HEAD"}).substr(0, 40);

  auto initial = code_panel::commit_file_diff(allowlist, "acme", first, "a.txt");
  ASSERT_TRUE(initial) << initial.error();
  EXPECT_EQ(initial->original, "");
  EXPECT_EQ(initial->modified, "v1\n");

  std::string upper = second.substr(0, 10);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto changed = code_panel::commit_file_diff(allowlist, "acme", "  " + upper + "\n", "/a.txt");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->original, "v1\n");
  EXPECT_EQ(changed->modified, "v2\n");
  EXPECT_EQ(changed->path, "a.txt");

  auto deleted = code_panel::commit_file_diff(allowlist, "acme", second, "gone.txt");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->original, "bye\n");
  EXPECT_EQ(deleted->modified, "");

  EXPECT_EQ(code_panel::commit_file_diff(allowlist, "acme", "abcde", "a.txt").error(),
            "invalid commit hash");
  EXPECT_EQ(code_panel::commit_file_diff(allowlist, "acme", second, "none.txt").error(),
            "`none.txt` not found in commit " + second.substr(0, 7));
  EXPECT_EQ(code_panel::commit_file_diff(allowlist, "acme", second, "src/../../etc/passwd").error(),
            "path is outside the granted project folder");
}

}  // namespace
}  // namespace code_git_test
