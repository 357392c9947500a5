// The worker registry: reading, the transition table, updates, the refresh from a scan and
// their graph mirror, on real repositories.
#include "missions/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "missions/projection.hpp"
#include "support/mission_repos.hpp"

namespace registry_test {
namespace {

namespace fs = std::filesystem;
using namespace parallel_mission;
using nlohmann::json;
using test_support::write_file;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RegistryRules, TransitionTable) {
  const std::vector<std::string> all = {"planned", "working",   "blocked", "reported",
                                        "reviewing", "ready", "merged",  "rejected"};
  const std::map<std::string, std::set<std::string>> allowed = {
      {"planned", {"working", "blocked", "reported", "rejected", "reviewing"}},
      {"working", {"blocked", "reported", "rejected", "reviewing"}},
      {"blocked", {"rejected", "reviewing"}},
      {"reported", {"ready", "blocked", "rejected", "reviewing"}},
      {"reviewing", {"ready", "blocked", "reported", "rejected"}},
      {"ready", {"merged", "blocked", "rejected", "reviewing"}},
      {"merged", {}},
      {"rejected", {}},
  };
  for (const auto& from : all)
    for (const auto& to : all)
      EXPECT_EQ(registry_transition_allowed(from, to), from == to || allowed.at(from).contains(to)) << from << "->" << to;
  // A stored status outside the set cannot move at all, not even to itself.
  EXPECT_FALSE(registry_transition_allowed("paused", "paused"));
  EXPECT_FALSE(registry_transition_allowed("paused", "working"));
  EXPECT_FALSE(is_registry_status(" ready"));
  EXPECT_FALSE(is_registry_status("Ready"));
}

TEST(RegistryRules, WorkerIds) {
  for (std::string_view ok : {"w1", " w1 ", "ship-it-w1", "A.b_c-9", std::string_view("x").data()})
    EXPECT_TRUE(validate_registry_worker_id(ok)) << ok;
  EXPECT_EQ(*validate_registry_worker_id("\t w1 \n"), "w1");
  EXPECT_TRUE(validate_registry_worker_id(std::string(128, 'a')));
  for (std::string bad : {std::string(""), std::string("  "), std::string(129, 'a'), std::string("-w"), std::string(".w"),
                          std::string("a..b"), std::string("w."), std::string("w/1"), std::string("w 1"), std::string("wé")})
    EXPECT_EQ(validate_registry_worker_id(bad).error(), "worker id must be a safe single path segment") << bad;
}

class Registry : public test_support::MissionRepos {
 protected:
  fs::path file = app_dir / ".veskel/mission-control/registry.json";

  MissionControlRegistryWorker worker(std::string id, std::string status) {
    MissionControlRegistryWorker w;
    w.id = std::move(id);
    w.status = std::move(status);
    w.created_at_ms = w.updated_at_ms = 1000;
    return w;
  }
  void seed(std::vector<MissionControlRegistryWorker> workers) {
    MissionControlRegistryFile r;
    r.repo_root = "/elsewhere";
    r.registry_path = "other.json";
    r.workers = std::move(workers);
    r.updated_at_ms = 1;
    ASSERT_TRUE(write_registry_file(app_dir, r));
  }
  std::expected<MissionControlRegistryFile, std::string> update(const std::string& id, const json& u) {
    auto decoded = MissionControlRegistryWorkerUpdate::from_arg(u);
    if (!decoded) return std::unexpected(decoded.error());
    return parallel_mission_registry_update_worker(allowlist, store, emitter, app_dir.string(), id, *decoded);
  }
  std::size_t graph_lines() {
    std::size_t n = 0;
    for (const auto& f : {store.node_file_for("mission-control"), store.edge_file_for("mission-control")}) {
      const auto text = slurp(f);
      n += std::count(text.begin(), text.end(), '\n');
    }
    return n;
  }
};

TEST_F(Registry, ReadsMissingEmptyCanonicalAndOrdered) {
  auto empty = parallel_mission_registry_read(allowlist, app_dir.string());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->repo_root, app_dir.string());
  EXPECT_EQ(empty->registry_path, ".veskel/mission-control/registry.json");
  EXPECT_TRUE(empty->workers.empty());
  EXPECT_GT(empty->updated_at_ms, 1700000000000);
  EXPECT_FALSE(fs::exists(app_dir / ".veskel"));

