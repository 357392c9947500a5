// The guarded physical merge on real repositories: a bare origin, the captain clone and worker
// worktrees made by the factory, decisions written to the state file directly.
#include "missions/physical_merge.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "missions/record_create.hpp"
#include "missions/registry.hpp"
#include "support/locked_file.hpp"
#include "support/mission_repos.hpp"

namespace physical_merge_test {
namespace {

namespace fs = std::filesystem;
namespace pm = parallel_mission;
using nlohmann::json;

class PhysicalMerge : public test_support::MissionRepos {
 protected:
  void update(const std::string& id, const pm::MissionControlRegistryWorkerUpdate& u) {
    auto r = pm::parallel_mission_registry_update_worker(allowlist, store, emitter, app_dir.string(), id, u);
    ASSERT_TRUE(r) << r.error();
  }
  // A worker made by the factory, one commit on its branch, reported and marked ready.
  test_support::GitRepo ready(const std::string& id, const std::string& file = "") {
    auto w = create(id, "parallel/" + id, "app-" + id);
    w.commit("work of " + id, file.empty() ? "src/" + id + ".ts" : file);
    update(id, {.status = "reported"});
    update(id, {.status = "ready", .result_doc_received = true});
    return w;
  }
  pm::MissionControlPhysicalMergeResult merge(const std::string& id, std::optional<std::string> decision = {}) {
    emitter.clear();
    auto r = pm::parallel_mission_physical_merge(allowlist, store, emitter, app_dir.string(),
                                                 {id, "parallel/" + id, decision});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : pm::MissionControlPhysicalMergeResult{};
  }
  std::string registry_bytes() {
    std::ifstream in(app_dir / ".veskel/mission-control/registry.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool merge_in_progress() {
    struct stat st {};
    return ::stat((app_dir / ".git/MERGE_HEAD").c_str(), &st) == 0;
  }
};

bool full_hash(const json& v) {
  if (!v.is_string() || v.get<std::string>().size() != 40) return false;
  return v.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(PhysicalMerge, MergesAReadyWorkerWithAMergeCommitAndRecordsIt) {
  // A file whose name looks like a token shows up in git's diffstat.
  ready("w1", "ghp_abcdefghijklmnopqrst.txt");
  approve();
  const std::string before = app.head();
  const std::string registry = registry_bytes();
  const auto r = merge("w1");
  ASSERT_EQ(r.status, "merged") << r.message;
  EXPECT_EQ(r.message, "Merged parallel/w1; run scripts/verify-local.sh before cleanup.");
  EXPECT_EQ(r.command, "git merge --no-ff parallel/w1");
  const std::string after = app.head();
  EXPECT_EQ(r.merge_commit, after);
  EXPECT_EQ(app.git({"rev-list", "--parents", "-n", "1", "HEAD"}).size(), 3 * 41u);  // two parents
  EXPECT_NE(app.git({"log", "-1", "--format=%s"}).find("Davedaz Udedizo merge w1: parallel/w1"), std::string::npos);

  ASSERT_TRUE(r.receipt);
  const auto& receipt = *r.receipt;
  EXPECT_EQ(receipt.status, "merged");
  EXPECT_EQ(receipt.decision_id, "merge-approved-1");
  EXPECT_EQ(receipt.merge_commit, after);
  EXPECT_EQ(receipt.verification_summary,
            "git merge exited 0; HEAD moved from " + before.substr(0, 12) + " to " + after.substr(0, 12) +
                "; no push was executed.");
  EXPECT_TRUE(full_hash(receipt.payload["before_head"]));
  EXPECT_TRUE(full_hash(receipt.payload["merge_commit"]));
  EXPECT_EQ(receipt.payload["before_head"], before);
  EXPECT_FALSE(receipt.payload.contains("aborted_after_failure"));
  EXPECT_EQ(receipt.payload["no_auto_push"], true);
  ASSERT_EQ(r.receipts.receipts.size(), 1u);
  EXPECT_EQ(r.receipts.receipts[0], receipt);
  auto stored = pm::read_merge_receipts_file(app_dir);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->receipts, r.receipts.receipts);

  EXPECT_NE(r.stdout_tail.find("[REDACTED]"), std::string::npos) << r.stdout_tail;
  EXPECT_EQ(r.stdout_tail.find("ghp_abcdefghijklmnopqrst"), std::string::npos);
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["kind"], "physical_merge");
  EXPECT_EQ(events[0].second["id"], receipt.id);
  EXPECT_EQ(registry_bytes(), registry);  // the worker keeps its status
  // Unpushed, main is ahead of origin/main; pushed, the merged branch is refused as contained.
  EXPECT_EQ(merge("w1").message,
            "main is diverged from origin/main (ahead 2, behind 0); sync main before physical merge");
  app.git({"push", "-q", "origin", "main"});
  const auto again = merge("w1");
  EXPECT_EQ(again.status, "blocked");
  EXPECT_EQ(again.message, "branch parallel/w1 is already contained in HEAD");
  EXPECT_TRUE(emitter.events().empty());
}

TEST_F(PhysicalMerge, AMirrorThatFailsAfterTheMergeNamesTheStoredReceiptAndTheCommit) {
  ready("w1");
  approve();
  // Another live writer holds the mission graph file's lock past the store's wait.
  const fs::path lock = locked_file::lock_path_for(store.node_file_for("mission-control"));
  fs::create_directories(lock.parent_path());
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(lock) << locked_file::lock_content(::getpid(), wall, "x");
  emitter.clear();
  auto r = pm::parallel_mission_physical_merge(allowlist, store, emitter, app_dir.string(), {"w1", "parallel/w1", {}});
  fs::remove(lock);
  ASSERT_FALSE(r);
  auto stored = pm::read_merge_receipts_file(app_dir);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->receipts.size(), 1u);
  const auto& receipt = stored->receipts[0];
  EXPECT_EQ(receipt.status, "merged");
  EXPECT_TRUE(r.error().starts_with("Davedaz Udedizo merge receipts record " + receipt.id +
                                    " was stored, but its graph mirror failed: "))
      << r.error();
  EXPECT_NE(r.error().find("the merge commit " + app.head() + " is in place"), std::string::npos) << r.error();
  EXPECT_TRUE(emitter.events().empty());
}

TEST_F(PhysicalMerge, ConflictInTwelveFilesIsAbortedAndListed) {
  auto w = create("w2", "parallel/w2", "app-w2");
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) files.push_back(fmt::format("src/c{:02}.ts", i));
  for (const auto& f : files) test_support::write_file(w.dir() / f, "worker\n");
  w.git({"add", "."});
  w.git({"commit", "-q", "-m", "worker side"});
  for (const auto& f : files) test_support::write_file(app_dir / f, "captain\n");
  app.git({"add", "src"});
  app.git({"commit", "-q", "-m", "captain side"});
  app.git({"push", "-q", "origin", "main"});
  update("w2", {.status = "reported"});
  update("w2", {.status = "ready", .result_doc_received = true});
  approve();
  const std::string head = app.head();

