#include "graph/graph_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "support/temp_home.hpp"
#include "work/work_items.hpp"

namespace graph_commands_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace graph_commands;

json node(const std::string& startup, const std::string& suffix, const std::string& created,
          json extra = json::object()) {
  json n = {{"schema_version", 1},
            {"node_id", startup + "/issue/" + suffix},
            {"startup_id", startup},
            {"node_type", "issue"},
            {"provenance", "inferred"},
            {"created_at", created},
            {"title", "Node " + suffix}};
  n.update(extra);
  return n;
}

std::vector<std::string> ids(const std::vector<json>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n["node_id"]);
  return out;
}

class GraphCommands : public ::testing::Test {
 protected:
  test_support::TempHome home;  // the HOME redaction rule reads it
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path() / "graph"}};
  void add(const json& n) { ASSERT_TRUE(store.append(n["startup_id"], n)) << n.dump(); }
  void add_edge(const std::string& startup, const json& e) {
    ASSERT_TRUE(store.append_edge(startup, e)) << e.dump();
  }
};

TEST_F(GraphCommands, EdgeValueIsAcceptedWithItsEvidenceTimeAsCreation) {
  const auto e = edge_value("acme", "acme/work_item/1", "produced", "acme/artifact/2", "why");
  EXPECT_EQ(e["edge_id"], "acme/work_item/1__produced__acme/artifact/2");
  EXPECT_EQ(e["provenance"], "confirmed");
  EXPECT_EQ(e["evidence"]["source"], "veskel");
  EXPECT_EQ(e["evidence"]["detail"], "why");
  EXPECT_FALSE(e.contains("created_at"));
  const std::string at = e["evidence"]["occurred_at"];
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << at;
  auto normalized = graph_index::normalize_edge(e, "acme");
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->created_at, at);
  add_edge("acme", e);
}

TEST(ValueText, JoinsNineFieldsLowerCasingAsciiOnly) {
  EXPECT_EQ(value_text(json{{"title", "Fix Login"}}), " fix login       ");
  EXPECT_EQ(value_text(json{{"title", "X"}, {"status", 3}}), " x       ");
  EXPECT_EQ(value_text(json::array()), std::string(8, ' '));
  EXPECT_EQ(value_text(json{{"node_id", "A/B"}, {"title", "로그인 ÉCOLE"}, {"status", "OPEN"}}),
            "a/b 로그인 École       open");
}

TEST(QueryTerms, SplitAtUnicodeSpaceAndLowerCase) {
  EXPECT_EQ(query_terms("  Billing\u3000Retry\tbilling "),
            (std::vector<std::string>{"billing", "retry", "billing"}));
  EXPECT_TRUE(query_terms(" \u00a0 ").empty());
}

TEST(GraphQueryScore, AddsThePointsOfEachTerm) {
  const json retry = {{"node_id", "a/issue/1"}, {"title", "Retry billing run"}};
  EXPECT_EQ(graph_query_score(retry, {"billing", "retry"}), 66u);
  EXPECT_EQ(graph_query_score(json{{"node_id", "a/issue/2"}, {"body", "billing failed"}},
                              {"billing", "retry"}),
            4u);
  // Id 30 + domain equal 14 + search text 4 + all 10; a partial domain gives 8; kinds 8.
  EXPECT_EQ(graph_query_score(json{{"node_id", "sales/x"}, {"domain", "Sales"}}, {"sales"}), 58u);
  EXPECT_EQ(graph_query_score(json{{"domain", "presales"}}, {"sales"}), 22u);
  EXPECT_EQ(graph_query_score(json{{"node_type", "issue"}}, {"issue"}), 22u);
  EXPECT_EQ(graph_query_score(retry, {}), 0u);
}