  // Optional members may be absent; ids come back in byte order whatever the file's order.
  fs::create_directories(file.parent_path());
  write_file(file, R"({"schema_version":1,"repo_root":"x","registry_path":"y","updated_at_ms":5,"workers":[
    {"id":"b","status":"planned","result_doc_received":false,"created_at_ms":1,"updated_at_ms":2},
    {"id":"B","status":"ready","result_doc_received":true,"created_at_ms":1,"updated_at_ms":2}]})");
  auto read = parallel_mission_registry_read(allowlist, app_dir.string());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->repo_root, app_dir.string());
  EXPECT_EQ(read->registry_path, ".veskel/mission-control/registry.json");
  ASSERT_EQ(read->workers.size(), 2u);
  EXPECT_EQ(read->workers[0].id, "B");
  EXPECT_EQ(read->workers[1].branch, std::nullopt);

  write_file(file, R"({"schema_version":1,"repo_root":"x","registry_path":"y","updated_at_ms":5,"workers":[
    {"id":"b","result_doc_received":false,"created_at_ms":1,"updated_at_ms":2}]})");
  auto broken = parallel_mission_registry_read(allowlist, app_dir.string());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Davedaz Udedizo registry is not valid JSON at " + file.string() + ": "))
      << broken.error();
}

TEST_F(Registry, FutureSchemaIsRefusedByEveryCommandAndLeftUntouched) {
  fs::create_directories(file.parent_path());
  const std::string text = R"({"schema_version":2,"repo_root":"","registry_path":"","workers":[],"updated_at_ms":0})";
  write_file(file, text);
  const std::string message = "unsupported Davedaz Udedizo registry schema version 2";
  EXPECT_EQ(parallel_mission_registry_read(allowlist, app_dir.string()).error(), message);
  EXPECT_EQ(update("w1", json::object()).error(), message);
  EXPECT_EQ(parallel_mission_registry_refresh_from_scan(allowlist, store, emitter, app_dir.string()).error(), message);
  auto created = parallel_mission_worktree_create(allowlist, store, emitter, app_dir.string(),
                                                  request("w1", "parallel/w1", base / "app-w1"));
  EXPECT_EQ(created.error(), message);
  EXPECT_EQ(slurp(file), text);
  EXPECT_TRUE(emitter.events().empty());
}

