#include "graph/graph_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "graph/graph_commands.hpp"
#include "support/temp_home.hpp"

namespace graph_search_test {
namespace {

using nlohmann::json;
using graph_commands::GraphQuery;

json node(const std::string& startup, const std::string& id, const std::string& type,
          const std::string& created, const std::string& title, json extra = json::object()) {
  json n = {{"schema_version", 1}, {"node_id", id},        {"startup_id", startup},
            {"node_type", type},   {"provenance", "inferred"}, {"created_at", created},
            {"title", title}};
  n.update(extra);
  return n;
}

std::vector<std::string> ids(const std::vector<json>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n["node_id"]);
  return out;
}

const json kGit = {{"provenance", "confirmed"}, {"evidence", {{"source", "git"}}}};

json merged(json a, const json& b) {
  a.update(b);
  return a;
}

// Nodes meant to trip a term index: case, Unicode that ASCII folding leaves alone, punctuation,
// words that run into each other, fields whose ends meet at a blank, equal times, work items
// whose derived status differs from the stored one, and fields that are not strings.
std::vector<json> varied_nodes() {
  std::vector<json> v;
  v.push_back(node("acme", "acme/issue/1", "issue", "2024-01-01T00:00:00Z", "Retry billing",
                   {{"body", "Billing failed\nretry at NOON"}, {"domain", "Sales"}}));
  v.push_back(node("acme", "acme/issue/2", "issue", "2024-01-02T00:00:00Z", "retry-billing!",
                   {{"domain", "presales"}, {"risk", "HIGH"}}));
  v.push_back(node("acme", "acme/issue/3", "issue", "2024-01-02T00:00:00Z", "Größe Straße ÜBER",
                   {{"body", "über größe"}, {"domain", "ops"}}));
  v.push_back(node("acme", "acme/issue/3retry", "issue", "2024-01-02T00:00:00Z", "tryout",
                   {{"body", "relogin log in login"}, {"domain", nullptr}}));
  v.push_back(node("acme", "acme/artifact/4", "artifact", "2024-01-03T00:00:00Z", "日本語のテキスト",
                   merged({{"artifact_type", "Screen_Receipt"}, {"body", "emoji 🚀 here"},
                           {"domain", "SALES"}},
                          kGit)));
  v.push_back(node("acme", "acme/work_item/5", "work_item", "2024-01-04T00:00:00Z",
                   "Open billing work", {{"status", "open"}, {"domain", "sales"}}));
  v.push_back(node("acme", "acme/action/6", "action", "2024-01-05T00:00:00Z", "did the retry",
                   {{"action_kind", "Retry_Run"}, {"work_item_status_after", "Done"}}));
  v.push_back(node("acme", "acme/work_item/7", "work_item", "2024-01-04T00:00:00Z", "idle item",
                   {{"status", "blocked"}, {"body", "a.b/c path"}}));
  v.push_back(node("beta", "beta/issue/8", "issue", "2024-01-01T00:00:00Z", "BILLING in beta",
                   merged({{"domain", "Sales"}, {"status", 7}, {"risk", nullptr}}, kGit)));
  v.push_back(node("beta", "beta/work_item/9", "work_item", "2024-01-06T00:00:00Z", "beta retry",
                   {{"status", "in_progress"}, {"domain", "ops"}}));
  v.push_back(node("beta", "beta/evidence/10", "evidence", "2024-01-06T00:00:00Z", "x",
                   {{"body", std::string(300, 'b') + "billing"}}));
  v.push_back(node("beta", "beta/change/11", "change", "", "change with no time", kGit));
  // "queued" is only in the stored status, which the linked action overrides.
  v.push_back(node("acme", "acme/work_item/14", "work_item", "2024-01-03T00:00:00Z", "plain",
                   {{"status", "queued"}}));
  v.push_back(node("acme", "acme/issue/15", "issue", "2024-01-03T12:00:00Z", "plain"));
  return v;
}

class GraphSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& n : varied_nodes()) add(n);
    add_edge("acme", graph_commands::edge_value("acme", "acme/work_item/5", "produced",
                                                "acme/action/6", "t"));
    add_edge("acme", graph_commands::edge_value("acme", "acme/work_item/14", "produced",
                                                "acme/action/6", "t"));
    add_edge("beta", graph_commands::edge_value("beta", "beta/work_item/9", "relates_to",
                                                "beta/evidence/10", "t"));
  }
  void add(const json& n) { ASSERT_TRUE(store.append(n["startup_id"], n)) << n.dump(); }
  void add_edge(const std::string& startup, const json& e) {
    ASSERT_TRUE(store.append_edge(startup, e)) << e.dump();
  }

  test_support::TempHome home;
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path() / "graph"}};
};

