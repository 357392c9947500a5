// The importers on real folders, a real git repository and a stand-in of the GitHub API, and
// the apply step on a real graph store.
#include "sources/import_engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "graph/capture.hpp"
#include "sources/service_http.hpp"
#include "support/git_repo.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace import_engine_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::StandInServer;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::string> paths_of(const import_engine::ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.files) out.push_back(f.path);
  std::sort(out.begin(), out.end());
  return out;
}

// --- folder scan ---------------------------------------------------------------------------

TEST(ImportScan, TextExtensions) {
  struct Case {
    const char* name;
    bool text;
  } cases[] = {
      {"a.md", true},      {"README.MD", true},    {"x.Markdown", true}, {"n.mdx", true},
      {"n.txt", true},     {"n.rst", true},        {"n.text", true},     {"dir/n.md", true},
      {"README", false},   {"notes.json", false},  {".md", false},       {"a.md.bak", false},
      {"a.", false},       {"a.m d", false},       {"a.\xff", false},    {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(import_engine::has_text_ext(c.name), c.text) << c.name;
}

TEST(ImportScan, FileRulesAndResultShape) {
  TempDir dir;
  const fs::path root = dir.path() / "docs";
  write_file(root / "README.MD", "# Hello");
  write_file(root / "README", "no extension");
  write_file(root / "notes.json", "{}");
  write_file(root / "exact.md", std::string(1'000'000, 'a'));
  write_file(root / "over.md", std::string(1'000'001, 'a'));
  std::string zero_8191(9000, 'x');
  zero_8191[8191] = '\0';
  write_file(root / "zero8191.txt", zero_8191);
  std::string zero_8192(9000, 'x');
  zero_8192[8192] = '\0';
  write_file(root / "zero8192.txt", zero_8192);
  write_file(root / "bad.txt", "caf\xe9!");
  write_file(root / "node_modules" / "pkg.md", "never read");
  write_file(root / "dist" / "out.md", "never read");
  write_file(root / ".git" / "x.md", "never read");
  write_file(root / ".github" / "ISSUE.md", "entered");
  write_file(root / "a" / "b" / "c" / "deep.rst", "deep");
  fs::create_symlink(root / "README.MD", root / "link.md");

  auto r = import_engine::import_scan_path(root.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->root, root.string());
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(paths_of(*r), (std::vector<std::string>{
                              (root / ".github/ISSUE.md").string(), (root / "README.MD").string(),
                              (root / "a/b/c/deep.rst").string(), (root / "bad.txt").string(),
                              (root / "exact.md").string(), (root / "link.md").string(),
                              (root / "zero8192.txt").string()}));
  std::map<std::string, std::string> reasons;
  for (const auto& s : r->skipped) reasons[fs::path(s.path).filename().string()] = s.reason;
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"over.md", "too large (1000001 bytes)"},
                                                         {"zero8191.txt", "binary file"}}));
  std::uint64_t sum = 0;
  for (const auto& f : r->files) {
    sum += f.bytes;
    if (f.path.ends_with("bad.txt")) {
      EXPECT_EQ(f.text, "caf\xEF\xBF\xBD!");
    } else if (f.path.ends_with("README.MD")) {
      EXPECT_EQ(f.text, "# Hello");
    } else if (f.path.ends_with("exact.md")) {
      EXPECT_EQ(f.bytes, 1'000'000u);
    }
  }
  EXPECT_EQ(r->total_bytes, sum);

  const json j = *r;
  EXPECT_EQ(j["root"], root.string());
  EXPECT_EQ(j["files"].size(), 7u);
  EXPECT_TRUE(j["files"][0].contains("text") && j["files"][0].contains("bytes"));
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(j["total_bytes"], sum);
}

TEST(ImportScan, StopsAtFourHundredFiles) {
  TempDir dir;
  for (int i = 0; i < 500; ++i) write_file(dir.path() / fmt::format("n{:03}.md", i), "note");
  for (int i = 0; i < 20; ++i) write_file(dir.path() / fmt::format("big{:02}.md", i), std::string(1'000'001, 'b'));
  auto r = import_engine::import_scan_path(dir.path().string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->files.size(), 400u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->total_bytes, 400u * 4);
  for (const auto& s : r->skipped) EXPECT_EQ(s.reason, "too large (1000001 bytes)");
}