TEST_F(GraphCommands, QueryFiltersAndOrdersLocally) {
  add(node("acme", "1", "2024-01-01T00:00:00Z", {{"domain", "SALES"}, {"title", "Retry billing run"}}));
  add(node("acme", "2", "2024-01-02T00:00:00Z", {{"domain", "sales"}, {"body", "billing only"}}));
  add(node("acme", "3", "2024-01-03T00:00:00Z", {{"provenance", "confirmed"}, {"node_type", "change"}, {"evidence", {{"source", "git"}}}}));
  add(node("beta", "4", "2024-01-04T00:00:00Z"));

  EXPECT_EQ(ids(graph_query(store, {})),
            (std::vector<std::string>{"beta/issue/4", "acme/issue/3", "acme/issue/2", "acme/issue/1"}));
  GraphQuery q;
  q.startup_id = "acme";
  q.node_types = std::vector<std::string>{};  // an empty list filters nothing
  EXPECT_EQ(graph_query(store, q).size(), 3u);
  q.node_types = std::vector<std::string>{"change"};
  EXPECT_EQ(ids(graph_query(store, q)), (std::vector<std::string>{"acme/issue/3"}));
  q = {};
  q.provenance = std::vector<std::string>{"confirmed", "nope"};
  EXPECT_EQ(ids(graph_query(store, q)), (std::vector<std::string>{"acme/issue/3"}));
  q = {};
  q.domain = "Sales";
  EXPECT_EQ(graph_query(store, q).size(), 2u);
  q = {};
  q.text = "Billing Retry";
  EXPECT_EQ(ids(graph_query(store, q)), (std::vector<std::string>{"acme/issue/1", "acme/issue/2"}));
  q.limit = 0;
  EXPECT_TRUE(graph_query(store, q).empty());
  q = {};
  q.limit = 2;
  EXPECT_EQ(ids(graph_query(store, q)), (std::vector<std::string>{"beta/issue/4", "acme/issue/3"}));
}

TEST_F(GraphCommands, QueryUsesTheBrainOrderAndFallsBackWhenItFails) {
  add(node("acme", "1", "2024-01-01T00:00:00Z", {{"title", "deploy alpha"}}));
  add(node("acme", "2", "2024-01-02T00:00:00Z", {{"title", "deploy beta"}}));
  add(node("acme", "3", "2024-01-03T00:00:00Z", {{"title", "deploy gamma"}}));
  GraphQuery q;
  q.text = "deploy";
  std::vector<std::string> seen;
  std::string seen_query;
  BrainRanker picky = [&](const std::string& query, const std::vector<std::string>& cands,
                          std::size_t wanted) -> std::optional<RankedIndices> {
    seen_query = query;
    seen = cands;
    EXPECT_EQ(wanted, cands.size());
    return RankedIndices{{0, 0.9}, {3, 0.8}, {1, 0.1}};  // 3 is past the end
  };
  // The candidates go out in the local order (equal scores: newest first), and the answer's
  // indices point into that list.
  EXPECT_EQ(ids(graph_query(store, q, picky)),
            (std::vector<std::string>{"acme/issue/3", "acme/issue/2"}));
  EXPECT_EQ(seen_query, "deploy");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], value_text(node("acme", "3", "2024-01-03T00:00:00Z", {{"title", "deploy gamma"}})));
  EXPECT_EQ(seen[2], value_text(node("acme", "1", "2024-01-01T00:00:00Z", {{"title", "deploy alpha"}})));

  const std::vector<std::string> local = {"acme/issue/3", "acme/issue/2", "acme/issue/1"};
  for (BrainRanker down : {BrainRanker{},
                           BrainRanker{[](auto&, auto&, auto) { return std::optional<RankedIndices>{}; }},
                           BrainRanker{[](auto&, auto&, auto) { return std::optional(RankedIndices{}); }}})
    EXPECT_EQ(ids(graph_query(store, q, down)), local);

  // One match, or no terms: the service is not asked.
  int calls = 0;
  BrainRanker counting = [&](auto&, auto&, auto) {
    ++calls;
    return std::optional<RankedIndices>{};
  };
  q.text = "gamma";
  EXPECT_EQ(graph_query(store, q, counting).size(), 1u);
  q.text.reset();
  EXPECT_EQ(graph_query(store, q, counting).size(), 3u);
  EXPECT_EQ(calls, 0);
}

TEST_F(GraphCommands, CandidateTextsAreCutAt400Characters) {
  add(node("acme", "1", "2024-01-01T00:00:00Z", {{"body", "deploy " + std::string(300, 'x') + [] { std::string s; for (int i = 0; i < 300; ++i) s += "가"; return s; }()}}));
  add(node("acme", "2", "2024-01-02T00:00:00Z", {{"body", "deploy"}}));
  std::vector<std::string> seen;
  BrainRanker keep = [&](auto&, const std::vector<std::string>& c, auto) {
    seen = c;
    return std::optional<RankedIndices>{};
  };
  GraphQuery q;
  q.text = "deploy";
  (void)graph_query(store, q, keep);
  ASSERT_EQ(seen.size(), 2u);
  // Equal scores: the newer (short) node is the first candidate.
  EXPECT_EQ(seen[0], value_text((*store.read_all())[1])) << "a short text is sent whole";
  std::size_t chars = 0;
  for (unsigned char c : seen[1]) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 400u);
}

