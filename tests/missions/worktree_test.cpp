// The safe worktree factory: its guards, refusals, registry upsert and graph records, on real
// repositories with a real origin.
#include "missions/worktree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "missions/registry.hpp"
#include "missions/repo.hpp"
#include "missions/verify_script.hpp"
#include "support/mission_repos.hpp"
#include "support/temp_home.hpp"

namespace worktree_test {
namespace {

namespace fs = std::filesystem;
using namespace parallel_mission;
using nlohmann::json;
using test_support::write_file;

TEST(WorktreeGuards, BranchNames) {
  const std::string bad = "branch name must be a safe parallel/* git branch";
  EXPECT_EQ(*validate_parallel_branch_name("  parallel/w1-auth \t"), "parallel/w1-auth");
  EXPECT_TRUE(validate_parallel_branch_name("parallel/" + std::string(171, 'a')));
  for (std::string name : {std::string("parallel/"), std::string("Parallel/x"), std::string("parallel/a..b"),
                           std::string("parallel/a//b"), std::string("parallel/a@{b"), std::string("parallel/a."),
                           std::string("parallel/a/"), std::string("parallel/a.lock"), std::string("parallel/é"),
                           std::string("parallel/a b"), std::string("feature/x"),
                           "parallel/" + std::string(172, 'a')})
    EXPECT_EQ(validate_parallel_branch_name(name).error(), bad) << name;
}

TEST(WorktreeGuards, SiblingFolders) {
  test_support::TempDir tmp;
  const fs::path w = fs::canonical(tmp.path()) / "w";
  fs::create_directories(w / "app");
  fs::create_directories(tmp.path() / "elsewhere");
  const fs::path app = w / "app";
  const std::string prefix = "worktree directory must start with app- so Davedaz Udedizo can identify it";
  const std::pair<std::string, std::string> cases[] = {
      {(w / "app-auth").string(), ""},
      {"  " + (w / "app-auth").string() + " ", ""},
      {"w/app-auth", "worktree path must be absolute"},
      {(w / "x/../app-auth").string(), "worktree path cannot contain parent traversal"},
      {(fs::canonical(tmp.path()) / "elsewhere/app-auth").string(), "worktree path must be a sibling of the repo root"},
      {(w / "auth").string(), prefix},
      {(w / "App-auth").string(), prefix},
      {(w / "missing/app-x").string(), "worktree parent could not be canonicalized: No such file or directory"},
  };
  for (const auto& [path, error] : cases) {
    auto r = validate_sibling_worktree_path(app, path);
    if (error.empty()) {
      ASSERT_TRUE(r) << path << ": " << r.error();
      EXPECT_EQ(*r, std::string(trim_white(path)));
    } else {
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error(), error) << path;
    }
  }
  EXPECT_EQ(validate_sibling_worktree_path("/", "/app-x").error(), "repo root has no parent directory");
  EXPECT_EQ(worktree_setup_command("parallel/a", "/w/app-it's"), R"(git worktree add -b 'parallel/a' '/w/app-it'\''s' HEAD)");
}

class WorktreeCreate : public test_support::MissionRepos {
 protected:
  std::expected<MissionControlWorktreeCreateResult, std::string> create_raw(const std::string& id,
                                                                            const std::string& branch,
                                                                            const fs::path& path) {
    return parallel_mission_worktree_create(allowlist, store, emitter, app_dir.string(), request(id, branch, path));
  }
};

TEST_F(WorktreeCreate, TwoInARowRecordedAndMirrored) {
  auto first = create_raw("ship-it-w1", "parallel/ship-it-w1-auth", base / "app-w1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "created");
  EXPECT_EQ(first->message, "created worker worktree " + (base / "app-w1").string() + " on branch parallel/ship-it-w1-auth");
  ASSERT_TRUE(first->worker);
  const auto& w = *first->worker;
  EXPECT_EQ(w.status, "planned");
  EXPECT_EQ(w.head, app.head());
  EXPECT_EQ(w.captain_note, "Created by Davedaz Udedizo Safe Worktree Factory.");
  EXPECT_EQ(w.result_doc_path, "docs/parallel-work/2026-06-17-results/ship-it-w1-result.md");
  EXPECT_EQ(w.created_at_ms, w.updated_at_ms);
  EXPECT_EQ(first->registry.updated_at_ms, w.updated_at_ms);
  EXPECT_TRUE(fs::exists(base / "app-w1/src/x.ts"));

  // The first creation's state file does not block the second.
  auto second = create_raw("ship-it-w0", "parallel/ship-it-w0-api", base / "app-w0");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, "created") << second->message;
  ASSERT_EQ(second->registry.workers.size(), 2u);
  EXPECT_EQ(second->registry.workers[0].id, "ship-it-w0");
  auto on_disk = read_registry_file(app_dir);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, second->registry);

