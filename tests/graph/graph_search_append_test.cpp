// A search index grown by appends answers exactly as one built in one go over the same list:
// every text, field mask, code, id hash and the newest-first order, on varied lists cut into
// pieces at every kind of place.
#include "graph/graph_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"
#include "support/hashing.hpp"
#include "support/temp_home.hpp"

namespace graph_search_append_test {
namespace {

using nlohmann::json;

// Records meant to trip an appended index: equal and missing times (so the merge of the new
// tail must keep list order among equals), times older than all before them, non-string
// fields, Unicode, mixed-case domains and ids, duplicate ids, work items among the rest.
std::vector<json> varied(std::size_t n, std::uint64_t seed) {
  static constexpr const char* kTypes[] = {"work_item", "action", "issue", "artifact", "decision"};
  static constexpr const char* kDomains[] = {"Sales", "sales", "ops", "", "Ünïcode"};
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33);
  };
  std::vector<json> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = next();
    json node = {{"node_id", fmt::format("{}/{}/{}", r % 2 ? "acme" : "Beta", kTypes[r % 5], i % 7 == 3 ? 3 : i)},
                 {"startup_id", r % 3 ? "acme" : "beta"},
                 {"node_type", kTypes[r % 5]},
                 {"provenance", r % 4 ? "inferred" : "confirmed"},
                 {"title", fmt::format("Retry billing {} größe", next() % 50)}};
    switch (next() % 4) {
      case 0: node["created_at"] = fmt::format("2024-01-0{}T00:00:00Z", 1 + next() % 3); break;
      case 1: node["created_at"] = ""; break;
      case 2: node["created_at"] = 7; break;
      default: break;  // missing
    }
    switch (next() % 3) {
      case 0: node["domain"] = kDomains[next() % 5]; break;
      case 1: node["domain"] = nullptr; break;
      default: break;
    }
    if (next() % 2) node["body"] = next() % 2 ? "login then relogin" : json::array({1, 2});
    if (next() % 3 == 0) node["status"] = next() % 2 ? "open" : "DONE";
    if (next() % 5 == 0) node["action_kind"] = "retry_run";
    out.push_back(std::move(node));
  }
  // Not every record of a snapshot is an object in every caller's hands.
  if (n > 4) out[n / 2] = json::array();
  return out;
}

void expect_same(const graph_search::SearchIndex& grown, const graph_search::SearchIndex& fresh,
                 const std::vector<json>& records) {
  ASSERT_EQ(grown.size(), fresh.size());
  EXPECT_TRUE(std::ranges::equal(grown.newest_first(), fresh.newest_first()));
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(grown.text(i), fresh.text(i));
    EXPECT_EQ(grown.text_before_status(i), fresh.text_before_status(i));
    EXPECT_EQ(grown.rank(i), fresh.rank(i));
    EXPECT_EQ(grown.is_work_item(i), fresh.is_work_item(i));
    EXPECT_EQ(grown.id_hash(i), fresh.id_hash(i));
    EXPECT_EQ(grown.startup_ids().code(i), fresh.startup_ids().code(i));
    EXPECT_EQ(grown.node_types().code(i), fresh.node_types().code(i));
    EXPECT_EQ(grown.provenances().code(i), fresh.provenances().code(i));
    EXPECT_EQ(grown.domains().code(i), fresh.domains().code(i));
    EXPECT_EQ(grown.exact_domains().code(i), fresh.exact_domains().code(i));
  }
  for (const std::string v : {"acme", "beta", "sales", "Sales", "ops", "", "work_item", "confirmed", "Ünïcode"}) {
    EXPECT_EQ(grown.startup_ids().find(v), fresh.startup_ids().find(v)) << v;
    EXPECT_EQ(grown.domains().find(v), fresh.domains().find(v)) << v;
    EXPECT_EQ(grown.exact_domains().find(v), fresh.exact_domains().find(v)) << v;
    EXPECT_EQ(grown.node_types().find(v), fresh.node_types().find(v)) << v;
    EXPECT_EQ(grown.provenances().find(v), fresh.provenances().find(v)) << v;
  }
  for (const std::string term : {"retry", "billing", "sales", "ales", "größe", "ünïcode", "3", "/", "login",
                                 "relogin", "open", "done", "retry_run", "work_item", "beta/", "nothing"}) {
    std::vector<std::uint8_t> a, b;
    grown.find(term, a);
    fresh.find(term, b);
    EXPECT_EQ(a, b) << term;
  }
  for (const auto& r : records) {
    const auto& id = graph_search::str_of(r, "node_id");
    const auto h = hashing::fnv1a64(id);
    EXPECT_EQ(grown.with_id_hash(h), fresh.with_id_hash(h)) << id;
  }
}

