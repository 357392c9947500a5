// The program killed (SIGKILL) between the steps of the operations that act on a repository or
// write mission state, then started again on the same folders: what a user finds then. The
// program is a forked child that kills itself at a named point; the "restart" is a fresh graph
// store and fresh reads in the parent, as every mission operation keeps its state on disk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "missions/physical_merge.hpp"
#include "missions/record_create.hpp"
#include "missions/registry.hpp"
#include "missions/state_doctor.hpp"
#include "missions/worktree_remove.hpp"
#include "support/mission_repos.hpp"

namespace crash_recovery_test {
namespace {

namespace fs = std::filesystem;
namespace pm = parallel_mission;
using nlohmann::json;

// Runs `body` in a child process that dies at `point`; fails the test unless it died there.
void die_at(const std::string& point, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("PLORIN_TEST_CRASH_AT", point.c_str(), 1);
    body();
    ::_exit(3);  // came through without reaching the point
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << point << " was not reached; the child ended with status " << status;
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class CrashRecovery : public test_support::MissionRepos {
 protected:
  fs::path state = app_dir / ".veskel/mission-control";

  // The program started again: a new graph store on the same folder.
  std::unique_ptr<capture::GraphStore> restarted() {
    return std::make_unique<capture::GraphStore>(
        capture::GraphStoreOptions{.root = fs::canonical(tmp.path()) / "graph"});
  }
  pm::MissionControlStateDoctorReport doctor() {
    auto fresh = restarted();
    auto r = pm::parallel_mission_state_doctor(allowlist, *fresh, app_dir.string());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : pm::MissionControlStateDoctorReport{};
  }
  // The first finding (a check that does not pass) whose id starts with `id_prefix`.
  static const pm::MissionControlStateDoctorCheck* check(const pm::MissionControlStateDoctorReport& r,
                                                         std::string_view id_prefix) {
    for (const auto& c : r.checks)
      if (c.status != "pass" && c.id.starts_with(id_prefix)) return &c;
    return nullptr;
  }
  static bool repair(const pm::MissionControlStateDoctorReport& r, std::string_view id_prefix) {
    return std::any_of(r.repair_candidates.begin(), r.repair_candidates.end(),
                       [&](const auto& c) { return c.id.starts_with(id_prefix); });
  }
  // Residue of writers: temporary files and locks in the state folder.
  std::vector<std::string> residue() {
    std::vector<std::string> out;
    for (const auto& n : entries(state))
      if (n.ends_with(".tmp") || n.ends_with(".lock")) out.push_back(n);
    return out;
  }

  void update(const std::string& id, const pm::MissionControlRegistryWorkerUpdate& u) {
    auto r = pm::parallel_mission_registry_update_worker(allowlist, store, emitter, app_dir.string(), id, u);
    ASSERT_TRUE(r) << r.error();
  }
  test_support::GitRepo ready(const std::string& id, const std::string& file) {
    auto w = create(id, "parallel/" + id, "app-" + id);
    w.commit("work of " + id, file);
    update(id, {.status = "reported"});
    update(id, {.status = "ready", .result_doc_received = true});
    return w;
  }
  std::expected<pm::MissionControlPhysicalMergeResult, std::string> merge(capture::GraphStore& with,
                                                                          const std::string& id) {
    return pm::parallel_mission_physical_merge(allowlist, with, emitter, app_dir.string(),
                                               {id, "parallel/" + id, std::nullopt});
  }
  std::size_t receipts() {
    auto r = pm::read_merge_receipts_file(app_dir);
    EXPECT_TRUE(r) << r.error();
    return r ? r->receipts.size() : 0;
  }
  bool merge_in_progress() { return present(app_dir / ".git/MERGE_HEAD"); }
  // Every line of the graph's files: what a mirror appended, doubled ones included.
  std::size_t graph_lines() {
    std::size_t n = 0;
    const fs::path root = fs::canonical(tmp.path()) / "graph";
    if (!fs::exists(root)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) n += !line.empty();
    }
    return n;
  }
  std::string worktree_list() { return app.git({"worktree", "list", "--porcelain"}); }
};

// ---- Physical merge -----------------------------------------------------------------------

TEST_F(CrashRecovery, AMergeKilledBeforeGitRanLeavesMainAsItWasAndCanBeRetried) {
  ready("w1", "src/w1.ts");
  approve();
  const std::string before = app.head();
  die_at("physical-merge:before-merge", [&] { (void)merge(store, "w1"); });
  EXPECT_EQ(app.head(), before);
  EXPECT_FALSE(merge_in_progress());
  EXPECT_EQ(receipts(), 0u);
  const auto report = doctor();
  EXPECT_FALSE(check(report, "git-merge-in-progress"));
  EXPECT_FALSE(check(report, "merge-commit-without-receipt-"));
  auto fresh = restarted();
  auto again = merge(*fresh, "w1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "merged") << again->message;
  EXPECT_EQ(receipts(), 1u);
}

TEST_F(CrashRecovery, AMergeKilledAfterGitMergedIsNamedByTheDoctorAndNeverMergedTwice) {
  ready("w1", "src/w1.ts");
  approve();
  const std::string before = app.head();
  die_at("physical-merge:merged", [&] { (void)merge(store, "w1"); });
  const std::string after = app.head();
  ASSERT_NE(after, before);  // git finished the merge commit before the program died
  EXPECT_FALSE(merge_in_progress());
  EXPECT_EQ(receipts(), 0u);

  const auto report = doctor();
  const auto* found = check(report, "merge-commit-without-receipt-" + after.substr(0, 12));
  ASSERT_TRUE(found) << report.copyable_report;
  EXPECT_EQ(found->status, "review");
  EXPECT_NE(found->detail.find(after), std::string::npos);
  EXPECT_TRUE(repair(report, "repair-merge-receipt-" + after.substr(0, 12))) << report.copyable_report;
  EXPECT_NE(report.copyable_report.find("Record the receipt of merge " + after.substr(0, 12)), std::string::npos);

  // Pressing merge again refuses: no second merge commit, no receipt claiming a fresh merge.
  auto fresh = restarted();
  auto again = merge(*fresh, "w1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "blocked") << again->message;
  EXPECT_EQ(app.head(), after);
  EXPECT_EQ(receipts(), 0u);

  // Once the receipt is recorded the finding is gone.
  pm::MissionControlMergeReceiptDraft draft;
  draft.status = "merged";
  draft.decision_id = "merge-approved-1";
  draft.merge_commit = after;
  draft.summary = "Recorded after an interrupted physical merge.";
  draft.payload = json::object();
  auto recorded = pm::parallel_mission_merge_receipt_create(allowlist, *fresh, emitter, app_dir.string(), draft);
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_FALSE(check(doctor(), "merge-commit-without-receipt-"));
}

TEST_F(CrashRecovery, AMergeKilledBeforeItsAbortLeavesAMergeTheDoctorBlocksOn) {
  // The worker and main change the same line: the merge conflicts.
  auto w = ready("w1", "README.md");
  app.commit("main moves on", "README.md");
  app.git({"push", "-q", "origin", "main"});
  approve();
  const std::string before = app.head();
  die_at("physical-merge:conflicted", [&] { (void)merge(store, "w1"); });
  EXPECT_EQ(app.head(), before);
  ASSERT_TRUE(merge_in_progress());
  EXPECT_EQ(receipts(), 0u);

  const auto report = doctor();
  const auto* found = check(report, "git-merge-in-progress");
  ASSERT_TRUE(found) << report.copyable_report;
  EXPECT_EQ(found->status, "block");
  EXPECT_EQ(report.status, "block");
  EXPECT_TRUE(repair(report, "repair-git-merge-in-progress"));

  // The half-merged checkout blocks a second merge instead of stacking one on it.
  auto fresh = restarted();
  auto again = merge(*fresh, "w1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "blocked");
  EXPECT_NE(again->message.find("captain worktree is dirty"), std::string::npos) << again->message;

  // The repair the doctor offers clears it.
  app.git({"merge", "--abort"});
  EXPECT_FALSE(merge_in_progress());
  EXPECT_EQ(app.head(), before);
  EXPECT_FALSE(check(doctor(), "git-merge-in-progress"));
}

TEST_F(CrashRecovery, AMergeKilledAfterItsReceiptShowsTheMissingMirror) {
  ready("w1", "src/w1.ts");
  approve();
  die_at("physical-merge:receipt-written", [&] { (void)merge(store, "w1"); });
  auto stored = pm::read_merge_receipts_file(app_dir);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->receipts.size(), 1u);
  const auto& receipt = stored->receipts[0];
  EXPECT_EQ(receipt.status, "merged");
  EXPECT_EQ(receipt.merge_commit, app.head());
  EXPECT_TRUE(residue().empty()) << residue().front();

  const auto report = doctor();
  EXPECT_FALSE(check(report, "merge-commit-without-receipt-"));
  const auto* divergence = check(report, "graphstore-state-divergence");
  ASSERT_TRUE(divergence) << report.copyable_report;
  EXPECT_NE(divergence->detail.find("merge-receipts:" + receipt.id), std::string::npos) << divergence->detail;

  // The next read of the receipts mirrors the receipt; one more read appends nothing.
  auto fresh = restarted();
  auto read = pm::parallel_mission_merge_receipts_read_and_mirror(allowlist, *fresh, app_dir.string());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->receipts.size(), 1u);
  EXPECT_FALSE(check(doctor(), "graphstore-state-divergence"));
  const auto lines = graph_lines();
  ASSERT_TRUE(pm::parallel_mission_merge_receipts_read_and_mirror(allowlist, *restarted(), app_dir.string()));
  EXPECT_EQ(graph_lines(), lines);
}

// ---- Worktree creation and removal ---------------------------------------------------------

TEST_F(CrashRecovery, AWorktreeCreationKilledAtEachStep) {
  struct Case {
    std::string point;
    bool registered;                // the registry holds the worker after the restart
    std::string_view finding;       // what the doctor names
  };
  const std::vector<Case> cases = {
      {"worktree-create:added", false, "scanner-worker-not-registered-"},
      {"worktree-create:registered", true, "graphstore-"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string id = "w" + std::to_string(++n);
    const fs::path folder = base / ("app-" + id);
    die_at(c.point, [&] {
      (void)pm::parallel_mission_worktree_create(allowlist, store, emitter, app_dir.string(),
                                                 request(id, "parallel/" + id, folder));
    });
    // git made the worktree before the program died.
    EXPECT_NE(worktree_list().find(folder.string()), std::string::npos);
    auto registry = pm::read_registry_file(app_dir);
    ASSERT_TRUE(registry) << registry.error();
    const bool has = std::any_of(registry->workers.begin(), registry->workers.end(),
                                 [&](const auto& w) { return w.id == id; });
    EXPECT_EQ(has, c.registered);
    EXPECT_TRUE(residue().empty());
    const auto report = doctor();
    const auto* found = check(report, c.finding);
    ASSERT_TRUE(found) << report.copyable_report;
    EXPECT_EQ(found->status, "review");
    if (!c.registered) {
      EXPECT_EQ(found->id, "scanner-worker-not-registered-" + id);
    }

    // Creating it again makes no second worktree.
    auto fresh = restarted();
    auto again = pm::parallel_mission_worktree_create(allowlist, *fresh, emitter, app_dir.string(),
                                                      request(id, "parallel/" + id, folder));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, "already_exists") << again->message;
  }
}

TEST_F(CrashRecovery, AWorktreeRemovalKilledAtEachStep) {
  struct Case {
    std::string point;
    bool merged_first;         // the worker was marked merged before its cleanup
    bool receipted;            // a cleanup receipt survives
    std::string_view finding;  // what the doctor names
  };
  const std::vector<Case> cases = {
      {"worktree-remove:removed", false, false, "registry-worker-not-scanned-"},
      {"worktree-remove:removed", true, false, "worktree-removed-without-receipt-"},
      {"worktree-remove:receipt-written", true, true, "graphstore-"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "w" + std::to_string(++n);
    SCOPED_TRACE(c.point + " " + id);
    const fs::path folder = base / ("app-" + id);
    create(id, "parallel/" + id, "app-" + id);
    if (c.merged_first) {
      update(id, {.status = "reported"});
      update(id, {.status = "ready", .result_doc_received = true});
      update(id, {.status = "merged"});
    }
    die_at(c.point, [&] {
      (void)pm::parallel_mission_worktree_remove(allowlist, store, emitter, app_dir.string(),
                                                 {id, folder.string(), "parallel/" + id});
    });
    EXPECT_FALSE(present(folder));
    EXPECT_EQ(worktree_list().find(folder.string()), std::string::npos);
    auto cleanups = pm::read_worktree_cleanup_receipts_file(app_dir);
    ASSERT_TRUE(cleanups) << cleanups.error();
    const bool receipted = std::any_of(cleanups->receipts.begin(), cleanups->receipts.end(),
                                       [&](const auto& r) { return r.worker_id == id; });
    EXPECT_EQ(receipted, c.receipted);
    const auto report = doctor();
    const auto* found = check(report, c.finding);
    ASSERT_TRUE(found) << report.copyable_report;
    EXPECT_EQ(found->status, "review");
    if (c.receipted) {
      EXPECT_FALSE(check(report, "worktree-removed-without-receipt-" + id));
    } else {
      EXPECT_TRUE(found->id.ends_with(id)) << found->id;
    }

    // Removing it again refuses: nothing is left to remove.
    auto fresh = restarted();
    auto again = pm::parallel_mission_worktree_remove(allowlist, *fresh, emitter, app_dir.string(),
                                                      {id, folder.string(), "parallel/" + id});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, "blocked") << again->message;
  }
}

// ---- Mission records -----------------------------------------------------------------------

pm::MissionControlCompletionRunDraft run_draft(const std::string& title) {
  pm::MissionControlCompletionRunDraft d;
  d.title = title;
  d.outcome = "The outcome of " + title;
  return d;
}

TEST_F(CrashRecovery, ARecordCreateOrRunUpdateKilledAtEachStepLeavesAFileThatParses) {
  struct Case {
    std::string point;
    bool stored;  // the killed write's change is in the file after the restart
  };
  const std::vector<Case> cases = {
      {"atomic-write:temp-synced", false},
      {"atomic-write:renamed", true},
      {"record:stored", true},
  };
  for (const bool update : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.point + (update ? " (update)" : " (create)"));
      fs::remove_all(state);
      // A run already stored, mirrored by the program before the one that dies.
      auto first = pm::parallel_mission_completion_run_create(allowlist, store, emitter, app_dir.string(),
                                                              run_draft("first"));
      ASSERT_TRUE(first) << first.error();
      const std::string first_id = first->record.id;
      die_at(c.point, [&] {
        if (update)
          (void)pm::parallel_mission_completion_run_update(allowlist, store, emitter, app_dir.string(), first_id,
                                                           {.current_phase = "review"});
        else
          (void)pm::parallel_mission_completion_run_create(allowlist, store, emitter, app_dir.string(),
                                                           run_draft("second"));
      });
      auto runs = pm::read_completion_runs_file(app_dir);
      ASSERT_TRUE(runs) << runs.error();
      if (update) {
        ASSERT_EQ(runs->runs.size(), 1u);
        EXPECT_EQ(runs->runs[0].current_phase, c.stored ? "review" : "intent");
      } else {
        EXPECT_EQ(runs->runs.size(), c.stored ? 2u : 1u);
      }

      // The next write after the restart goes through at once and leaves no residue, the
      // dead writer's lock and temporary file included.
      auto fresh = restarted();
      auto next = pm::parallel_mission_completion_run_create(allowlist, *fresh, emitter, app_dir.string(),
                                                             run_draft("third"));
      ASSERT_TRUE(next) << next.error();
      EXPECT_TRUE(residue().empty()) << residue().front();
      runs = pm::read_completion_runs_file(app_dir);
      ASSERT_TRUE(runs) << runs.error();
      EXPECT_EQ(runs->runs.size(), (update || !c.stored) ? 2u : 3u);

      // What the killed program stored but did not mirror is named, not silently missing.
      const auto report = doctor();
      EXPECT_FALSE(check(report, "state-residue-present"));
      const auto* divergence = check(report, "graphstore-state-divergence");
      if (c.stored && !update) {
        ASSERT_TRUE(divergence) << report.copyable_report;
        EXPECT_NE(divergence->detail.find("completion-runs:"), std::string::npos);
      } else {
        EXPECT_FALSE(divergence) << divergence->detail;
      }

      // The next read catches the mirror up: the killed create's work item and action, or the
      // killed update's action; a write that never landed has nothing to add. Once only: a
      // further read, in this run or the next, appends nothing.
      const auto before = graph_lines();
      auto read = pm::parallel_mission_completion_runs_read_and_mirror(allowlist, *fresh, app_dir.string());
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->runs.size(), runs->runs.size());
      const std::size_t added = !c.stored ? 0 : update ? 2 : 3;  // nodes and the created_from edge
      EXPECT_EQ(graph_lines(), before + added);
      EXPECT_FALSE(check(doctor(), "graphstore-state-divergence"));
      ASSERT_TRUE(pm::parallel_mission_completion_runs_read_and_mirror(allowlist, *fresh, app_dir.string()));
      ASSERT_TRUE(pm::parallel_mission_completion_runs_read_and_mirror(allowlist, *restarted(), app_dir.string()));
      EXPECT_EQ(graph_lines(), before + added);
    }
  }
}