  const json wire = to_json(*second);
  EXPECT_EQ(wire["setup_command"],
            "git worktree add -b 'parallel/ship-it-w0-api' '" + (base / "app-w0").string() + "' HEAD");
  EXPECT_EQ(wire["worker"]["id"], "ship-it-w0");

  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second["kind"], "worktree_created");
  EXPECT_EQ(events[0].second["id"], "ship-it-w1");
  const auto nodes = graph_nodes();
  ASSERT_EQ(nodes.size(), 4u);
  const auto& action = nodes[1];
  EXPECT_TRUE(action["node_id"].get<std::string>().starts_with("mission-control/action/mission-control-worktree-created-app-"))
      << action["node_id"];
  EXPECT_EQ(action["action_kind"], "mission_control_worktree_created");
  EXPECT_EQ(nodes[0]["title"], "Davedaz Udedizo worker: SHIP-IT-W1");
  auto edges = store.read_edges_all();
  ASSERT_EQ(edges->size(), 2u);
  EXPECT_EQ((*edges)[0]["evidence"]["detail"], "Davedaz Udedizo safe worktree factory created a worker worktree");
}

// A repository with no .gitignore: the worker's result document (uncommitted, so it can name
// the commit it reports) and the program's state leave both worktrees clean.
TEST_F(WorktreeCreate, OwnWorkingFilesNeverMakeAWorktreeDirty) {
  const fs::path exclude = app_dir / ".git/info/exclude";
  fs::create_directories(exclude.parent_path());
  std::ofstream(exclude) << "*.log";  // the user's own line, without its newline
  auto w1 = create("ship-it-w1", "parallel/ship-it-w1-auth", "app-w1");
  auto w2 = create("ship-it-w2", "parallel/ship-it-w2-api", "app-w2");
  const fs::path doc = base / "app-w1/docs/parallel-work/2026-06-17-results/ship-it-w1-result.md";
  fs::create_directories(doc.parent_path());
  std::ofstream(doc) << "# Result\nCommit: " << w1.head() << "\n";
  fs::create_directories(base / "app-w1/.veskel/mission-control");
  std::ofstream(base / "app-w1/.veskel/mission-control/registry.json") << "{}\n";
  EXPECT_EQ(w1.git({"status", "--porcelain", "--untracked-files=all"}), "");
  EXPECT_EQ(app.git({"status", "--porcelain", "--untracked-files=all"}), "");
  // A file the worker really made still shows.
  std::ofstream(base / "app-w2/docs.md") << "x\n";
  EXPECT_EQ(w2.git({"status", "--porcelain"}), "?? docs.md\n");
  // Each pattern once, after two creations, and the user's own lines kept.
  std::string text;
  {
    std::ifstream in(exclude);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const std::string line : {"/.veskel/\n", "/docs/parallel-work/2026-06-17-results/ship-it-w1-result.md\n",
                                 "/docs/parallel-work/2026-06-17-results/ship-it-w2-result.md\n"}) {
    const auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << line;
  }
  EXPECT_TRUE(text.starts_with("*.log\n/.veskel/\n")) << text;
}