std::string describe(const GraphQuery& q) {
  json d = json::object();
  if (q.startup_id) d["startup"] = *q.startup_id;
  if (q.node_types) d["types"] = *q.node_types;
  if (q.provenance) d["provenance"] = *q.provenance;
  if (q.domain) d["domain"] = *q.domain;
  if (q.text) d["text"] = *q.text;
  if (q.limit) d["limit"] = *q.limit;
  return d.dump();
}

// Every text of the table against every filter and limit: the indexed answer (records, enriched
// keys and order) is the plain scan's.
TEST_F(GraphSearch, IndexedQueryAnswersAsThePlainScan) {
  const std::vector<std::optional<std::string>> texts = {
      std::nullopt, "", "   ", "retry", "RETRY", "Retry billing", "billing billing", "billing\tretry",
      "retry\u3000billing", "ü", "Ü", "größe", "straße", "日本", "テキスト", "🚀", "-", "!", "/",
      "a.b/c", "e", "3retry", "issue/3retry", "1retry", "ginlog", "login", "sales", "Sales",
      "presales", "ales", "work_item", "screen_receipt", "retry_run", "open", "done", "in_progress",
      "new", "blocked", "queued", "queued plain", "high", "noon", "x", "b", std::string(301, 'b'), "nothing-matches-this"};
  std::vector<GraphQuery> filters(1);
  auto with = [&](auto set) {
    GraphQuery q;
    set(q);
    filters.push_back(q);
  };
  with([](GraphQuery& q) { q.startup_id = "acme"; });
  with([](GraphQuery& q) { q.startup_id = "nobody"; });
  with([](GraphQuery& q) { q.node_types = std::vector<std::string>{}; });
  with([](GraphQuery& q) { q.node_types = std::vector<std::string>{"work_item", "artifact"}; });
  with([](GraphQuery& q) { q.node_types = std::vector<std::string>{"no_such_type"}; });
  with([](GraphQuery& q) { q.provenance = std::vector<std::string>{"confirmed"}; });
  with([](GraphQuery& q) { q.domain = "SALES"; });
  with([](GraphQuery& q) { q.domain = "nowhere"; });
  with([](GraphQuery& q) {
    q.startup_id = "acme";
    q.node_types = std::vector<std::string>{"issue", "work_item"};
    q.domain = "sales";
  });
  const std::vector<std::optional<std::uint64_t>> limits = {std::nullopt, 0, 1, 3, 100000};

  for (const auto& text : texts)
    for (const auto& f : filters)
      for (const auto& limit : limits) {
        GraphQuery q = f;
        q.text = text;
        q.limit = limit;
        EXPECT_EQ(graph_commands::graph_query(store, q), graph_commands::graph_query_scan(store, q))
            << describe(q);
      }
}

// A query with text really narrows and orders (the table above would also pass if both were
// empty).
TEST_F(GraphSearch, TextQueriesRankByKeywordScoreThenTime) {
  GraphQuery q;
  q.text = "retry";
  EXPECT_EQ(ids(graph_commands::graph_query(store, q)),
            (std::vector<std::string>{"acme/action/6", "acme/issue/3retry", "beta/work_item/9",
                                      "acme/issue/2", "acme/issue/1"}));
  q.text = "open";  // stored on the work item, but its derived status is "Done"
  const auto out = graph_commands::graph_query(store, q);
  ASSERT_EQ(ids(out), (std::vector<std::string>{"acme/work_item/5"}));
  EXPECT_EQ(out[0]["status"], "Done");
  EXPECT_EQ(out[0]["last_action_kind"], "Retry_Run");
  // Kept for its stored status but scored on the derived one: it ties with the newer issue.
  q.text = "queued plain";
  EXPECT_EQ(ids(graph_commands::graph_query(store, q)),
            (std::vector<std::string>{"acme/issue/15", "acme/work_item/14"}));
}