TEST_F(GraphCommands, WorkItemsCarryDerivedStatusAndLatestActivity) {
  auto typed = [](const std::string& id, const std::string& type, const std::string& created,
                  json extra = json::object()) {
    json n = node("acme", id, created, extra);
    n["node_id"] = "acme/" + type + "/" + id;
    n["node_type"] = type;
    return n;
  };
  add(typed("w", "work_item", "2024-01-01T00:00:00Z", {{"status", "open"}}));
  add(typed("idle", "work_item", "2024-01-01T00:00:00Z"));
  add(typed("a1", "action", "2024-01-02T00:00:00Z", {{"action_kind", "run_tests"}}));
  add(typed("a2", "action", "2024-01-04T00:00:00Z", {{"action_kind", "note"}, {"title", "Latest"}}));
  add(typed("a3", "action", "2024-01-03T00:00:00Z", {{"work_item_status_after", "needs_user"}}));
  for (const auto* a : {"a1", "a2", "a3"})
    add_edge("acme", edge_value("acme", "acme/work_item/w", "created_from",
                                std::string("acme/action/") + a, ""));

  GraphQuery q;
  q.node_types = std::vector<std::string>{"work_item"};
  const auto out = graph_query(store, q);
  ASSERT_EQ(out.size(), 2u);
  const auto& w = out[0]["node_id"] == "acme/work_item/w" ? out[0] : out[1];
  const auto& idle = out[0]["node_id"] == "acme/work_item/w" ? out[1] : out[0];
  EXPECT_EQ(w["status"], "needs_user");
  EXPECT_EQ(w["activity_count"], 3);
  EXPECT_EQ(w["last_action_at"], "2024-01-04T00:00:00Z");
  EXPECT_EQ(w["last_action_title"], "Latest");
  EXPECT_EQ(w["last_action_kind"], "note");
  EXPECT_EQ(idle["status"], "new");
  EXPECT_EQ(idle["activity_count"], 0);
  EXPECT_FALSE(idle.contains("last_action_at"));
  EXPECT_FALSE(idle.contains("last_action_kind"));

  // The one-pass index agrees with the work-item module's own reading.
  const auto activity = work_items::work_item_activity("acme/work_item/w", *store.read_all(),
                                                       *store.read_edges_all());
  EXPECT_EQ(activity.size(), 3u);
  EXPECT_EQ(activity.front()["node_id"], "acme/action/a2");
  // Stored records are unchanged.
  for (const auto& n : *store.read_all())
    if (n["node_id"] == "acme/work_item/idle") EXPECT_FALSE(n.contains("status"));
}

TEST_F(GraphCommands, WorkItemEnrichmentAgreesWithTheWorkItemModule) {
  // Several items sharing nodes, edges both ways, kinds that do not link, a duplicate line and
  // a type that is not activity: the query's one-pass index must match the module item by item.
  const char* kinds[] = {"created_from", "produced", "mentions", "verifies", "fixed_by", "blocks"};
  const char* types[] = {"action", "artifact", "change", "evidence", "work_item"};
  for (int i = 0; i < 30; ++i) {
    json n = node("acme", std::to_string(i), fmt::format("2024-01-{:02}T00:00:00Z", 1 + i % 5),
                  {{"work_item_status_after", i % 4 ? json(nullptr) : json("s" + std::to_string(i))},
                   {"action_kind", "k" + std::to_string(i)}});
    n["node_type"] = types[i % 5];
    if (n["work_item_status_after"].is_null()) n.erase("work_item_status_after");
    add(n);
  }
  for (int i = 0; i < 60; ++i) {
    const auto a = "acme/issue/" + std::to_string(i % 30);
    const auto b = "acme/issue/" + std::to_string((i * 7 + 3) % 30);
    add_edge("acme", edge_value("acme", i % 2 ? a : b, kinds[i % 6], i % 2 ? b : a, ""));
  }
  const auto nodes = store.read_all();
  const auto edges = store.read_edges_all();
  GraphQuery q;
  q.node_types = std::vector<std::string>{"work_item"};
  q.limit = 1000;
  const auto out = graph_query(store, q);
  ASSERT_FALSE(out.empty());
  for (const auto& item : out) {
    const std::string id = item["node_id"];
    const json* original = nullptr;
    for (const auto& n : *nodes)
      if (n["node_id"] == id) original = &n;
    const auto activity = work_items::work_item_activity(id, *nodes, *edges);
    EXPECT_EQ(item["activity_count"], activity.size()) << id;
    EXPECT_EQ(item["status"], work_items::derived_work_item_status(*original, activity)) << id;
    if (!activity.empty()) {
      EXPECT_EQ(item["last_action_title"], activity.front()["title"]) << id;
      EXPECT_EQ(item["last_action_kind"], activity.front()["action_kind"]) << id;
    }
  }
}