TEST(LocalExcludes, PatternsMatchOnlyTheirPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"docs/a.md", "/docs/a.md"},
      {"docs/a*.md", "/docs/a\\*.md"},
      {"r/[x]?.md", "/r/\\[x]\\?.md"},
      {"back\\slash", "/back\\\\slash"},
      {"trail ", "/trail\\ "},
  };
  for (const auto& [path, pattern] : cases) EXPECT_EQ(exclude_pattern_for(path), pattern) << path;
}

TEST_F(WorktreeCreate, RefusalsLeaveEverythingAsItWas) {
  ASSERT_EQ(create_raw("w1", "parallel/w1", base / "app-w1")->status, "created");
  emitter.clear();
  const auto registry_before = read_registry_file(app_dir);

  // The branch is tested first, even when the folder exists as well.
  auto branch = create_raw("w1", "parallel/w1", base / "app-w1");
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->status, "already_exists");
  EXPECT_EQ(branch->message, "branch parallel/w1 already exists; Davedaz Udedizo did not run git worktree add");
  EXPECT_EQ(branch->worker, std::nullopt);
  EXPECT_EQ(branch->registry.workers, registry_before->workers);

  fs::create_directories(base / "app-taken");
  auto path = create_raw("w2", "parallel/w2", base / "app-taken");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->status, "already_exists");
  EXPECT_EQ(path->message, "worktree path " + (base / "app-taken").string() +
                               " already exists; choose another packet or remove it manually");

  write_file(app_dir / "notes.txt", "untracked");
  auto dirty = create_raw("w2", "parallel/w2", base / "app-w2");
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->status, "blocked");
  EXPECT_EQ(dirty->message, "captain worktree is dirty; commit or stash before creating worker worktrees: ?? notes.txt");
  fs::remove(app_dir / "notes.txt");

  app.commit("local only", "local.txt");
  auto ahead = create_raw("w2", "parallel/w2", base / "app-w2");
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->status, "blocked");
  EXPECT_EQ(ahead->message, "main is diverged from origin/main (ahead 1, behind 0); sync main before dispatch");

  EXPECT_EQ(create_raw("w2", "parallel/w2", base / "app-w2")->status, "blocked");
  EXPECT_FALSE(fs::exists(base / "app-w2"));
  EXPECT_FALSE(app.try_git({"rev-parse", "--verify", "refs/heads/parallel/w2"}));
  EXPECT_EQ(read_registry_file(app_dir)->workers, registry_before->workers);
  EXPECT_TRUE(emitter.events().empty());

  for (const auto& [doc, error] : std::vector<std::pair<std::string, std::string>>{
           {"../out.md", "Davedaz Udedizo registry path cannot contain traversal or root components"},
           {"/tmp/out.md", "Davedaz Udedizo registry path must be relative to the repo root"}}) {
    auto req = request("w3", "parallel/w3", base / "app-w3");
    req.result_doc_path = doc;
    auto r = parallel_mission_worktree_create(allowlist, store, emitter, app_dir.string(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
}

TEST_F(WorktreeCreate, WithoutOriginNeverDivergedAndAQuotedPath) {
  test_support::GitRepo solo(base / "solo");
  solo.commit("one");
  auto r = parallel_mission_worktree_create(allowlist, store, emitter, solo.dir().string(),
                                            request("w1", "parallel/w1", base / "solo-it's"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "created") << r->message;
  EXPECT_TRUE(fs::exists(base / "solo-it's/.git"));
  EXPECT_TRUE(r->setup_command.ends_with("'" + base.string() + "/solo-it'\\''s' HEAD")) << r->setup_command;
}

TEST(WorktreeUpsert, UpdatesInPlaceOrInsertsInOrder) {
  MissionControlRegistryFile reg;
  for (std::string id : {"a", "c"}) {
    MissionControlRegistryWorker w;
    w.id = id;
    w.status = "ready";
    w.result_doc_received = true;
    w.captain_note = "keep";
    w.verification_summary = "kept";
    w.created_at_ms = 5;
    reg.workers.push_back(w);
  }
  auto updated = upsert_created_worktree_worker(reg, "c", "parallel/c", "/w/app-c", std::nullopt, "r.md", 99);
  EXPECT_EQ(updated.status, "planned");
  EXPECT_FALSE(updated.result_doc_received);
  EXPECT_EQ(updated.captain_note, "keep");
  EXPECT_EQ(updated.verification_summary, "kept");
  EXPECT_EQ(updated.created_at_ms, 5);
  EXPECT_EQ(updated.updated_at_ms, 99);
  EXPECT_EQ(reg.workers[1], updated);
  auto inserted = upsert_created_worktree_worker(reg, "b", "parallel/b", "/w/app-b", "h", " r.md", 100);
  EXPECT_EQ(inserted.captain_note, "Created by Davedaz Udedizo Safe Worktree Factory.");
  EXPECT_EQ(inserted.result_doc_path, " r.md");
  ASSERT_EQ(reg.workers.size(), 3u);
  EXPECT_EQ(reg.workers[1].id, "b");
  EXPECT_EQ(reg.workers[2].id, "c");
}


TEST(VerifyScript, PicksTheTestCommandAndNeverReplacesAScript) {
  // Detected checks as {command, runs tests}, in detection order.
  using Detected = std::vector<std::pair<std::string, bool>>;
  const std::pair<Detected, std::optional<std::string>> picks[] = {
      {{{"npm run lint", false}, {"npm test", true}}, "npm test"},
      {{{"make check", false}, {"make test", true}}, "make test"},
      {{{"go test ./...", true}, {"python3 -m pytest", true}}, "go test ./..."},
      {{{"pnpm test:unit", true}}, "pnpm test:unit"},
      {{{"make check", false}}, "make check"},
      {{{"npm run lint", false}, {"python3 -m unittest", false}}, "npm run lint"},
      {{}, std::nullopt},
  };
  for (const auto& [detected, command] : picks) {
    RepositoryChecks checks;
    for (const auto& [text, tests] : detected) checks.checks.push_back({text, text, {text}, {}, "x", tests});
    const auto proposal = propose_verify_script(checks);
    EXPECT_EQ(proposal ? std::optional<std::string>(proposal->check_command) : std::nullopt, command);
  }

  test_support::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  auto none = create_verify_script(root, std::nullopt);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->status, "no-test-command");
  EXPECT_FALSE(fs::exists(root / "scripts"));

  auto made = create_verify_script(root, "echo verified-by-test");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->status, "created");
  EXPECT_EQ(made->path, (root / "scripts/verify-local.sh").string());
  EXPECT_EQ((fs::status(root / "scripts/verify-local.sh").permissions() & fs::perms::owner_exec), fs::perms::owner_exec);
  // It runs from any folder and stops at the first failure.
  const std::string run = "cd / && " + made->path + " > " + (root / "out.txt").string();
  EXPECT_EQ(std::system(run.c_str()), 0);
  std::ifstream out(root / "out.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "verified-by-test\n");

  auto again = create_verify_script(root, "echo other");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "exists");
  std::ifstream kept(root / "scripts/verify-local.sh");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(kept), {}).find("echo verified-by-test"), std::string::npos);

  // A dangling link in its place is not followed.
  test_support::TempDir other;
  const fs::path r2 = fs::canonical(other.path());
  fs::create_directories(r2 / "scripts");
  fs::create_symlink(r2 / "outside.sh", r2 / "scripts/verify-local.sh");
  auto linked = create_verify_script(r2, "echo x");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->status, "exists");
  EXPECT_FALSE(fs::exists(r2 / "outside.sh"));
}

}  // namespace
}  // namespace worktree_test