// The service sees the same candidates (work items with their derived status, cut at 400
// characters) and its order, duplicates and stray indices are honoured the same way.
TEST_F(GraphSearch, BrainRankingSeesTheSameCandidates) {
  for (const char* text : {"billing", "retry b", "done open", "queued plain", "zzz"}) {
    std::vector<std::vector<std::string>> seen;
    std::vector<std::string> queries;
    graph_commands::BrainRanker ranker = [&](const std::string& query,
                                             const std::vector<std::string>& candidates,
                                             std::size_t wanted) {
      queries.push_back(query);
      seen.push_back(candidates);
      graph_commands::RankedIndices order;
      for (std::size_t i = wanted; i-- > 0;) order.emplace_back(i, 0.0);
      order.emplace_back(0, 0.0);
      order.emplace_back(wanted + 5, 0.0);
      return std::optional(order);
    };
    GraphQuery q;
    q.text = text;
    const auto indexed = graph_commands::graph_query(store, q, ranker);
    const auto scanned = graph_commands::graph_query_scan(store, q, ranker);
    EXPECT_EQ(indexed, scanned) << text;
    ASSERT_EQ(seen.size(), queries.size());
    if (seen.size() == 2) {
      EXPECT_EQ(seen[0], seen[1]) << text;
      EXPECT_EQ(queries[0], queries[1]) << text;
    } else {
      EXPECT_TRUE(seen.empty()) << text;  // fewer than two kept: no service call either way
    }
  }
}

// Writes hand out new snapshots: the index follows them, including an edge that changes a
// work item's derived status while the nodes stay the same.
TEST_F(GraphSearch, AnswersFollowWritesAndOtherStores) {
  GraphQuery q;
  q.text = "billing";
  q.limit = 100;
  const auto before = graph_commands::graph_query(store, q);
  add(node("acme", "acme/issue/12", "issue", "2024-02-01T00:00:00Z", "late billing"));
  EXPECT_EQ(graph_commands::graph_query(store, q), graph_commands::graph_query_scan(store, q));
  EXPECT_EQ(graph_commands::graph_query(store, q).size(), before.size() + 1);

  q.text = "idle";
  ASSERT_EQ(graph_commands::graph_query(store, q).at(0)["status"], "blocked");
  add(node("acme", "acme/artifact/13", "artifact", "2024-02-02T00:00:00Z", "note",
           {{"artifact_type", "memo"}}));
  add_edge("acme", graph_commands::edge_value("acme", "acme/work_item/7", "produced",
                                              "acme/artifact/13", "t"));
  const auto after = graph_commands::graph_query(store, q);
  ASSERT_EQ(ids(after), (std::vector<std::string>{"acme/work_item/7"}));
  EXPECT_EQ(after[0]["status"], "remembered");
  EXPECT_EQ(after[0]["activity_count"], 1);
  EXPECT_EQ(after, graph_commands::graph_query_scan(store, q));

  test_support::TempDir other_dir;
  capture::GraphStore other{capture::GraphStoreOptions{.root = other_dir.path() / "graph"}};
  ASSERT_TRUE(other.append("zeta", node("zeta", "zeta/issue/1", "issue", "2024-01-01T00:00:00Z",
                                        "billing elsewhere")));
  q.text = "billing";
  EXPECT_EQ(ids(graph_commands::graph_query(other, q)), (std::vector<std::string>{"zeta/issue/1"}));
  EXPECT_EQ(graph_commands::graph_query(store, q), graph_commands::graph_query_scan(store, q));
}

// With one startup file, an append extends the store's unshared snapshot where it lies: the
// index must still see the new node, not take the grown list for the one it indexed.
TEST(GraphSearchOneFile, AnAppendToTheOnlyFileReachesTheNextQuery) {
  test_support::TempHome home;
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path() / "graph"}};
  ASSERT_TRUE(store.append("solo", node("solo", "solo/issue/1", "issue", "2024-01-01T00:00:00Z",
                                        "billing one")));
  GraphQuery q;
  q.text = "billing";
  ASSERT_EQ(ids(graph_commands::graph_query(store, q)), (std::vector<std::string>{"solo/issue/1"}));
  ASSERT_TRUE(store.append("solo", node("solo", "solo/issue/2", "issue", "2024-01-02T00:00:00Z",
                                        "billing two")));
  EXPECT_EQ(ids(graph_commands::graph_query(store, q)),
            (std::vector<std::string>{"solo/issue/2", "solo/issue/1"}));
  EXPECT_EQ(graph_commands::graph_query(store, q), graph_commands::graph_query_scan(store, q));
}