TEST_F(GraphCommands, PreviewsSelectRedactAndProject) {
  add(node("acme", "1", "2024-01-01T00:00:00Z",
           {{"title", "token ghp_abcdefghijklmnopqrstuvwxyz0123456789 leaked"},
            {"api_key", "s3cret"},
            {"meta", {{"authorization", "Bearer abc"}}},
            {"domain", "ops"}}));
  add(node("beta", "2", "2024-01-02T00:00:00Z"));
  add_edge("acme", edge_value("acme", "acme/issue/1", "relates_to", "beta/issue/2", ""));
  json bare = edge_value("acme", "beta/issue/2", "relates_to", "acme/issue/1", "");
  bare.erase("startup_id");
  add_edge("acme", bare);

  const auto all = graph_cloud_sync_preview(store, std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].size(), 6u);
  EXPECT_EQ(all[0]["domain"], "ops");
  EXPECT_EQ(all[1]["domain"], nullptr);
  const std::string title = all[0]["title"];
  EXPECT_NE(title.find("[REDACTED]"), std::string::npos) << title;
  EXPECT_EQ(title.find("ghp_"), std::string::npos) << title;
  EXPECT_TRUE(graph_cloud_sync_preview(store, std::nullopt, 0).empty());
  EXPECT_EQ(graph_cloud_sync_preview(store, "beta", 5000).size(), 1u);

  const auto support = graph_support_export_preview(store, std::nullopt, std::nullopt);
  EXPECT_EQ(support["boundary"], "support_export_log_copy");
  EXPECT_EQ(support["sensitivity"], "public_redacted_projection");
  EXPECT_EQ(support["startup_id"], nullptr);
  EXPECT_EQ(support["counts"], (json{{"nodes", 2}, {"edges", 2}}));
  EXPECT_EQ(support["nodes"][0]["api_key"], "[REDACTED]");
  EXPECT_EQ(support["nodes"][0]["meta"]["authorization"], "[REDACTED]");
  EXPECT_EQ(support["raw_local_graph_policy"],
            "GraphStore append/read remain raw local-private; this preview is the external "
            "support/export/log-copy boundary.");

  const auto acme = graph_support_export_preview(store, "acme", std::nullopt);
  EXPECT_EQ(acme["counts"], (json{{"nodes", 1}, {"edges", 1}})) << "the edge without startup_id";
  const auto none = graph_support_export_preview(store, "nobody", 1);
  EXPECT_EQ(none["startup_id"], "nobody");
  EXPECT_EQ(none["counts"], (json{{"nodes", 0}, {"edges", 0}}));
  EXPECT_EQ(graph_support_export_preview(store, std::nullopt, 1)["counts"],
            (json{{"nodes", 1}, {"edges", 1}}));
}

TEST_F(GraphCommands, PreviewLimitsDefaultTo500AndCapAt2000) {
  const fs::path file = store.node_file_for("big");
  std::string lines;
  for (int i = 0; i < 2100; ++i) lines += node("big", std::to_string(i), "2024-01-01T00:00:00Z").dump() + "\n";
  test_support::write_file(file, lines);
  EXPECT_EQ(graph_cloud_sync_preview(store, std::nullopt, std::nullopt).size(), 500u);
  EXPECT_EQ(graph_cloud_sync_preview(store, std::nullopt, 5000).size(), 2000u);
  GraphQuery q;
  EXPECT_EQ(graph_query(store, q).size(), 80u);
  q.limit = 50000;
  EXPECT_EQ(graph_query(store, q).size(), 2100u);
}

}  // namespace
}  // namespace graph_commands_test