TEST(ImportScan, StopsOnceTheTotalReachesTheCap) {
  TempDir dir;
  // Twenty files of 999,999 bytes stay below 20,000,000, so a twenty-first is still read; once
  // the total has reached the cap the next text file ends the walk.
  for (int i = 0; i < 21; ++i) write_file(dir.path() / fmt::format("f{:02}.txt", i), std::string(999'999, 'x'));
  auto r = import_engine::import_scan_path(dir.path().string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files.size(), 21u) << "20 files stay below the cap, so the 21st is read";
  EXPECT_FALSE(r->truncated);

  write_file(dir.path() / "f21.txt", std::string(999'999, 'x'));
  r = import_engine::import_scan_path(dir.path().string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files.size(), 21u);
  EXPECT_TRUE(r->truncated);
  EXPECT_GE(r->total_bytes, 20'000'000u);
}

TEST(ImportScan, SymlinkedFoldersAreNotEntered) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  write_file(root / "a.md", "a");
  write_file(root / "sub" / "b.md", "b");
  write_file(dir.path() / "outside" / "c.md", "c");
  fs::create_directory_symlink(root, root / "sub" / "loop");       // back up: a cycle
  fs::create_directory_symlink(dir.path() / "outside", root / "out");  // elsewhere
  fs::create_symlink(root / "missing.md", root / "dangling.md");
  auto r = import_engine::import_scan_path(root.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(paths_of(*r), (std::vector<std::string>{(root / "a.md").string(), (root / "sub/b.md").string()}));
  EXPECT_TRUE(r->skipped.empty());
  EXPECT_FALSE(r->truncated);

  // The root itself may be a link: it is what the user chose.
  fs::create_directory_symlink(root, dir.path() / "via-link");
  r = import_engine::import_scan_path((dir.path() / "via-link").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files.size(), 2u);
}

TEST(ImportScan, SingleFilesMissingPathsAndUnreadableFolders) {
  TempDir dir;
  write_file(dir.path() / "one.md", "just me");
  write_file(dir.path() / "one.json", "{}");
  write_file(dir.path() / "big.txt", std::string(1'000'001, 'x'));
  fs::create_directories(dir.path() / "empty");

  auto one = import_engine::import_scan_path((dir.path() / "one.md").string());
  ASSERT_TRUE(one);
  ASSERT_EQ(one->files.size(), 1u);
  EXPECT_EQ(one->files[0].path, (dir.path() / "one.md").string());
  EXPECT_EQ(one->total_bytes, 7u);
  EXPECT_EQ(import_engine::import_scan_path((dir.path() / "one.json").string()).error(),
            "not a text/markdown file");
  auto big = import_engine::import_scan_path((dir.path() / "big.txt").string());
  ASSERT_TRUE(big);
  ASSERT_EQ(big->skipped.size(), 1u);
  EXPECT_EQ(big->skipped[0].reason, "too large (1000001 bytes)");

  const std::string missing = (dir.path() / "nope").string();
  EXPECT_EQ(import_engine::import_scan_path(missing).error(), "path does not exist: " + missing);

  auto empty = import_engine::import_scan_path((dir.path() / "empty").string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty() && empty->skipped.empty());
  EXPECT_FALSE(empty->truncated);

  // A FIFO is neither a file nor a folder: its name is passed over and nothing waits on it.
  ASSERT_EQ(::mkfifo((dir.path() / "empty" / "pipe.md").c_str(), 0600), 0);
  auto fifo = import_engine::import_scan_path((dir.path() / "empty").string());
  ASSERT_TRUE(fifo);
  EXPECT_TRUE(fifo->files.empty() && fifo->skipped.empty());

  if (::geteuid() != 0) {  // root reads any folder
    write_file(dir.path() / "locked" / "x.md", "x");
    fs::permissions(dir.path() / "locked", fs::perms::none);
    auto locked = import_engine::import_scan_path(dir.path().string());
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    ASSERT_TRUE(locked);
    ASSERT_EQ(locked->skipped.size(), 2u);
    bool seen = false;
    for (const auto& s : locked->skipped)
      if (s.path == (dir.path() / "locked").string()) seen = s.reason == "read_dir: Permission denied";
    EXPECT_TRUE(seen);
  }
}

// --- git history ---------------------------------------------------------------------------

TEST(ImportGitLog, ReadsTheHistoryNewestFirst) {
  TempDir dir;
  test_support::GitRepo repo(dir.path() / "repo");
  const std::string first = repo.commit("first | with a bar");
  const std::string second = repo.commit("second\twith a tab");
  const std::string third = repo.commit("세 번째");

  auto all = import_engine::import_git_log(repo.dir().string(), std::nullopt);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].hash, third);
  EXPECT_EQ((*all)[0].subject, "세 번째");
  EXPECT_EQ((*all)[0].author, "Tester");
  EXPECT_TRUE((*all)[0].occurred_at.starts_with("2024-03-01T10:") &&
              (*all)[0].occurred_at.ends_with(":00+02:00")) << (*all)[0].occurred_at;
  EXPECT_EQ((*all)[2].hash, first);
  EXPECT_EQ((*all)[2].subject, "first | with a bar");
  EXPECT_EQ((*all)[1].hash, second);
  EXPECT_EQ((*all)[1].subject, "second\twith a tab");

  auto two = import_engine::import_git_log(repo.dir().string(), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(json((*two)[1]), (json{{"author", "Tester"}, {"hash", second}, {"occurred_at", (*all)[1].occurred_at},
                                   {"subject", (*all)[1].subject}}));
  auto none = import_engine::import_git_log(repo.dir().string(), 0);
  ASSERT_TRUE(none);
}

TEST(ImportGitLog, Failures) {
  TempDir dir;
  fs::create_directories(dir.path() / "plain");
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().string());
  auto not_repo = import_engine::import_git_log((dir.path() / "plain").string(), std::nullopt);
  ASSERT_FALSE(not_repo);
  EXPECT_TRUE(not_repo.error().starts_with("git log failed: fatal: not a git repository")) << not_repo.error();

  {
    ScopedEnv path("PATH", (dir.path() / "plain").string());
    auto missing = import_engine::import_git_log(dir.path().string(), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "git: No such file or directory");
  }

  // A git that never answers is ended at the time-out, with its whole group.
  write_file(dir.path() / "bin" / "git", "#!/bin/sh\nsleep 30 &\nwait\n");
  fs::permissions(dir.path() / "bin" / "git", fs::perms::owner_all);
  ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  const auto start = std::chrono::steady_clock::now();
  auto hung = import_engine::import_git_log(dir.path().string(), std::nullopt, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "git log failed: timed out after 300 ms");
}

// --- GitHub --------------------------------------------------------------------------------

json issue(int number, const std::string& title) {
  return {{"number", number}, {"title", title}, {"html_url", fmt::format("https://github.test/o/r/issues/{}", number)},
          {"updated_at", "2026-01-02T03:04:05Z"}, {"state", "open"}, {"user", {{"login", "octo"}}},
          {"body", "text"}};
}

class ImportGithub : public ::testing::Test {
 protected:
  test_support::TempHome home;
  StandInServer github;
  ScopedEnv api{connector::kGithubApiUrlEnv, github.url()};
  ScopedEnv token{"GITHUB_TOKEN", "ghp_test"};
};

TEST_F(ImportGithub, MapsIssuesAndPullRequests) {
  json pr = issue(7, "A pull request");
  pr["pull_request"] = {{"url", "x"}};
  json bare = {{"number", 9}};
  json long_body = issue(10, "long");
  long_body["body"] = std::string(2999, 'x') + "가";
  json huge_number = issue(11, "huge");
  huge_number["number"] = 18446744073709551615ull;
  github.set_routes(json::array({{{"prefix", "/repos/"}, {"json", json::array({issue(3, "Bug"), pr, bare, long_body, huge_number})}}}));

  auto items = import_engine::import_github(" octo ", " hello world ", 500);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ(json((*items)[0]), (json{{"author", "octo"}, {"body", "text"}, {"externalId", "3"}, {"kind", "issue"},
                                     {"number", 3}, {"state", "open"}, {"title", "Bug"},
                                     {"updatedAt", "2026-01-02T03:04:05Z"},
                                     {"url", "https://github.test/o/r/issues/3"}}));
  EXPECT_EQ((*items)[1].kind, "pr");
  EXPECT_EQ(json((*items)[2]), (json{{"author", ""}, {"body", ""}, {"externalId", "9"}, {"kind", "issue"},
                                     {"number", 9}, {"state", ""}, {"title", ""}, {"updatedAt", ""}, {"url", ""}}));
  EXPECT_EQ((*items)[3].body, std::string(2000, 'x'));
  EXPECT_EQ((*items)[4].number, 0);
  EXPECT_EQ((*items)[4].external_id, "0");

  const auto req = github.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/repos/octo/hello%20world/issues?state=open&per_page=100");
  EXPECT_EQ(req.header("Authorization"), "Bearer ghp_test");
  EXPECT_EQ(req.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(req.header("User-Agent"), "VeskelAI-import");
  EXPECT_EQ(req.header("X-GitHub-Api-Version"), "2022-11-28");
}

TEST_F(ImportGithub, PageSizeAndOwnerEncoding) {
  github.set_routes(json::array({{{"prefix", "/repos/"}, {"json", json::array({issue(1, "a"), issue(2, "b")})}}}));
  struct Case {
    std::optional<std::uint64_t> limit;
    const char* per_page;
    std::size_t items;
  } cases[] = {{std::nullopt, "50", 2}, {0, "0", 0}, {1, "1", 1}, {100, "100", 2}, {101, "100", 2}};
  for (const auto& c : cases) {
    github.clear_requests();
    auto items = import_engine::import_github("o", "r", c.limit);
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), c.items);
    EXPECT_EQ(github.requests().at(0).query().at("per_page"), c.per_page);
  }
  github.clear_requests();
  ASSERT_TRUE(import_engine::import_github("o/../../user", "r?x=1#f", std::nullopt));
  EXPECT_EQ(github.requests().at(0).target, "/repos/o%2F..%2F..%2Fuser/r%3Fx%3D1%23f/issues?state=open&per_page=50");

  github.set_routes(json::array({{{"prefix", "/repos/"}, {"json", {{"message", "an object"}}}}}));
  auto object = import_engine::import_github("o", "r", std::nullopt);
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->empty());
}