  const auto r = merge("w2");
  ASSERT_EQ(r.status, "conflict") << r.message;
  EXPECT_EQ(r.merge_commit, std::nullopt);
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += (i ? ", " : "") + files[i];
  EXPECT_EQ(r.message, "Davedaz Udedizo physical merge hit conflicts for w2: " + ten);
  ASSERT_TRUE(r.receipt);
  EXPECT_EQ(r.receipt->summary, r.message);
  EXPECT_EQ(r.receipt->merge_commit, std::nullopt);
  EXPECT_EQ(r.receipt->verification_summary,
            "git merge did not complete; Davedaz Udedizo attempted git merge --abort.");
  EXPECT_EQ(r.receipt->payload["conflict_files"], json(files));
  EXPECT_EQ(r.receipt->payload["aborted_after_failure"], true);
  EXPECT_FALSE(merge_in_progress());
  EXPECT_EQ(app.head(), head);
  EXPECT_EQ(app.git({"status", "--short", "--untracked-files=no"}), "");
  EXPECT_EQ(emitter.events().size(), 1u);
}

TEST_F(PhysicalMerge, AFailedAbortIsReportedAndNotClaimed) {
  auto w = create("w3", "parallel/w3", "app-w3");
  test_support::write_file(w.dir() / "README.md", "worker\n");
  w.git({"commit", "-q", "-am", "worker"});
  test_support::write_file(app_dir / "README.md", "captain\n");
  app.git({"commit", "-q", "-am", "captain"});
  app.git({"push", "-q", "origin", "main"});
  update("w3", {.status = "reported"});
  update("w3", {.status = "ready", .result_doc_received = true});
  approve();
  // A git first on PATH that refuses the abort and passes everything else on.
  const fs::path bin = base / "bin";
  fs::create_directories(bin);
  test_support::write_file(bin / "git",
                           "#!/bin/sh\n"
                           "if [ \"$1\" = merge ] && [ \"$2\" = --abort ]; then echo 'abort refused here' >&2; exit 1; fi\n"
                           "exec /usr/bin/git \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  test_support::ScopedEnv with_wrapper("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

  const auto r = merge("w3");
  ASSERT_EQ(r.status, "conflict") << r.message;
  EXPECT_EQ(r.message,
            "Davedaz Udedizo physical merge hit conflicts for w3: README.md git merge --abort failed: abort refused here");
  ASSERT_TRUE(r.receipt);
  EXPECT_EQ(r.receipt->verification_summary,
            "git merge did not complete; Davedaz Udedizo attempted git merge --abort. git merge --abort failed: abort "
            "refused here");
  EXPECT_EQ(r.receipt->payload["aborted_after_failure"], false);
  EXPECT_TRUE(merge_in_progress());
}

TEST_F(PhysicalMerge, RefusalsInTheirOrderWriteNothing) {
  ready("w4");
  auto blocked = [&](const std::string& id, const std::string& message, std::optional<std::string> decision = {}) {
    const auto r = merge(id, decision);
    EXPECT_EQ(r.status, "blocked");
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(r.receipt, std::nullopt);
    EXPECT_EQ(r.stdout_tail, "");
    EXPECT_TRUE(r.receipts.receipts.empty());
    EXPECT_TRUE(emitter.events().empty());
  };
  test_support::write_file(app_dir / "notes.txt", "x");
  blocked("w4",
          "captain worktree is dirty outside Davedaz Udedizo state; commit or stash before physical merge: ?? notes.txt");
  fs::remove(app_dir / "notes.txt");

  blocked("w4",
          "physical merge requires a recorded approved_for_manual_merge decision with ready-for-human-merge Final Gate");
  // Only the newest decision counts, whatever an older one approved.
  decide({{"merge-approved-1", "approved_for_manual_merge", "ready-for-human-merge", 1000},
          {"merge-blocked-2", "blocked", "blocked", 2000}});
  blocked("w4", "latest merge decision merge-blocked-2 is blocked; record an approved decision before physical merge");
  decide({{"merge-approved-3", "approved_for_manual_merge", "needs-review", 3000}});
  blocked("w4",
          "latest merge decision merge-approved-3 is approved_for_manual_merge with Final Gate needs-review; record an "
          "approved decision before physical merge");
  decide({{"merge-approved-1", "approved_for_manual_merge", "ready-for-human-merge", 1000},
          {"merge-approved-2", "approved_for_manual_merge", "ready-for-human-merge", 2000}});
  blocked("w4",
          "latest merge decision merge-approved-2 is approved_for_manual_merge, not the requested merge-approved-1; "
          "record an approved decision before physical merge",
          "merge-approved-1");

  app.git({"checkout", "-q", "-b", "side"});
  blocked("w4", "physical merge needs main checked out in the captain checkout; found side");
  app.git({"checkout", "-q", "--detach"});
  blocked("w4", "physical merge needs main checked out in the captain checkout; found detached");
  app.git({"checkout", "-q", "main"});

  auto w5 = create("w5", "parallel/w5", "app-w5");
  blocked("w5", "branch parallel/w5 is already contained in HEAD");
  w5.commit("w5 work", "src/w5.ts");
  blocked("w5", "worker w5 status is planned; mark it ready after review before merge");
  update("w5", {.status = "reported"});
  update("w5", {.status = "ready"});
  blocked("w5", "worker w5 has no recorded result doc; merge remains blocked");
  update("w5", {.result_doc_received = true});
  test_support::write_file(w5.dir() / "left.txt", "x");
  blocked("w5", "worker worktree has local changes; commit or resolve before merge: ?? left.txt");

  blocked("w9", "branch parallel/w9 does not exist locally");
  app.git({"branch", "parallel/ghost", "parallel/w4"});
  const auto r = merge("ghost");
  EXPECT_EQ(r.message, "worker ghost is not in the Davedaz Udedizo registry");

  auto bad = pm::parallel_mission_physical_merge(allowlist, store, emitter, app_dir.string(),
                                                 {"w4", "main", std::nullopt});
  EXPECT_EQ(bad.error(), "branch name must be a safe parallel/* git branch");
  bad = pm::parallel_mission_physical_merge(allowlist, store, emitter, app_dir.string(),
                                            {"w4", "parallel/w4", "../x"});
  EXPECT_EQ(bad.error(), "Davedaz Udedizo review snapshot merge decision id must be a safe single path segment");
  EXPECT_FALSE(fs::exists(app_dir / ".veskel/mission-control/merge-receipts.json"));

  // With everything in order the same worker merges.
  EXPECT_EQ(merge("w4", "merge-approved-2").status, "merged");
}

TEST_F(PhysicalMerge, TheCompletionRunNamesTheMergeCommitsBodyAndAnUnknownOneIsRefused) {
  ready("w1");
  pm::MissionControlCompletionRunDraft draft;
  draft.title = "Ship the calculator";
  draft.outcome = "sums add up";
  auto created = pm::parallel_mission_completion_run_create(allowlist, store, emitter, app_dir.string(), draft);
  ASSERT_TRUE(created) << created.error();
  const std::string run_id = created->record.id;
  auto merge_for = [&](std::optional<std::string> run) {
    emitter.clear();
    auto r = pm::parallel_mission_physical_merge(allowlist, store, emitter, app_dir.string(),
                                                 {"w1", "parallel/w1", std::nullopt, std::move(run)});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : pm::MissionControlPhysicalMergeResult{};
  };
  const std::string before = app.head();

  // The decision is checked first; then a run the file does not hold refuses, writing nothing.
  EXPECT_EQ(merge_for("run-0-missing").message,
            "physical merge requires a recorded approved_for_manual_merge decision with ready-for-human-merge Final Gate");
  approve();
  const auto unknown = merge_for("run-0-missing");
  EXPECT_EQ(unknown.status, "blocked");
  EXPECT_EQ(unknown.message, "completion run run-0-missing is not recorded; reload the mission state");
  EXPECT_EQ(unknown.receipt, std::nullopt);
  EXPECT_EQ(app.head(), before);
  EXPECT_FALSE(fs::exists(app_dir / ".veskel/mission-control/merge-receipts.json"));
  EXPECT_TRUE(emitter.events().empty());

  // The request as the page sends it.
  auto request = pm::MissionControlPhysicalMergeRequest::from_arg(
      json{{"worker_id", "w1"}, {"branch_name", "parallel/w1"}, {"decision_id", nullptr}, {"run_id", "  " + run_id + " "}});
  ASSERT_TRUE(request) << request.error();
  const auto r = merge_for(request->run_id);
  ASSERT_EQ(r.status, "merged") << r.message;
  EXPECT_EQ(app.git({"log", "-1", "--format=%s"}), "Davedaz Udedizo merge w1: parallel/w1\n");
  EXPECT_EQ(app.git({"log", "-1", "--format=%b"}), "Ship the calculator\n\nCompletion run: " + run_id + "\n\n");
  // A blank run id is none: the commit has its subject alone.
  app.git({"reset", "-q", "--hard", before});
  EXPECT_EQ(merge_for(" ").status, "merged");
  EXPECT_EQ(app.git({"log", "-1", "--format=%b"}), "\n");
}

TEST_F(PhysicalMerge, UntrackedBuildOutputInTheWorkerFolderIsNotLocalWork) {
  auto w = ready("w1", "build/config.json");
  approve();
  // What a test run leaves behind.
  for (const char* leftover : {"src/__pycache__/calc.cpython-311.pyc", "node_modules/x/index.js", "dist/app.js",
                               "target/debug/app", "src/calc.PYC", "src/calc.pyo", ".pytest_cache/v/x",
                               ".mypy_cache/x.json", "build/x.o"})
    test_support::write_file(w.dir() / leftover, "x");
  test_support::write_file(w.dir() / "src/build/notes.md", "mine");
  auto blocked = merge("w1");
  EXPECT_EQ(blocked.status, "blocked");
  EXPECT_EQ(blocked.message, "worker worktree has local changes; commit or resolve before merge: ?? src/build/");
  fs::remove_all(w.dir() / "src/build");
  // A tracked file under a build folder is the worker's change all the same.
  test_support::write_file(w.dir() / "build/config.json", "changed");
  EXPECT_EQ(merge("w1").message,
            "worker worktree has local changes; commit or resolve before merge:  M build/config.json");
  w.git({"checkout", "--", "build/config.json"});
  EXPECT_EQ(merge("w1").status, "merged");
}

}  // namespace
}  // namespace physical_merge_test