TEST(SearchIndexAppend, GrownIndexAnswersAsAFreshBuild) {
  for (const std::size_t n : {0u, 1u, 2u, 5u, 40u, 333u})
    for (const std::uint64_t seed : {1u, 7u, 99u}) {
      const auto records = varied(n, seed);
      graph_search::SearchIndex fresh;
      fresh.append(records);
      // Cuts: nothing first, one record, the middle, all but one, and many one-record steps.
      std::vector<std::vector<std::size_t>> plans = {{0, n}, {1, n}, {n / 2, n}, {n ? n - 1 : 0, n}, {n, n}};
      std::vector<std::size_t> steps;
      for (std::size_t k = 0; k <= n; k += 1 + k / 3) steps.push_back(k);
      steps.push_back(n);
      plans.push_back(steps);
      for (const auto& plan : plans) {
        SCOPED_TRACE(fmt::format("n={} seed={} plan={}", n, seed, fmt::join(plan, ",")));
        graph_search::SearchIndex grown;
        for (const auto cut : plan) {
          const std::vector<json> prefix(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(std::min(cut, n)));
          grown.append(prefix);
          // A copy grows on its own without touching the original.
          graph_search::SearchIndex copy = grown;
          copy.append(records);
          expect_same(copy, fresh, records);
        }
        grown.append(records);
        expect_same(grown, fresh, records);
        // Appending the same list again adds nothing.
        grown.append(records);
        expect_same(grown, fresh, records);
      }
    }
}

