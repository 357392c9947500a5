// The worktree scan of a repository with 10 and with 30 worker worktrees (each with a commit on
// its branch and an uncommitted file, all registered), beside a shell loop that runs the same
// git commands in the same repository: worktree list, the captain's status and ahead/behind
// count, then status and branch diff per worker. The ratio of the two is the scan's overhead.
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "bench_dir.hpp"
#include "missions/registry.hpp"
#include "missions/scan.hpp"
#include "support/env_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parallel_mission;
using namespace std::chrono_literals;

// Runs one git command in `dir`. The name and email go in as `-c` options, which git accepts only
// before the subcommand, so commits work without any user config. A run that gives no result or
// does not succeed aborts the program, because numbers from a half-built repository would mean
// nothing.
void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string(), "-c", "user.name=B", "-c", "user.email=b@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = env_support::run(env_support::child_spec(argv), {.stdin_data = std::nullopt, .timeout = 60s});
  if (!r || !r->success()) std::abort();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Layout {
  fs::path dir, app;
  std::string loop_script;
  explicit Layout(int workers) {
    // Resolved once here, so the registry, the script and the git commands all share one
    // symlink-free spelling of each path.
    dir = fs::canonical(bench_support::make_dir("plorin-missions-repo-bench"));
    fs::create_directories(dir / "origin.git");
    git(dir / "origin.git", {"init", "-q", "--bare", "-b", "main"});
    git(dir, {"clone", "-q", (dir / "origin.git").string(), "app"});
    app = dir / "app";
    // The clone of an empty repository has no commit yet. `-B main` fixes the branch name whatever
    // git's configured default is.
    git(app, {"checkout", "-q", "-B", "main"});
    // Spreads the files over ten folders: f = 137 becomes src/m7/file137.ts.
    for (int f = 0; f < 200; ++f) write(app / fmt::format("src/m{}/file{}.ts", f % 10, f), fmt::format("export const v = {};\n", f));
    git(app, {"add", "-A"});
    git(app, {"commit", "-q", "-m", "init"});
    // The push creates origin/main, which the loop's `rev-list origin/main...main` needs. Without
    // that ref the script would stop there.
    git(app, {"push", "-q", "-u", "origin", "main"});
    MissionControlRegistryFile registry;
    registry.repo_root = app.string();
    registry.registry_path = std::string(kRegistryPath);
    // `set -e` turns any failing git command into a failed script, which BM_ShellLoop checks.
    // GIT_OPTIONAL_LOCKS=0 keeps `git status` from writing a refreshed index back, so one run does
    // not change the work of the next.
    std::string loop = "set -e\nexport GIT_OPTIONAL_LOCKS=0\ncd '" + app.string() +
                       "'\ngit worktree list --porcelain >/dev/null\ngit status --short --branch >/dev/null\n"
                       "git rev-list --left-right --count origin/main...main >/dev/null\n";
    for (int w = 0; w < workers; ++w) {
      const std::string id = fmt::format("run-1781688605000-ship-it-p{}", w);
      const fs::path wt = dir / fmt::format("app-p{}", w);
      git(app, {"worktree", "add", "-q", "-b", "parallel/" + id + "-task", wt.string()});
      // Must hit a file that is already tracked, since `commit -am` skips new ones. Worker 12
      // rewrites src/m2/file12.ts, so no two workers change the same file.
      write(wt / fmt::format("src/m{}/file{}.ts", w % 10, w), "changed\n");
      git(wt, {"commit", "-q", "-am", "work"});
      // Written after the commit, so it stays untracked and `status` has something to report.
      write(wt / "notes.txt", "wip\n");
      MissionControlRegistryWorker rw;
      rw.id = id;
      rw.branch = "parallel/" + id + "-task";
      rw.path = wt.string();
      rw.status = "working";
      registry.workers.push_back(rw);
      loop += "git -C '" + wt.string() + "' status --short --branch >/dev/null\n";
      // Three dots compare HEAD with its merge base with main, so only the worker's own commit
      // shows up.
      loop += "git -C '" + wt.string() + "' diff --name-status main...HEAD >/dev/null\n";
    }
    if (!write_registry_file(app, registry)) std::abort();
    loop_script = std::move(loop);
  }
  ~Layout() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Builds the repository for a worker count on first use and keeps it until exit. Both benchmarks
// share it, and the setup stays outside their timed loops.
Layout& layout(int workers) {
  static std::map<int, std::unique_ptr<Layout>> layouts;
  auto& l = layouts[workers];
  if (!l) l = std::make_unique<Layout>(workers);
  return *l;
}

void BM_Scan(benchmark::State& state) {
  auto& l = layout(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Read again in each iteration, so loading the registry is part of the scan's measured time.
    const auto registry = read_registry_file(l.app);
    auto s = scan_repo(l.app, &registry);
    // One more than the workers, because the main checkout is a worktree too: 10 workers give 11.
    if (!s || s->worktrees.size() != static_cast<std::size_t>(state.range(0)) + 1 || !s->warnings.empty()) {
      state.SkipWithError("scan failed");
      break;
    }
    benchmark::DoNotOptimize(s->collisions.size());
  }
}
BENCHMARK(BM_Scan)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellLoop(benchmark::State& state) {
  auto& l = layout(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = env_support::run(env_support::child_spec({"/bin/bash", "-c", l.loop_script}),
                              {.stdin_data = std::nullopt, .timeout = 120s});
    if (!r || !r->success()) {
      state.SkipWithError("loop failed");
      break;
    }
  }
}
// The work is done in child processes, whose processor time does not show in this thread's, so
// wall time is what counts.
BENCHMARK(BM_ShellLoop)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
