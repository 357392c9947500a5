// The commands that read the compact snapshots answer byte for byte what the nlohmann
// records give, on a graph of varied records: unicode and escapes, big and negative numbers,
// doubles, nested values, duplicate keys, work items with activity, superseded nodes, and
// lines that are not records.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"
#include "graph/graph_index.hpp"
#include "graph/memory_internal.hpp"
#include "graph/memory_recall.hpp"
#include "support/temp_home.hpp"

namespace record_answers_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void append_raw(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string dumps(const std::vector<json>& values) {
  std::string out;
  for (const auto& v : values) out += v.dump() + "\n";
  return out;
}

struct VariedGraph {
  test_support::TempDir dir;
  fs::path root = dir.path() / "graph";
  std::unique_ptr<capture::GraphStore> store;

  VariedGraph() {
    fs::create_directories(root / "edges");
    const char* types[] = {"work_item", "action", "artifact", "decision", "learning", "document"};
    const char* words[] = {"deploy", "Billing", "café", "日本語", "latency", "refund"};
    std::string acme, beta, edges;
    for (int i = 0; i < 240; ++i) {
      const std::string s = (i / 6) % 2 ? "acme" : "beta";  // runs of six, one of each type
      const std::string type = types[i % 6];
      json n = {{"schema_version", 1},
                {"node_id", fmt::format("{}/{}/{}", s, type, i)},
                {"startup_id", s},
                {"node_type", type},
                {"provenance", i % 4 == 0 ? "confirmed" : i % 4 == 1 ? "inferred" : "hypothesis"},
                {"created_at", fmt::format("2026-0{}-{:02}T10:00:00Z", 1 + i % 9, 1 + i % 27)},
                {"title", fmt::format("{} {} \"q\" \\ item {}", words[i % 6], words[(i / 6) % 6], i)},
                {"body", fmt::format("Body {} with\ttab, line\nbreak, emoji 😀 and token ghp_{}", i,
                                     std::string(36, 'a' + static_cast<char>(i % 26)))},
                {"domain", i % 5 ? "Build" : "sales"},
                {"big", 18446744073709551615ULL - static_cast<unsigned>(i)},
                {"neg", -i - 1},
                {"ratio", 0.1 * i},
                {"nested", {{"list", {1, "two", nullptr, true, json::object(), json::array()}}, {"k", "v"}}}};
      if (i % 4 == 0) n["evidence"] = {{"source", "agent"}, {"occurred_at", n["created_at"]}};
      if (type == "work_item") n["status"] = i % 2 ? "open" : "done";
      if (type == "action") {
        n["action_kind"] = "shell";
        if (i % 12 == 1) n["work_item_status_after"] = "blocked";
      }
      if (type == "artifact") n["artifact_type"] = i % 2 ? "input_evidence" : "report";
      if (i % 17 == 0) n["invalid_at"] = "2026-02-02T00:00:00Z";
      if (i % 19 == 0) n["invalid_at"] = "";
      (s == "acme" ? acme : beta) += n.dump() + "\n";
      // Activity: each work item links the next two nodes of its startup.
      if (type == "work_item")
        for (int k : {1, 2}) {
          const std::string to = fmt::format("{}/{}/{}", s, types[(i + k) % 6], i + k);
          edges += graph_commands::edge_value(s, n["node_id"].get<std::string>(),
                                              k == 1 ? "produced" : "created_from", to, "test")
                       .dump() +
                   "\n";
        }
      if (i % 10 == 4 && i >= 12) {
        const std::string from = n["node_id"].get<std::string>();
        const std::string to = fmt::format("{}/{}/{}", s, types[(i - 12) % 6], i - 12);
        json e = {{"schema_version", 1}, {"edge_id", from + "__supersedes__" + to}, {"from", from},
                  {"to", to}, {"kind", "supersedes"}, {"provenance", "inferred"}};
        if (i % 20 == 4) e["created_at"] = "2026-03-03T00:00:00Z";
        edges += e.dump() + "\n";
      }
    }
    // Lines written by hand: unsorted and duplicate keys, escapes kept as text, not records.
    acme += R"({"title":"hand \u00e9crit \/ \u0001","schema_version":1,"startup_id":"acme","node_id":"acme/decision/h1","node_type":"decision","provenance":"inferred","created_at":"2026-09-09T00:00:00Z","domain":"build","domain":"Build","x":1e2,"y":-0,"z":1.5e-7})"
            "\n";
    acme += "not json\n{\"schema_version\":1}\n";
    append_raw(root / "acme.jsonl", acme);
    append_raw(root / "beta.jsonl", beta + R"({"schema_version":1,"node_id":"beta/x/torn")");
    append_raw(root / "edges" / "acme.jsonl", edges);
    capture::GraphStoreOptions o;
    o.root = root;
    store = std::make_unique<capture::GraphStore>(o);
  }
};

TEST(CompactAnswers, GraphQueryAnswersAsThePassOverEveryRecord) {
  VariedGraph g;
  std::vector<graph_commands::GraphQuery> queries(9);
  queries[1].text = "deploy";
  queries[2].text = "café 日本語 billing";
  queries[3].startup_id = "acme";
  queries[3].node_types = std::vector<std::string>{"work_item", "action"};
  queries[4].provenance = std::vector<std::string>{"confirmed"};
  queries[4].domain = "build";
  queries[5].text = "item";
  queries[5].limit = 7;
  queries[6].text = "blocked open";
  queries[6].node_types = std::vector<std::string>{"work_item"};
  queries[7].limit = 1000;
  queries[8].text = "no such words anywhere";
  for (std::size_t k = 0; k < queries.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(dumps(graph_commands::graph_query(*g.store, queries[k])),
              dumps(graph_commands::graph_query_scan(*g.store, queries[k])));
  }
  // The graph gives the comparisons something to compare: matches, and enriched work items.
  const auto all = graph_commands::graph_query(*g.store, queries[7]);
  EXPECT_GT(all.size(), 200u);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const json& n) { return n.value("activity_count", 0) > 0 && n.contains("last_action_title"); }));
  EXPECT_FALSE(graph_commands::graph_query(*g.store, queries[2]).empty());
}