TEST_F(Registry, UpdatesFollowTheTableAndAreMirrored) {
  auto blocked = worker("w2", "blocked");
  blocked.captain_note = "old";
  seed({worker("w1", "planned"), blocked});

  struct Case {
    std::string id;
    json update;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"w1", {{"status", "ready"}}, "cannot transition worker w1 from planned to ready"},
      {"w1", {{"status", " ready"}}, "unknown Davedaz Udedizo worker status:  ready"},
      {"w2", {{"status", "working"}}, "cannot transition worker w2 from blocked to working"},
      {"w3", json::object(), "worker w3 is not in the Davedaz Udedizo registry"},
      {"w/1", json::object(), "worker id must be a safe single path segment"},
      {"w1", {{"result_doc_path", "../out.md"}},
       "Davedaz Udedizo registry path cannot contain traversal or root components"},
      {"w1", {{"result_doc_path", "/tmp/out.md"}}, "Davedaz Udedizo registry path must be relative to the repo root"},
  };
  const std::string before = slurp(file);
  for (const auto& c : cases) {
    auto r = update(c.id, c.update);
    ASSERT_FALSE(r) << c.update.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(slurp(file), before);
  EXPECT_TRUE(emitter.events().empty());
  EXPECT_EQ(graph_lines(), 0u);

  // The same status, an empty change: still written, mirrored and announced.
  auto same = update(" w1 ", {{"status", "planned"}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_GT(same->workers[0].updated_at_ms, 1000);
  EXPECT_EQ(same->updated_at_ms, same->workers[0].updated_at_ms);

  auto r = update("w2", {{"status", "reviewing"}, {"captain_note", "   "}, {"verification_summary", "  tests pass "},
                         {"result_doc_received", true}, {"result_doc_path", " docs/r.md"}});
  ASSERT_TRUE(r) << r.error();
  const auto& w2 = r->workers[1];
  EXPECT_EQ(w2.status, "reviewing");
  EXPECT_EQ(w2.captain_note, std::nullopt);
  EXPECT_EQ(w2.verification_summary, "tests pass");
  EXPECT_TRUE(w2.result_doc_received);
  EXPECT_EQ(w2.result_doc_path, " docs/r.md");
  EXPECT_EQ(r->repo_root, app_dir.string());  // the file's stale root is replaced

  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "mission-control:changed");
  EXPECT_EQ(events[1].second["kind"], "registry_worker_update");
  EXPECT_EQ(events[1].second["id"], "w2");
  EXPECT_EQ(events[1].second["repo_root"], app_dir.string());

  // One work-item node per worker (stored once), one action node per update, one edge each.
  const auto nodes = graph_nodes();
  const std::string work_item = registry_worker_node(app_dir, std::string(kRegistryPath), w2)["node_id"];
  const std::string action = registry_worker_action_node_with_kind(
      app_dir, std::string(kRegistryPath), w2, "mission_control_registry_worker_updated")["node_id"];
  std::set<std::string> ids;
  for (const auto& n : nodes) ids.insert(n["node_id"].get<std::string>());
  EXPECT_EQ(nodes.size(), 4u);
  EXPECT_TRUE(ids.contains(work_item));
  EXPECT_TRUE(ids.contains(action));
  auto edges = store.read_edges_all();
  ASSERT_EQ(edges->size(), 2u);
  const auto& edge = edges->back();
  EXPECT_EQ(edge["from"], action);
  EXPECT_EQ(edge["to"], work_item);
  EXPECT_EQ(edge["kind"], "created_from");
  EXPECT_EQ(edge["evidence"]["detail"], "Davedaz Udedizo registry worker update recorded from worker WorkItem");
  EXPECT_EQ(edge["evidence"]["occurred_at"], mission_time_text(w2.updated_at_ms));
}

TEST_F(Registry, RefreshAddsWorkersKeepsStatusesAndWritesTheGraphOnce) {
  // Three worktrees made by hand: one reported (document), one working (dirty), one planned.
  app.git({"worktree", "add", "-q", "-b", "parallel/w1-doc", (base / "app-w1").string()});
  app.git({"worktree", "add", "-q", "-b", "parallel/w2-dirty", (base / "app-w2").string()});
  app.git({"worktree", "add", "-q", "-b", "parallel/w3-clean", (base / "app-w3").string()});
  app.git({"worktree", "add", "-q", "-b", "parallel/w4-ready", (base / "app-w4").string()});
  fs::create_directories(base / "app-w1" / "docs/parallel-work/2026-06-17-results");
  write_file(base / "app-w1" / "docs/parallel-work/2026-06-17-results/w1-result.md", "done");
  write_file(base / "app-w2" / "new.txt", "wip");
  auto ready = worker("w4", "ready");
  ready.branch = "parallel/w4-ready";
  ready.head = "stale";
  seed({ready});

  auto r = parallel_mission_registry_refresh_from_scan(allowlist, store, emitter, app_dir.string());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->workers.size(), 4u);
  const auto& w1 = r->workers[0];
  EXPECT_EQ(w1.status, "reported");
  EXPECT_TRUE(w1.result_doc_received);
  EXPECT_EQ(w1.result_doc_path, (base / "app-w1/docs/parallel-work/2026-06-17-results/w1-result.md").string());
  EXPECT_EQ(w1.captain_note, std::nullopt);
  EXPECT_EQ(w1.created_at_ms, w1.last_scan_seen_at_ms);
  EXPECT_EQ(r->workers[1].status, "working");
  EXPECT_EQ(r->workers[2].status, "planned");
  EXPECT_EQ(r->workers[2].path, (base / "app-w3").string());
  const auto& w4 = r->workers[3];
  EXPECT_EQ(w4.status, "ready");
  EXPECT_NE(w4.head, "stale");
  EXPECT_EQ(w4.created_at_ms, 1000);
  EXPECT_EQ(w4.last_scan_seen_at_ms, r->updated_at_ms);
  EXPECT_EQ(emitter.events().back().second["kind"], "registry_refresh_from_scan");
  EXPECT_EQ(emitter.events().back().second["id"], nullptr);
  EXPECT_EQ(graph_nodes().size(), 4u);

  const auto lines = graph_lines();
  auto again = parallel_mission_registry_refresh_from_scan(allowlist, store, emitter, app_dir.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(graph_lines(), lines);
  EXPECT_EQ(again->workers[3].status, "ready");
}

TEST_F(Registry, AFailedGraphAppendAfterTheWriteIsTheErrorAndNothingIsAnnounced) {
  seed({worker("w1", "planned")});
  // A folder where the node file belongs: every append of the startup fails.
  fs::create_directories(store.node_file_for("mission-control"));
  auto r = update("w1", {{"status", "working"}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_registry_file(app_dir)->workers[0].status, "working");  // written before the mirror
  EXPECT_TRUE(emitter.events().empty());
  auto refresh = parallel_mission_registry_refresh_from_scan(allowlist, store, emitter, app_dir.string());
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error(), r.error());
  EXPECT_TRUE(emitter.events().empty());
}

TEST_F(Registry, ConcurrentChangesAreNeverLost) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        StateOptions slow;
        slow.lock_wait = std::chrono::seconds(30);
        slow.lock_retry = std::chrono::milliseconds(2);
        auto r = modify_registry_file(app_dir, [&](MissionControlRegistryFile& f, std::int64_t now) {
          auto w = worker(fmt::format("t{}-{}", t, i), "planned");
          w.created_at_ms = now;
          f.workers.push_back(w);
          return std::expected<void, std::string>{};
        }, slow);
        if (!r) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto r = read_registry_file(app_dir);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->workers.size(), 40u);
  EXPECT_TRUE(std::is_sorted(r->workers.begin(), r->workers.end(), [](auto& a, auto& b) { return a.id < b.id; }));
}

}  // namespace
}  // namespace registry_test