TEST_F(CrashRecovery, TheDoctorNamesADeadWritersResidueUntilTheNextWrite) {
  auto first = pm::parallel_mission_completion_run_create(allowlist, store, emitter, app_dir.string(),
                                                          run_draft("first"));
  ASSERT_TRUE(first) << first.error();
  die_at("atomic-write:temp-synced", [&] {
    (void)pm::parallel_mission_completion_run_create(allowlist, store, emitter, app_dir.string(),
                                                     run_draft("second"));
  });
  ASSERT_EQ(residue().size(), 2u);  // its lock and its temporary file
  const auto report = doctor();
  const auto* found = check(report, "state-residue-present");
  ASSERT_TRUE(found) << report.copyable_report;
  EXPECT_EQ(found->status, "block");
  // Live writers' temporary files, of another state file and of this one (pid 1 lives as long
  // as the machine), are left alone by the next write; so is a name that only looks like one.
  const std::vector<std::string> kept = {
      ".completion-control.json.1.1.tmp",
      ".completion-control.json.99999999999999999999.1.tmp",
      ".registry.json." + std::to_string(::getpid()) + ".1.tmp",
  };
  for (const auto& name : kept) std::ofstream(state / name) << "{}";
  auto fresh = restarted();
  ASSERT_TRUE(pm::parallel_mission_completion_run_create(allowlist, *fresh, emitter, app_dir.string(),
                                                         run_draft("third")));
  EXPECT_EQ(residue(), kept);
}

}  // namespace
}  // namespace crash_recovery_test