TEST(CompactAnswers, MemoryQueryAnswersAsTheActiveCopies) {
  VariedGraph g;
  std::vector<memory::MemoryQuery> queries(8);
  queries[1].startup_id = "acme";
  queries[2].node_types = std::vector<std::string>{"decision", "learning"};
  queries[3].domains = std::vector<std::string>{"sales"};
  queries[4].text = "CAFÉ";
  queries[5].include_invalidated = true;
  queries[5].limit = 500;
  queries[6].limit = 0;
  queries[7].startup_id = "beta";
  queries[7].include_invalidated = true;
  queries[7].limit = 100;
  for (std::size_t k = 0; k < queries.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(dumps(memory::query_active_nodes(*g.store, queries[k])),
              dumps(memory::query_nodes(memory::read_all_active(*g.store), queries[k])));
  }
  const auto with_inactive = memory::query_active_nodes(*g.store, queries[5]);
  EXPECT_TRUE(std::any_of(with_inactive.begin(), with_inactive.end(),
                          [](const json& n) { return n.contains("superseded_by"); }));
  EXPECT_FALSE(memory::query_active_nodes(*g.store, queries[4]).empty());
}

// The supersession rule read straight off the tree records, one node at a time: a node without
// `invalid_at` is retired by the last "supersedes" edge of its startup (the edge's own
// `startup_id`, else the common prefix of its ends) whose both ends are stored nodes there.
std::vector<memory::detail::Mark> reference_marks(const capture::RecordList& nodes,
                                                  const capture::RecordList& edges) {
  auto str = [](const json& o, const char* key) -> std::optional<std::string> {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto stored = [&](const std::string& startup, const std::string& id) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const json& n) {
      return str(n, "startup_id") == startup && str(n, "node_id") == id;
    });
  };
  std::vector<memory::detail::Mark> marks;
  for (std::size_t row = 0; row < nodes.size(); ++row) {
    const json& n = nodes[row];
    const auto id = str(n, "node_id"), sid = str(n, "startup_id");
    if (!id || !sid || n.contains("invalid_at")) continue;
    std::optional<memory::detail::Mark> last;
    for (const json& e : edges) {
      const auto kind = str(e, "kind"), from = str(e, "from"), to = str(e, "to");
      if (kind != "supersedes" || !from || !to || *to != *id) continue;
      std::string startup;
      if (const auto own = str(e, "startup_id")) {
        startup = *own;
      } else {
        const std::string a = from->substr(0, from->find('/')), b = to->substr(0, to->find('/'));
        if (a.empty() || a != b) continue;
        startup = a;
      }
      if (startup != *sid || !stored(startup, *from)) continue;
      const auto created = str(e, "created_at");
      last = memory::detail::Mark{row, *from, created && !created->empty() ? *created : "superseded"};
    }
    if (last) marks.push_back(*last);
  }
  return marks;
}