TEST_F(ImportGithub, Errors) {
  EXPECT_EQ(import_engine::import_github(" ", "r", std::nullopt).error(),
            "owner/repo required (e.g. octocat / hello-world)");
  EXPECT_EQ(import_engine::import_github("o", "\t", std::nullopt).error(),
            "owner/repo required (e.g. octocat / hello-world)");

  github.set_routes(json::array({
      {{"prefix", "/repos/"}, {"times", 1}, {"status", 404}, {"body", "가" + std::string(300, 'n')}},
      {{"prefix", "/repos/"}, {"times", 1}, {"status", 500}},
      {{"prefix", "/repos/"}, {"times", 1}, {"body", "<html>not json</html>"}},
  }));
  EXPECT_EQ(import_engine::import_github("o", "r", std::nullopt).error(),
            "github API 404: 가" + std::string(199, 'n'));
  EXPECT_EQ(import_engine::import_github("o", "r", std::nullopt).error(), "github API 500: ");
  EXPECT_TRUE(import_engine::import_github("o", "r", std::nullopt).error().starts_with("github json: "));

  {
    ScopedEnv dead(connector::kGithubApiUrlEnv, "http://127.0.0.1:1");
    EXPECT_TRUE(import_engine::import_github("o", "r", std::nullopt).error().starts_with("github request failed: "));
  }

  TempDir empty_bin;
  ScopedEnv no_token("GITHUB_TOKEN", std::nullopt);
  ScopedEnv no_gh("PATH", empty_bin.path().string());
  github.clear_requests();
  EXPECT_EQ(import_engine::import_github("o", "r", std::nullopt).error(),
            "GitHub token not set — add a read-only GITHUB_TOKEN to ~/.secrets/api-keys.env");
  EXPECT_TRUE(github.requests().empty());
}

