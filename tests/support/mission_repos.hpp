// Repositories for mission tests: a bare origin, its clone `app` with `main` pushed, sibling
// worker worktrees made through the worktree factory, a graph store and a recording emitter,
// all under one canonical temp folder that is granted to a startup.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "graph/capture.hpp"
#include "missions/record_create.hpp"
#include "missions/worktree.hpp"
#include "support/events.hpp"
#include "support/git_repo.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace test_support {

class RecordingEmitter : public events::Emitter {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class MissionRepos : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path base = std::filesystem::canonical(tmp.path()) / "w";
  std::filesystem::path app_dir = base / "app";
  GitRepo app{app_dir, false};
  paths::PathAllowlist allowlist;
  capture::GraphStore store{capture::GraphStoreOptions{.root = std::filesystem::canonical(tmp.path()) / "graph"}};
  RecordingEmitter emitter;

  void SetUp() override {
    std::filesystem::create_directories(base / "origin.git");
    GitRepo origin(base / "origin.git", false);
    origin.git({"init", "-q", "--bare", "-b", "main"});
    GitRepo(base, false).git({"clone", "-q", (base / "origin.git").string(), "app"});
    app.git({"checkout", "-q", "-B", "main"});
    app.commit("init", "src/x.ts");
    app.commit("readme", "README.md");
    app.git({"push", "-q", "-u", "origin", "main"});
    ASSERT_TRUE(allowlist.grant("acme", base.string()));
  }

  parallel_mission::MissionControlWorktreeCreateRequest request(const std::string& id, const std::string& branch,
                                                                const std::filesystem::path& path) {
    return {id, branch, path.string(), "docs/parallel-work/2026-06-17-results/" + id + "-result.md"};
  }

  // A worker worktree made through the factory; fails the test unless it is created.
  GitRepo create(const std::string& id, const std::string& branch, const std::string& folder) {
    auto r = parallel_mission::parallel_mission_worktree_create(allowlist, store, emitter, app_dir.string(),
                                                                request(id, branch, base / folder));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (r) EXPECT_EQ(r->status, "created") << r->message;
    return GitRepo(base / folder, false);
  }

  // Merge decisions written straight to their file: {id, status, final gate status, created ms}.
  void decide(std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>> decisions) {
    parallel_mission::MissionControlMergeDecisionsFile file;
    file.repo_root = app_dir.string();
    file.state_path = ".veskel/mission-control/merge-decisions.json";
    for (auto& [id, status, gate, at] : decisions) {
      parallel_mission::MissionControlMergeDecision d;
      d.id = id;
      d.status = status;
      d.final_gate_status = gate;
      d.summary = "decided";
      d.payload = nlohmann::json::object();
      d.created_at_ms = at;
      file.decisions.push_back(d);
    }
    ASSERT_TRUE(parallel_mission::write_merge_decisions_file(app_dir, file));
  }
  // The decision a merge relies on: approved, with a ready Final Gate.
  void approve(const std::string& id = "merge-approved-1") {
    decide({{id, "approved_for_manual_merge", "ready-for-human-merge", 1000}});
  }

  std::vector<nlohmann::json> graph_nodes() {
    auto all = store.read_all();
    return all ? std::vector<nlohmann::json>(all->begin(), all->end()) : std::vector<nlohmann::json>{};
  }
};

}  // namespace test_support