TEST(CompactAnswers, ActiveCopiesAreTheStoredRecordsWithTheirMarks) {
  VariedGraph g;
  // As they were made from the tree snapshots.
  const auto nodes = g.store->read_all();
  const auto edges = g.store->read_edges_all();
  capture::Records expect = nodes->to_records();
  const auto tree_marks = reference_marks(*nodes, *edges);
  ASSERT_FALSE(tree_marks.empty());
  for (const auto& m : tree_marks) {
    expect[m.row]["invalid_at"] = m.invalid_at;
    expect[m.row]["superseded_by"] = m.successor;
  }
  EXPECT_EQ(dumps(memory::read_all_active(*g.store)), dumps(expect));
  const auto compact_marks = memory::detail::supersession_marks(*g.store->records(), *g.store->edge_records());
  ASSERT_EQ(compact_marks.size(), tree_marks.size());
  for (std::size_t i = 0; i < tree_marks.size(); ++i) {
    EXPECT_EQ(compact_marks[i].row, tree_marks[i].row);
    EXPECT_EQ(compact_marks[i].successor, tree_marks[i].successor);
    EXPECT_EQ(compact_marks[i].invalid_at, tree_marks[i].invalid_at);
  }
}

// The previews as they were made from the nlohmann records: the first records of the startup,
// redacted.
std::vector<json> redacted_reference(const capture::RecordList& records, const std::optional<std::string>& startup,
                                     std::size_t max) {
  std::vector<json> out;
  for (const auto& r : records) {
    if (out.size() >= max) break;
    if (startup && r.value("startup_id", json()) != json(*startup)) continue;
    out.push_back(graph_index::redact_graph_value(r));
  }
  return out;
}

TEST(CompactAnswers, ExportPreviewsAnswerAsFromTheStoredRecords) {
  VariedGraph g;
  for (const auto& startup : {std::optional<std::string>(), std::optional<std::string>("acme")}) {
    for (const std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(5)}) {
      const std::size_t max = std::min<std::uint64_t>(limit.value_or(graph_commands::kPreviewDefaultLimit),
                                                      graph_commands::kPreviewMaxLimit);
      const auto nodes = redacted_reference(*g.store->read_all(), startup, max);
      const auto edges = redacted_reference(*g.store->read_edges_all(), startup, max);
      const json support = graph_commands::graph_support_export_preview(*g.store, startup, limit);
      EXPECT_EQ(support["nodes"].dump(), json(nodes).dump());
      EXPECT_EQ(support["edges"].dump(), json(edges).dump());
      std::vector<json> cloud;
      for (const auto& n : nodes) {
        json p = json::object();
        for (const char* key : {"created_at", "domain", "node_id", "node_type", "startup_id", "title"})
          p[key] = n.contains(key) ? n[key] : json(nullptr);
        cloud.push_back(p);
      }
      EXPECT_EQ(dumps(graph_commands::graph_cloud_sync_preview(*g.store, startup, limit)), dumps(cloud));
    }
  }
}

}  // namespace
}  // namespace record_answers_test