// --- applying proposals --------------------------------------------------------------------

import_engine::ApplyProposal proposal(const std::string& id) {
  import_engine::ApplyProposal p;
  p.proposal_id = id;
  p.title = "Title " + id;
  p.proposed_node_type = "issue";
  p.provenance = "inferred";
  p.created_at = "2026-01-01T00:00:00Z";
  return p;
}

TEST(ImportApply, HashesAndNodes) {
  EXPECT_EQ(import_engine::import_hash("abc"), "b885c8b");
  EXPECT_EQ(import_engine::import_hash(""), "1505");
  EXPECT_EQ(import_engine::import_hash(std::string(40, '\xff')).size(), 16u) << "wraps at 64 bits";

  auto p = proposal("abc");
  p.body = "Body";
  p.source_item_ids = {"gh-1", "gh-2"};
  p.proposed_domain = "product";
  EXPECT_EQ(import_engine::import_node("acme", p),
            (json{{"body", "Body"}, {"created_at", "2026-01-01T00:00:00Z"}, {"domain", "product"},
                  {"evidence", {{"detail", "gh-1, gh-2"}, {"occurred_at", "2026-01-01T00:00:00Z"}, {"source", "connector"}}},
                  {"node_id", "acme/import/b885c8b"}, {"node_type", "issue"}, {"provenance", "inferred"},
                  {"schema_version", 1}, {"startup_id", "acme"}, {"title", "Title abc"}}));
  p.body.clear();
  p.proposed_domain = "";
  const json bare = import_engine::import_node("acme", p);
  EXPECT_FALSE(bare.contains("body"));
  EXPECT_FALSE(bare.contains("domain"));
}