// Enough work items for their derived statuses to be worked out in ranges side by side (on a
// machine with more than one core), several linked to the same action and some to none, the
// answers (their derived statuses and activity) and order those of the plain scan, on a cold
// build and after an append of another action.
TEST(GraphSearchManyItems, DerivedStatusesOfManyWorkItemsAnswerAsThePlainScan) {
  test_support::TempHome home;
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path() / "graph"}};
  capture::Records nodes, edges;
  constexpr std::size_t kItems = 20000;
  for (std::size_t i = 0; i < kItems; ++i) {
    const std::string item = fmt::format("acme/work_item/{}", i);
    nodes.push_back(node("acme", item, "work_item", fmt::format("2024-01-01T{:02}:{:02}:00Z", i % 24, i % 60),
                         fmt::format("item {}", i), {{"status", i % 5 ? "queued" : "open"}}));
    if (i % 3 == 0) {
      const std::string action = fmt::format("acme/action/{}", i / 6);
      if (i % 6 == 0)
        nodes.push_back(node("acme", action, "action", "2024-01-02T00:00:00Z", "ran it",
                             {{"work_item_status_after", i % 4 ? "Done" : "blocked"}}));
      edges.push_back(graph_commands::edge_value("acme", item, "produced", action, "t"));
    }
  }
  for (const auto& outcome : store.append_batch("acme", nodes)) ASSERT_TRUE(outcome) << outcome.error();
  for (const auto& outcome : store.append_edge_batch("acme", edges)) ASSERT_TRUE(outcome) << outcome.error();
  auto expect_as_scan = [&] {
    // Every item's answer carries its derived status and activity ("item" keeps them all).
    for (const char* text : {"item", "queued", "open", "item 1", "ran it"}) {
      GraphQuery q;
      q.text = text;
      q.limit = 100000;
      const auto got = graph_commands::graph_query(store, q);
      EXPECT_FALSE(got.empty()) << text;
      EXPECT_EQ(got, graph_commands::graph_query_scan(store, q)) << text;
    }
  };
  expect_as_scan();
  ASSERT_TRUE(store.append("acme", node("acme", "acme/action/x", "action", "2024-01-03T00:00:00Z", "late",
                                        {{"work_item_status_after", "blocked"}})));
  expect_as_scan();
}

// Growing the index by appending a snapshot's new tail gives the index built in one go.
TEST(SearchIndex, AppendingATailEqualsBuildingAtOnce) {
  auto nodes = varied_nodes();
  for (int i = 0; i < 30; ++i)
    nodes.push_back(node("acme", fmt::format("acme/issue/x{}", i), "issue",
                         fmt::format("2024-01-0{}T00:00:00Z", i % 7), fmt::format("Item {}", i % 4)));
  graph_search::SearchIndex whole;
  whole.append(nodes);
  graph_search::SearchIndex grown;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{20}, nodes.size()}) {
    grown.append(std::vector<json>(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(n)));
    ASSERT_EQ(grown.size(), n);
  }
  EXPECT_TRUE(std::ranges::equal(grown.newest_first(), whole.newest_first()));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(grown.text(i), whole.text(i));
    EXPECT_EQ(grown.text(i), graph_commands::value_text(nodes[i]));
    EXPECT_EQ(grown.rank(i), whole.rank(i));
    EXPECT_EQ(grown.domains().code(i), whole.domains().code(i));
  }
  for (const char* term : {"item", "1", "retry", "sales", "ü"}) {
    std::vector<std::uint8_t> a, b;
    whole.find(term, a);
    grown.find(term, b);
    EXPECT_EQ(a, b) << term;
  }
}

// The field bits of one node's matches, field by field.
TEST(SearchIndex, FindMarksTheFieldsATermOccursIn) {
  using namespace graph_search;
  const std::vector<json> nodes = {
      {{"node_id", "sales/1"}, {"title", "Sales call"}, {"domain", "Sales"},
       {"node_type", "action"}, {"action_kind", "sales_call"}, {"status", "sales"}},
      {{"node_id", "n2"}, {"title", "t"}, {"domain", "presales"}, {"body", "x sales"}},
      {{"node_id", "n3"}, {"title", "t"}, {"risk", 3}}};
  SearchIndex index;
  index.append(nodes);
  const struct {
    const char* term;
    std::vector<std::uint8_t> masks;
  } cases[] = {
      {"sales", {kInId | kInTitle | kInDomain | kDomainEqual | kInKinds | kInStatus,
                 kInDomain | kInOther, 0}},
      {"presales", {0, kInDomain | kDomainEqual, 0}},
      {"1", {kInId, 0, 0}},
      {"n", {kInKinds, kInId, kInId}},
      {"t", {kInKinds, kInTitle, kInTitle}},
      {"3", {0, 0, kInId}},  // a risk that is not a string counts as empty
      {"call", {kInTitle | kInKinds, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> masks;
    index.find(c.term, masks);
    EXPECT_EQ(masks, c.masks) << c.term;
  }
}

}  // namespace
}  // namespace graph_search_test