// Through the store: appends between queries (one record, a batch, several startups, a file
// of its own) give the plain scan's answer each time, whether the index grew or was rebuilt.
// With two startups an append to one file lands between the other's records and the index is
// rebuilt; with one file every append extends it.
void queries_after_appends(bool one_file) {
  test_support::TempHome home;
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path() / "graph"}};
  const auto records = varied(240, 5);
  std::vector<json> valid;
  for (auto r : records) {
    if (!r.is_object() || !r["created_at"].is_string() || r["created_at"] == "") continue;
    if (one_file) r["startup_id"] = "acme";
    r["schema_version"] = 1;
    r["node_id"] = fmt::format("{}/{}/{}", r["startup_id"].get<std::string>(),
                               r["node_type"].get<std::string>(), valid.size());
    if (r["provenance"] == "confirmed") r["evidence"] = {{"source", "git"}};
    if (r.contains("domain") && !r["domain"].is_string()) r.erase("domain");
    if (r.contains("body") && !r["body"].is_string()) r.erase("body");
    if (r["node_type"] == "action" && valid.size() % 2) r["work_item_status_after"] = "done";
    valid.push_back(r);
  }
  ASSERT_GT(valid.size(), 30u);
  std::vector<graph_commands::GraphQuery> queries(4);
  queries[0].text = "retry billing";
  queries[1].text = "open größe";
  queries[1].startup_id = "acme";
  queries[2].domain = "sales";
  queries[3].text = "relogin";
  queries[3].limit = 3;
  // Links written before the nodes they name: each appended action then changes the derived
  // status and activity of a work item appended long before it.
  std::vector<std::string> items;
  for (const auto& r : valid)
    if (r["node_type"] == "work_item") items.push_back(r["node_id"]);
  ASSERT_GT(items.size(), 3u);
  std::size_t linked = 0;
  for (const auto& r : valid)
    if (r["node_type"] == "action" || r["node_type"] == "artifact") {
      const auto& item = items[linked++ % items.size()];
      const std::string startup = item.substr(0, item.find('/'));
      ASSERT_TRUE(store.append_edge(startup, graph_commands::edge_value(startup, item, "produced",
                                                                        r["node_id"].get<std::string>(), "t")));
    }
  queries.emplace_back().node_types = std::vector<std::string>{"work_item"};
  queries.back().limit = 1000;
  queries.emplace_back().text = "done";
  const auto extensions = graph_commands::query_index_extensions();
  std::size_t at = 0;
  auto add = [&](std::size_t count) {
    capture::Records batch;
    for (; count && at < valid.size(); --count) batch.push_back(valid[at++]);
    for (const auto& r : batch) ASSERT_TRUE(store.append(r["startup_id"], r)) << r.dump();
  };
  add(10);
  while (at < valid.size()) {
    for (const auto& q : queries)
      EXPECT_EQ(graph_commands::graph_query(store, q), graph_commands::graph_query_scan(store, q))
          << at;
    add(at % 3 + 1);
  }
  // An edge alone changes the work items' state, not the node index.
  auto first_of = [&](const std::string& type) {
    for (const auto& r : valid)
      if (r["node_type"] == type && r["startup_id"] == "acme") return r["node_id"].get<std::string>();
    return std::string();
  };
  const auto item = first_of("work_item"), action = first_of("action");
  ASSERT_FALSE(item.empty() || action.empty());
  ASSERT_TRUE(store.append_edge("acme", graph_commands::edge_value("acme", item, "produced", action, "t")));
  for (const auto& q : queries)
    EXPECT_EQ(graph_commands::graph_query(store, q), graph_commands::graph_query_scan(store, q));
  // Snapshots that share their records let the index grow; a plain list cannot share them.
  using List = std::remove_const_t<capture::RecordsSnapshot::element_type>;
  if constexpr (!std::is_same_v<List, std::vector<json>>)
    if (one_file) EXPECT_GT(graph_commands::query_index_extensions(), extensions + 10);
}

TEST(SearchIndexAppend, QueriesAfterAppendsAnswerAsThePlainScan) {
  {
    SCOPED_TRACE("two startups");
    queries_after_appends(false);
  }
  SCOPED_TRACE("one file");
  queries_after_appends(true);
}

}  // namespace

namespace {

// The arena scan finds a term wherever a per-node search does: texts of two letters (so partial
// matches abound), of every length around the scan's 16-byte steps, terms up to 20 bytes, and
// matches that end exactly at the arena's last byte.
TEST(SearchIndexFind, FindsEveryOccurrenceAPerNodeSearchFinds) {
  std::uint64_t seed = 9;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33);
  };
  std::vector<json> records;
  for (std::size_t i = 0; i < 300; ++i) {
    std::string title;
    for (std::size_t n = next() % 40; n; --n) title += next() % 3 ? 'a' : 'b';
    records.push_back({{"title", title}});
  }
  graph_search::SearchIndex index;
  index.append(records);
  for (std::size_t len = 1; len <= 20; ++len)
    for (int round = 0; round < 8; ++round) {
      std::string term;
      for (std::size_t k = 0; k < len; ++k) term += next() % 3 ? 'a' : 'b';
      std::vector<std::uint8_t> masks, hits;
      index.find(term, masks);
      index.occurs(term, hits);
      for (std::size_t i = 0; i < records.size(); ++i) {
        const bool in_title = records[i]["title"].get<std::string>().find(term) != std::string::npos;
        EXPECT_EQ((masks[i] & graph_search::kInTitle) != 0, in_title) << term << " in " << records[i];
        EXPECT_EQ(hits[i] != 0, index.text(i).find(term) != std::string_view::npos) << term << " in " << records[i];
      }
    }
}

}  // namespace
}  // namespace graph_search_append_test
