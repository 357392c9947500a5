// The worktree scan against real repositories and worktrees.
#include "missions/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "missions/registry.hpp"
#include "support/mission_repos.hpp"

namespace scan_test {
namespace {

namespace fs = std::filesystem;
using namespace parallel_mission;
using nlohmann::json;
using test_support::write_file;

TEST(WorktreePorcelain, ParsesEntriesInGitsOrder) {
  const std::string out =
      "junk before\n"
      "worktree /w/app\r\nHEAD abc\r\nbranch refs/heads/main\r\n\r\n"
      "worktree /w/app-w1\nHEAD def\nbranch parallel/w1-x\nlocked reason\n\n"
      "worktree /w/app-d\nHEAD 123\ndetached\n\n"
      "worktree /w/app-gone\nHEAD 456\nbranch refs/heads/parallel/gone\nprunable gitdir file points to non-existent location\n\n"
      "worktree /w/bare\nbare\n";
  const std::vector<WorktreeEntry> expected = {
      {"/w/app", "abc", "main", false, false},
      {"/w/app-w1", "def", "parallel/w1-x", false, false},
      {"/w/app-d", "123", std::nullopt, true, false},
      {"/w/app-gone", "456", "parallel/gone", false, true},
      {"/w/bare", std::nullopt, std::nullopt, false, false},
  };
  EXPECT_EQ(parse_worktree_porcelain(out), expected);
  EXPECT_TRUE(parse_worktree_porcelain("").empty());
  EXPECT_TRUE(parse_worktree_porcelain("HEAD abc\nbranch main\n").empty());
}

TEST(WorktreeScanRules, StatusCodesHubFilesOwnStateAndIds) {
  const std::pair<std::string_view, std::string_view> codes[] = {
      {"??", "untracked"}, {"RM", "renamed"}, {" D", "deleted"}, {"AM", "added"}, {" M", "modified"},
      {"UU", "changed"},   {"T", "changed"},  {"R100", "renamed"}, {"M", "modified"}};
  for (auto [code, status] : codes) EXPECT_EQ(classify_status_code(code), status) << code;

  for (std::string_view hub : {"package.json", "pnpm-lock.yaml", "apps/web/src/App.tsx", "sub/yarn.lock",
                               "crates/Cargo.lock", "my-package-lock.json"})
    EXPECT_TRUE(is_shared_hub_file(hub)) << hub;
  for (std::string_view not_hub : {"sub/package.json", "Package.json", "pnpm-lock.yml", "src/x.ts"})
    EXPECT_FALSE(is_shared_hub_file(not_hub)) << not_hub;

  for (std::string_view own : {"?? .veskel/", "?? .veskel/mission-control/", " M .veskel/mission-control/registry.json",
                               "R  a.json -> .veskel/mission-control/b.json"})
    EXPECT_TRUE(is_own_state_status_line(own)) << own;
  for (std::string_view work : {"## main", "?? .veskel/other.txt", "?? .veskelx/", " M src/.veskel/mission-control/a"})
    EXPECT_FALSE(is_own_state_status_line(work)) << work;

  const std::tuple<std::optional<std::string>, fs::path, std::string> ids[] = {
      {"parallel/w2-auth-fix", "/w/x", "w2"}, {"parallel/w3", "/w/x", "w3"}, {"parallel/", "/w/x", ""},
      {"main", "/w/x", "main"},  {"feature/x", "/w/x", "feature-x"}, {std::nullopt, "/w/wt-3", "wt-3"},
      {std::nullopt, "/w/bad\xff", "detached"}};
  for (const auto& [branch, path, id] : ids) EXPECT_EQ(worker_id_from_branch(branch, path), id) << path;
}

TEST(WorktreeScanRules, UntrackedBuildOutput) {
  // The front end's table (missions/buildOutput.test.ts) and a few of git's own forms.
  const std::pair<std::string_view, bool> paths[] = {
      {"todo/__pycache__/", true},
      {"todo/__pycache__/main.cpython-311.pyc", true},
      {"tests/test_main.pyc", true},
      {"node_modules/left-pad/index.js", true},
      {"web/node_modules/", true},
      {"build/", true},
      {"dist/app.js", true},
      {"target/debug/app", true},
      {"src/build/notes.md", false},
      {"todo/main.py", false},
      {"docs/parallel-work/2026-06-17-results/W01-result.md", false},
      {"", false},
      {"./build/x.o", true},
      {"\"a b/__pycache__/\"", true},
      {"src/MAIN.PYO", true},
      {"src/main.pyx", false},
      {".pytest_cache/", true},
      {"pkg/.mypy_cache/3.11/x.json", true},
      {"builds/x", false},
  };
  for (auto [path, expected] : paths) EXPECT_EQ(is_build_output_path(path), expected) << path;
  const std::pair<std::string_view, bool> lines[] = {
      {"?? todo/__pycache__/", true}, {" M build/config.json", false}, {"?? notes.txt", false},
      {"## parallel/w01", false},     {"??", false},                   {"A  dist/app.js", false},
  };
  for (auto [line, expected] : lines) EXPECT_EQ(is_untracked_build_output_line(line), expected) << line;
}

class ResultDocs : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  fs::path folder = tmp.path() / kResultDocsFolder;
  void SetUp() override { fs::create_directories(folder); }
};

TEST_F(ResultDocs, FindsByCaseFoldedIdAndExactExtension) {
  EXPECT_EQ(find_result_doc(tmp.path(), "w1"), std::nullopt);
  write_file(folder / "w1-result.MD", "no");
  write_file(folder / "w1-notes.md", "no");
  write_file(folder / "w2-result.md", "other worker");
  EXPECT_EQ(find_result_doc(tmp.path(), "w1"), std::nullopt);
  write_file(folder / "W1-result.md", "yes");
  write_file(folder / "x-w1-RESULT-2.md", "sorts later");
  EXPECT_EQ(find_result_doc(tmp.path(), "W1"), folder / "W1-result.md");
  EXPECT_EQ(find_result_doc(tmp.path(), "main"), std::nullopt);
  EXPECT_EQ(find_result_doc(tmp.path(), ""), std::nullopt);
}

TEST_F(ResultDocs, ReadsOnlySmallRegularUtf8Files) {
  write_file(folder / "exact.md", std::string(kResultDocLimit, 'a'));
  write_file(folder / "over.md", std::string(kResultDocLimit + 1, 'a'));
  write_file(folder / "bad.md", "caf\xe9");
  ASSERT_EQ(::mkfifo((folder / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/etc/hostname", folder / "link.md");

  const auto exact = read_result_doc(folder / "exact.md");
  EXPECT_TRUE(exact.present);
  EXPECT_EQ(exact.markdown->size(), kResultDocLimit);
  EXPECT_EQ(exact.read_error, std::nullopt);

  const auto over = read_result_doc(folder / "over.md");
  EXPECT_EQ(over.markdown, std::nullopt);
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.read_error, "result doc exceeds safe read limit of 131072 bytes");

  EXPECT_EQ(read_result_doc(folder / "bad.md").read_error,
            "result doc could not be read: stream did not contain valid UTF-8");
  // Neither blocks nor follows: both are reported, not read.
  for (const char* name : {"fifo.md", "link.md"}) {
    const auto doc = read_result_doc(folder / name);
    EXPECT_TRUE(doc.present) << name;
    EXPECT_EQ(doc.path, (folder / name).string());
    EXPECT_EQ(doc.markdown, std::nullopt) << name;
    EXPECT_EQ(doc.read_error, "result doc is not a regular file") << name;
  }
  EXPECT_TRUE(read_result_doc(folder / "missing.md").read_error->starts_with("result doc metadata unavailable: "));
}

class Scan : public test_support::MissionRepos {};

TEST_F(Scan, WorkersCollisionsAndResultDocuments) {
  // Dispatch-plan branches: the Part's first-hyphen rule would call both of them "ship".
  auto w1 = create("ship-it-w1", "parallel/ship-it-w1-auth", "app-w1");
  auto w2 = create("ship-it-w2", "parallel/ship-it-w2-api", "app-w2");
  ASSERT_TRUE(fs::exists(app_dir / ".veskel/mission-control/registry.json"));

  w1.commit("w1 x", "src/x.ts");
  w1.commit("w1 lock", "pnpm-lock.yaml");
  w1.commit("w1 both", "src/both.ts");
  write_file(w1.dir() / "src/both.ts", "dirty too");
  w1.git({"mv", "README.md", "README.txt"});
  w2.commit("w2 x", "src/x.ts");
  // Result documents stay untracked here, out of the changed files.
  write_file(app_dir / ".git/info/exclude", "docs/parallel-work/\n");
  fs::create_directories(w2.dir() / kResultDocsFolder);
  ASSERT_EQ(::mkfifo((w2.dir() / kResultDocsFolder / "ship-it-w2-result.md").c_str(), 0600), 0);
  fs::create_directories(w1.dir() / kResultDocsFolder);
  write_file(w1.dir() / kResultDocsFolder / "SHIP-IT-W1-result.md", "# done\n");

  app.git({"worktree", "add", "-q", "--detach", (base / "app-wt-3").string()});
  app.git({"worktree", "add", "-q", "-b", "parallel/gone", (base / "app-gone").string()});
  fs::remove_all(base / "app-gone");

  auto s = scan(allowlist, (app_dir / "src").string());
  ASSERT_TRUE(s) << s.error();
  const json j = to_json(*s);

  EXPECT_EQ(j["repo_root"], app_dir.string());
  EXPECT_EQ(j["main"]["branch"], "main");
  EXPECT_EQ(j["main"]["dirty"], false) << j["main"].dump();  // its own .veskel/ state does not count
  EXPECT_EQ(j["main"]["status_lines"], json::array({"## main...origin/main"}));
  EXPECT_EQ(j["main"]["ahead"], 0);
  EXPECT_EQ(j["main"]["behind"], 0);
  EXPECT_EQ(j["main"]["diverged"], false);
  EXPECT_EQ(j["warnings"], json::array({"Prunable worktree skipped from worker board: " + (base / "app-gone").string()}));

  std::vector<std::string> ids;
  for (const auto& w : j["worktrees"]) ids.push_back(w["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"ship-it-w1", "ship-it-w2", "app-wt-3", "main"}));

  const auto& a = j["worktrees"][0];
  EXPECT_EQ(a["branch"], "parallel/ship-it-w1-auth");
  EXPECT_EQ(a["head"], w1.head());
  EXPECT_EQ(a["is_parallel_worker"], true);
  EXPECT_EQ(a["dirty"], true);
  EXPECT_EQ(a["changed_files"], (json::array({
                                    {{"path", "README.txt"}, {"status", "renamed"}, {"source", "dirty"}, {"shared_hub", false}},
                                    {{"path", "pnpm-lock.yaml"}, {"status", "added"}, {"source", "branch"}, {"shared_hub", true}},
                                    {{"path", "src/both.ts"}, {"status", "modified"}, {"source", "dirty+branch"}, {"shared_hub", false}},
                                    {{"path", "src/x.ts"}, {"status", "modified"}, {"source", "branch"}, {"shared_hub", false}},
                                })));
  EXPECT_EQ(a["result_doc"], (json{{"present", true},
                                   {"path", (w1.dir() / kResultDocsFolder / "SHIP-IT-W1-result.md").string()},
                                   {"markdown", "# done\n"},
                                   {"read_error", nullptr},
                                   {"truncated", false}}));
  EXPECT_EQ(j["worktrees"][1]["result_doc"]["read_error"], "result doc is not a regular file");

  const auto& detached = j["worktrees"][2];
  EXPECT_EQ(detached["branch"], nullptr);
  EXPECT_EQ(detached["is_parallel_worker"], false);
  EXPECT_EQ(detached["changed_files"], json::array());

  const auto& captain = j["worktrees"][3];
  EXPECT_EQ(captain["dirty"], false);
  EXPECT_EQ(captain["result_doc"]["present"], false);

  EXPECT_EQ(j["collisions"], (json::array({
                                 {{"path", "src/x.ts"}, {"workers", {"ship-it-w1", "ship-it-w2"}}, {"risk", "red"},
                                  {"reason", "same file touched by multiple parallel workers"}},
                                 {{"path", "pnpm-lock.yaml"}, {"workers", {"ship-it-w1"}}, {"risk", "yellow"},
                                  {"reason", "shared hub file touched by a parallel worker"}},
                             })));
}

TEST_F(Scan, IdsFromTheRegistryByBranchThenPathAndTheRuleWithoutIt) {
  auto w1 = create("ship-it-w1", "parallel/ship-it-w1-a", "app-w1");
  app.git({"worktree", "add", "-q", "-b", "parallel/ship-it-w9-b", (base / "app-w9").string()});
  // A worker registered by path only (its branch renamed since).
  ASSERT_TRUE(modify_registry_file(app_dir, [&](MissionControlRegistryFile& r, std::int64_t now) {
    MissionControlRegistryWorker w;
    w.id = "by-path";
    w.path = (base / "app-w9/").string();
    w.status = "planned";
    w.created_at_ms = w.updated_at_ms = now;
    r.workers.push_back(w);
    return std::expected<void, std::string>{};
  }));
  auto s = scan(allowlist, app_dir.string());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->worktrees[0].id, "by-path");
  EXPECT_EQ(s->worktrees[1].id, "ship-it-w1");
  EXPECT_TRUE(s->warnings.empty());

  // An unreadable registry: one warning, and the branch rule for every worktree.
  write_file(app_dir / ".veskel/mission-control/registry.json",
             R"({"schema_version":2,"repo_root":"","registry_path":"","workers":[],"updated_at_ms":0})");
  s = scan(allowlist, app_dir.string());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->warnings, std::vector<std::string>{"unsupported Davedaz Udedizo registry schema version 2"});
  EXPECT_EQ(s->worktrees[0].id, "ship");
  EXPECT_EQ(s->worktrees[1].id, "ship");
  EXPECT_EQ(s->collisions.size(), 0u);
  (void)w1;
}

TEST_F(Scan, WithoutOriginMainAndOutsideAnyRepository) {
  test_support::GitRepo solo(base / "solo");
  solo.commit("one");
  auto s = scan(allowlist, solo.dir().string());
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->warnings.size(), 1u);
  EXPECT_TRUE(s->warnings[0].starts_with("git rev-list --left-right --count origin/main...main failed in ")) << s->warnings[0];
  EXPECT_EQ(s->main.ahead, std::nullopt);
  EXPECT_EQ(s->main.behind, std::nullopt);
  EXPECT_FALSE(s->main.diverged);
  ASSERT_EQ(s->worktrees.size(), 1u);
  EXPECT_EQ(s->worktrees[0].id, "main");
  EXPECT_FALSE(s->worktrees[0].is_parallel_worker);
  EXPECT_TRUE(s->collisions.empty());

  fs::create_directories(base / "plain");
  auto refused = scan(allowlist, (base / "plain").string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("git rev-parse --show-toplevel failed in ")) << refused.error();
}

TEST_F(Scan, HeadCommitTimeInMillisecondsAndNoneBeforeTheFirstCommit) {
  // The fixture's clock: the commit is made on its third git run, at 10:02 +02:00 on 1 March 2024.
  test_support::GitRepo solo(base / "solo");
  solo.commit("one");
  auto s = scan(allowlist, solo.dir().string());
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->worktrees.size(), 1u);
  EXPECT_EQ(s->worktrees[0].head_committed_at_ms, 1'709'280'120'000);
  EXPECT_EQ(to_json(*s)["worktrees"][0]["head_committed_at_ms"], 1'709'280'120'000);

  test_support::GitRepo empty(base / "empty");
  auto e = scan(allowlist, empty.dir().string());
  ASSERT_TRUE(e) << e.error();
  ASSERT_EQ(e->worktrees.size(), 1u);
  EXPECT_EQ(e->worktrees[0].head_committed_at_ms, std::nullopt);
  EXPECT_TRUE(to_json(*e)["worktrees"][0]["head_committed_at_ms"].is_null());
  // An unborn branch has no time, and that is no warning.
  ASSERT_EQ(e->warnings.size(), 1u) << e->warnings.back();
  EXPECT_TRUE(e->warnings[0].starts_with("git rev-list")) << e->warnings[0];
}

}  // namespace
}  // namespace scan_test
