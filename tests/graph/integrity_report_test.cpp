#include <gtest/gtest.h>

#include "graph/capture.hpp"
#include "support/temp_home.hpp"

namespace integrity_report_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::write_file;

json node(const std::string& startup, const std::string& id) {
  return json{{"schema_version", 1},     {"node_id", id},
              {"startup_id", startup},   {"node_type", "issue"},
              {"provenance", "inferred"}, {"created_at", "2024-05-01T10:00:00Z"},
              {"title", "A title"}};
}

json edge(const std::string& from, const std::string& to) {
  return json{{"schema_version", 1}, {"edge_id", from + "__relates__" + to},
              {"from", from},        {"to", to},
              {"kind", "relates"},   {"provenance", "inferred"}};
}

class IntegrityReport : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path root = dir.path() / "graph";
  capture::GraphStore store{capture::GraphStoreOptions{.root = root}};

  std::vector<std::string> plan_ids(const capture::GraphStoreIntegrityReport& r) {
    std::vector<std::string> out;
    for (const auto& c : r.repair_plan) {
      EXPECT_FALSE(c.destructive);
      out.push_back(c.id);
    }
    return out;
  }
  // Every byte of the graph folder, to show that the report changed nothing.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      out[e.path().string()] = e.is_regular_file() ? test_support::read_file(e.path()) : "<dir>";
    return out;
  }
};

TEST_F(IntegrityReport, EmptyStorePasses) {
  const auto r = store.integrity_report();
  EXPECT_EQ(r.status, "pass");
  EXPECT_EQ(r.file_count, 0u);
  EXPECT_EQ(r.valid_node_count + r.valid_edge_count + r.quarantined_record_count, 0u);
  EXPECT_EQ(r.projection.status, "pass");
  EXPECT_TRUE(r.residue_files.empty());
  EXPECT_TRUE(r.repair_plan.empty());
  EXPECT_EQ(r.graph_root, root.string());
  EXPECT_GT(r.checked_at_ms, 1700000000000);
  const auto j = r.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "graph_root", "checked_at_ms", "status", "file_count", "valid_node_count",
                      "valid_edge_count", "quarantined_record_count", "unknown_schema_count",
                      "missing_required_count", "partial_write_count", "residue_files",
                      "inspections", "projection", "repair_plan"}));
}

TEST_F(IntegrityReport, CleanStorePasses) {
  ASSERT_TRUE(store.append("acme", node("acme", "acme/issue/1")));
  ASSERT_TRUE(store.append("beta", node("beta", "beta/issue/2")));
  // Endpoints are looked up across startups.
  ASSERT_TRUE(store.append_edge("acme", edge("acme/issue/1", "beta/issue/2")));
  const auto r = store.integrity_report();
  EXPECT_EQ(r.status, "pass");
  EXPECT_EQ(r.file_count, 3u);
  EXPECT_EQ(r.valid_node_count, 2u);
  EXPECT_EQ(r.valid_edge_count, 1u);
  EXPECT_TRUE(r.residue_files.empty()) << "the writers removed their locks";
}