TEST(ImportApply, WritesOnceAndStopsAtTheFirstRefusal) {
  test_support::TempHome home;
  capture::GraphStore store;
  EXPECT_EQ(import_engine::import_apply_proposals(store, " ", {}).error(), "startup_id required (scope guard)");
  EXPECT_EQ(import_engine::import_apply_proposals(store, "acme", {}).value(), 0u);

  EXPECT_EQ(import_engine::import_apply_proposals(store, "acme", {proposal("a"), proposal("a")}).value(), 2u);
  EXPECT_EQ(import_engine::import_apply_proposals(store, "acme", {proposal("a")}).value(), 1u);
  EXPECT_EQ(store.read_all()->size(), 1u);

  auto bad = proposal("c");
  bad.provenance = "rumour";
  auto r = import_engine::import_apply_proposals(store, "acme", {proposal("b"), bad, proposal("d")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad provenance: rumour");
  std::set<std::string> ids;
  for (const auto& n : *store.read_all()) ids.insert(n["node_id"]);
  EXPECT_EQ(ids, (std::set<std::string>{"acme/import/" + import_engine::import_hash("a"),
                                         "acme/import/" + import_engine::import_hash("b")}));
}

TEST(ImportApply, ReadsProposalsStrictly) {
  const json full = {{"proposalId", "p"}, {"title", "t"}, {"proposedNodeType", "issue"}, {"provenance", "inferred"},
                     {"createdAt", "2026-01-01T00:00:00Z"}, {"extra", 1}, {"proposedDomain", nullptr}};
  auto p = import_engine::ApplyProposal::from_arg(full);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->body, "");
  EXPECT_TRUE(p->source_item_ids.empty());
  EXPECT_FALSE(p->proposed_domain);

  struct Case {
    json patch;
    const char* error;
  } cases[] = {
      {{{"title", nullptr}}, "invalid type: null, expected a string"},
      {{{"sourceItemIds", "x"}}, "invalid type: string \"x\", expected a sequence"},
      {{{"sourceItemIds", {1}}}, "invalid type: integer `1`, expected a string"},
      {{{"proposedDomain", 5}}, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    json v = full;
    v.update(c.patch);
    EXPECT_EQ(import_engine::ApplyProposal::from_arg(v).error(), c.error) << c.patch;
  }
  for (const char* key : {"proposalId", "title", "proposedNodeType", "provenance", "createdAt"}) {
    json v = full;
    v.erase(key);
    EXPECT_EQ(import_engine::ApplyProposal::from_arg(v).error(), fmt::format("missing field `{}`", key));
  }
  EXPECT_EQ(import_engine::ApplyProposal::from_arg("x").error(),
            "invalid type: string \"x\", expected struct ApplyProposal");
}

}  // namespace
}  // namespace import_engine_test