TEST_F(IntegrityReport, FindsDamageAndProposesRepairWithoutPerformingIt) {
  const std::string good = node("acme", "acme/issue/1").dump();
  json invalid = node("acme", "acme/issue/bad");
  invalid["node_type"] = "nonsense";
  write_file(root / "acme.jsonl", good + "\n" + good + "\n\n" + invalid.dump() + "\n" +
                                      R"({"schema_version":1,"node_id":"acme/issue/t)");
  write_file(root / "edges" / "acme.jsonl",
             edge("acme/issue/1", "acme/issue/gone").dump() + "\nnot json\n");
  write_file(root / ".acme.jsonl.lock", "123 0\n");
  write_file(root / "edges" / "x.tmp", "");
  write_file(root / "deeper" / ".x.jsonl.lock", "");  // not scanned: one level only
  const auto before = snapshot();

  const auto r = store.integrity_report();
  EXPECT_EQ(r.status, "block");
  EXPECT_EQ(r.file_count, 2u);
  EXPECT_EQ(r.valid_node_count, 2u) << "duplicates counted as read";
  EXPECT_EQ(r.valid_edge_count, 1u);
  // Blank, invalid, torn (nodes) and the edge file's non-JSON line.
  EXPECT_EQ(r.quarantined_record_count, 4u);
  EXPECT_GE(r.partial_write_count, 1u);
  EXPECT_EQ(r.projection.status, "review");
  EXPECT_EQ(r.projection.duplicate_raw_node_ids, (std::vector<std::string>{"acme/issue/1"}));
  EXPECT_EQ(r.projection.raw_ids_missing_from_read_model,
            r.projection.raw_ids_missing_from_indexed_projection);
  EXPECT_NE(std::find(r.projection.raw_ids_missing_from_read_model.begin(),
                      r.projection.raw_ids_missing_from_read_model.end(), "acme/issue/bad"),
            r.projection.raw_ids_missing_from_read_model.end());
  EXPECT_EQ(r.projection.indexed_node_count, 1u);
  EXPECT_EQ(r.projection.read_model_node_count, 1u);
  EXPECT_EQ(r.projection.dangling_edges,
            (std::vector<std::string>{"acme/issue/1__relates__acme/issue/gone"}));
  EXPECT_EQ(r.residue_files, (std::vector<std::string>{(root / ".acme.jsonl.lock").string(),
                                                       (root / "edges" / "x.tmp").string()}));
  EXPECT_EQ(plan_ids(r), (std::vector<std::string>{"review-quarantined-jsonl-lines",
                                                   "review-dangling-graph-edges",
                                                   "review-graphstore-write-residue"}));
  EXPECT_EQ(r.repair_plan[0].path, root.string());
  EXPECT_EQ(r.repair_plan[1].path, (root / "edges").string());
  EXPECT_EQ(snapshot(), before) << "the report wrote, moved or deleted something";
}

TEST_F(IntegrityReport, EachFindingAloneBlocks) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::vector<std::string> plan;
  };
  const std::vector<Case> cases = {
      {"blank line", [&] { write_file(root / "a.jsonl", "\n"); },
       {"review-quarantined-jsonl-lines"}},
      {"duplicate",
       [&] {
         const auto l = node("a", "a/issue/1").dump() + "\n";
         write_file(root / "a.jsonl", l + l);
       },
       {}},
      {"dangling", [&] { write_file(root / "edges" / "a.jsonl", edge("x", "y").dump() + "\n"); },
       {"review-dangling-graph-edges"}},
      {"stale lock", [&] { write_file(root / "edges" / ".a.jsonl.lock", "1 0\n"); },
       {"review-graphstore-write-residue"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root / "edges");
    c.make();
    const auto r = store.integrity_report();
    EXPECT_EQ(r.status, "block") << c.name;
    EXPECT_EQ(plan_ids(r), c.plan) << c.name;
  }
}

TEST_F(IntegrityReport, EmbeddingCacheIsNeitherAStartupNorDamage) {
  ASSERT_TRUE(store.append("acme", node("acme", "acme/issue/1")));
  write_file(root / "embeddings.jsonl",
             R"({"node_id":"acme/issue/1","vector":[0.1,0.2]})" "\n");
  write_file(root / ".agent-push-offsets.json", R"({"/t.jsonl":12})");
  const auto r = store.integrity_report();
  EXPECT_EQ(r.status, "pass");
  EXPECT_EQ(r.file_count, 1u);
  EXPECT_EQ(store.read_all()->size(), 1u);
  EXPECT_FALSE(capture::is_startup_graph_file(root / "embeddings.jsonl"));
  EXPECT_FALSE(capture::is_startup_graph_file(root / ".agent-push-offsets.json"));
  EXPECT_TRUE(capture::is_startup_graph_file(root / "acme.jsonl"));

  // The cache growing does not invalidate the read cache's signature.
  const auto sig = capture::GraphStore::dir_sig(root);
  write_file(root / "embeddings.jsonl", std::string(100, 'x'));
  EXPECT_EQ(capture::GraphStore::dir_sig(root), sig);
}

}  // namespace
}  // namespace integrity_report_test
