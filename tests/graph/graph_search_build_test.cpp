// The search index built from compact records, straight from the parsed lines, holds what a
// plain per-node reading of the same records gives: every node's matching text, its text
// before the status, the filter columns, the id hashes, the work-item flags and the newest-first
// order; whether built at once or grown by tails of every size, and on graphs whose later
// nodes are far longer than the first ones (the build sizes its texts from its first nodes).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "graph/graph_commands.hpp"
#include "graph/graph_search.hpp"
#include "graph/record.hpp"
#include "support/hashing.hpp"

namespace graph_search_build_test {
namespace {

using nlohmann::json;

// The member as the index reads it: a string, else nothing.
std::optional<std::string> member(const json& n, const char* key) {
  if (!n.is_object()) return std::nullopt;
  const auto it = n.find(key);
  if (it == n.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Lines as another writer might store them: mixed case, Unicode, empty and non-string fields,
// missing fields, duplicate keys (the last one counts), keys that look like the indexed ones,
// and bodies that grow along the file.
std::vector<std::string> varied_lines(std::size_t count, std::uint32_t seed, bool growing) {
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {"Billing", "retry", "DEPLOY", "café", "결제", "Ünïcode",
                                          "a-b_c", "x", "", "  spaced  ", "tab\\tthere", "quote\\\"d"};
  const std::vector<std::string> types = {"work_item", "action", "Work_Item", "action_receipt", "artifact", ""};
  auto pick = [&](const std::vector<std::string>& xs) { return xs[rng() % xs.size()]; };
  auto phrase = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + pick(words);
    return s;
  };
  // A value for one of the indexed members: usually a string, sometimes another type.
  auto value = [&](std::size_t words_in) -> std::string {
    switch (rng() % 12) {
      case 0: return "null";
      case 1: return "42";
      case 2: return "[\"billing\"]";
      case 3: return "{\"title\":\"nested billing\"}";
      case 4: return "\"\"";
      default: return "\"" + phrase(words_in) + "\"";
    }
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::string l = fmt::format("{{\"node_id\":\"acme/n/{}{}\"", i, rng() % 5 == 0 ? "-RETRY" : "");
    const std::size_t body_words = growing ? 1 + i / 40 : 1 + rng() % 30;
    l += ",\"title\":" + value(1 + rng() % 4);
    if (rng() % 4) l += ",\"body\":" + value(body_words);
    if (rng() % 3) l += ",\"domain\":" + (rng() % 2 ? std::string("\"Ops\"") : value(1));
    if (rng() % 8) l += ",\"node_type\":\"" + pick(types) + "\"";
    if (rng() % 5 == 0) l += ",\"artifact_type\":" + value(1);
    if (rng() % 5 == 0) l += ",\"action_kind\":" + value(1);
    if (rng() % 6 == 0) l += ",\"risk\":" + value(1);
    if (rng() % 2) l += ",\"status\":" + value(1);
    if (rng() % 10) l += fmt::format(",\"created_at\":\"2026-03-01T{:02}:{:02}:00Z\"", rng() % 24, rng() % 3);
    if (rng() % 9) l += ",\"startup_id\":\"" + std::string(rng() % 3 ? "acme" : "beta") + "\"";
    if (rng() % 7) l += ",\"provenance\":" + (rng() % 2 ? std::string("\"inferred\"") : value(1));
    if (rng() % 6 == 0) l += ",\"title\":\"later title wins\"";  // a duplicate key
    if (rng() % 6 == 0) l += ",\"domain2\":\"not the domain\",\"Title\":\"not the title\"";
    l += "}";
    lines.push_back(std::move(l));
  }
  return lines;
}

struct Graph {
  std::vector<json> values;  // each line as nlohmann reads it
  graph_record::List list;   // the same lines as the store's compact records
};

Graph graph_of(const std::vector<std::string>& lines) {
  Graph g;
  graph_record::BlockBuilder builder;
  for (const auto& l : lines) {
    g.values.push_back(json::parse(l));
    EXPECT_TRUE(builder.add_line(l)) << l;
  }
  for (auto& block : builder.finish()) g.list.append_run(std::move(block));
  EXPECT_EQ(g.list.size(), g.values.size());
  return g;
}

// Codes stand for values: equal codes exactly where the values are equal, 0 exactly where
// there is none, and find() gives a value's code.
void expect_column(const graph_search::Column& column, const std::vector<std::optional<std::string>>& values,
                   const char* name) {
  std::map<std::uint32_t, std::string> value_of;
  std::map<std::string, std::uint32_t> code_of;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t code = column.code(i);
    if (!values[i]) {
      EXPECT_EQ(code, 0u) << name << " node " << i;
      continue;
    }
    ASSERT_NE(code, 0u) << name << " node " << i;
    if (auto [it, added] = value_of.emplace(code, *values[i]); !added)
      EXPECT_EQ(it->second, *values[i]) << name << " node " << i;
    if (auto [it, added] = code_of.emplace(*values[i], code); !added)
      EXPECT_EQ(it->second, code) << name << " node " << i;
    EXPECT_EQ(column.find(*values[i]), code) << name;
  }
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The index against a plain reading of the records it was built from.
void expect_index_of(const graph_search::SearchIndex& index, const std::vector<json>& nodes) {
  ASSERT_EQ(index.size(), nodes.size());
  std::vector<std::optional<std::string>> startup, type, provenance, domain, domain_lower;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const json& n = nodes[i];
    const std::string text = graph_commands::value_text(n);
    ASSERT_EQ(index.text(i), text) << "node " << i;
    const std::string status = ascii_lower(member(n, "status").value_or(""));
    ASSERT_EQ(index.text_before_status(i), text.substr(0, text.size() - status.size())) << "node " << i;
    EXPECT_EQ(index.is_work_item(i), member(n, "node_type") == "work_item") << "node " << i;
    EXPECT_EQ(index.id_hash(i), hashing::fnv1a64(member(n, "node_id").value_or(""))) << "node " << i;
    startup.push_back(member(n, "startup_id"));
    type.push_back(member(n, "node_type"));
    provenance.push_back(member(n, "provenance"));
    domain.push_back(member(n, "domain"));
    domain_lower.push_back(domain.back() ? std::optional(ascii_lower(*domain.back())) : std::nullopt);
  }
  expect_column(index.startup_ids(), startup, "startup_id");
  expect_column(index.node_types(), type, "node_type");
  expect_column(index.provenances(), provenance, "provenance");
  expect_column(index.exact_domains(), domain, "domain");
  expect_column(index.domains(), domain_lower, "lower-cased domain");

  std::vector<std::uint32_t> order(nodes.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return member(nodes[a], "created_at").value_or("") > member(nodes[b], "created_at").value_or("");
  });
  ASSERT_TRUE(std::ranges::equal(index.newest_first(), order));
  for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(index.rank(order[k]), k);
}

// The first `n` records of a list, as a snapshot before later appends was.
struct Prefix {
  const graph_record::List& list;
  std::size_t n;
  std::size_t size() const { return n; }
  graph_record::Value operator[](std::size_t i) const { return list[i]; }
};

TEST(SearchIndexBuild, CompactBuildHoldsWhatAPlainReadingGives) {
  struct Case {
    const char* name;
    std::size_t nodes;
    std::uint32_t seed;
    bool growing;
  };
  const Case cases[] = {
      {"one node", 1, 1, false},
      {"a few", 9, 2, false},
      {"just under the first stretch", 1023, 3, false},
      {"just past the first stretch", 1025, 4, false},
      {"mixed, several stretches", 5000, 5, false},
      {"bodies growing along the file", 6000, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph g = graph_of(varied_lines(c.nodes, c.seed, c.growing));
    graph_search::SearchIndex compact;
    compact.append(g.list);
    expect_index_of(compact, g.values);
    // The nlohmann form of the same records builds the same index.
    graph_search::SearchIndex tree;
    tree.append(g.values);
    expect_index_of(tree, g.values);
  }
}

TEST(SearchIndexBuild, GrowingByTailsOfAnySizeEqualsOneBuild) {
  const Graph g = graph_of(varied_lines(4200, 11, true));
  // The sizes the index is grown to, one after another: tails around the first stretch's size,
  // single nodes, an append of nothing and a large rest.
  const std::vector<std::vector<std::size_t>> plans = {
      {1, 2, 2, 3, 4200}, {1023, 1024, 2048, 4200}, {7, 2000, 2001, 4200}, {4199, 4200}, {1025, 3000, 4200}};
  for (const auto& plan : plans) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(plan, ",")));
    graph_search::SearchIndex index;
    for (const std::size_t upto : plan) {
      index.append(Prefix{g.list, upto});
      expect_index_of(index, std::vector<json>(g.values.begin(), g.values.begin() + static_cast<std::ptrdiff_t>(upto)));
    }
  }
}

// What a query reads off the index stays as a per-node search finds it, for terms of every
// kind on a build sized from its first nodes.
TEST(SearchIndexBuild, TermsAreFoundWhereAPerNodeSearchFindsThem) {
  const Graph g = graph_of(varied_lines(3000, 21, true));
  graph_search::SearchIndex index;
  index.append(g.list);
  for (const std::string term : {"billing", "retry", "café", "결제", "ops", "work_item", "-retry", "x", "\"d", "\\t"}) {
    SCOPED_TRACE(term);
    std::vector<std::uint8_t> hits;
    index.occurs(term, hits);
    ASSERT_EQ(hits.size(), g.values.size());
    for (std::size_t i = 0; i < g.values.size(); ++i)
      EXPECT_EQ(hits[i] != 0, graph_commands::value_text(g.values[i]).find(term) != std::string::npos) << "node " << i;
  }
}

// A node's field bounds are kept in 16 bits; texts longer than that keep theirs apart. Nodes
// around that length, built at once and grown one by one, keep their texts, their text before
// the status and the field each term occurs in.
TEST(SearchIndexBuild, TextsPastSixtyFourKiBKeepTheirFields) {
  struct Case {
    const char* name;
    std::size_t body;  // bytes of filler before "billing" in the body
  };
  const Case cases[] = {{"short", 10},
                        {"ends just under the bound", 65535 - 80},
                        {"ends on the bound", 65535 - 62},
                        {"past it", 70000},
                        {"far past it", 300000}};
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < std::size(cases); ++k)
    for (const bool long_first : {true, false}) {
      const std::string body = std::string(cases[k].body, 'z') + " Billing";
      lines.push_back(fmt::format(
          R"({{"node_id":"acme/n/{}{}","title":"t","body":"{}","domain":"Ops","node_type":"action","status":"Retry","created_at":"2026-01-0{}T00:00:00Z"}})",
          k, long_first ? "a" : "b", body, 1 + k % 9));
      if (!long_first) lines.push_back(R"({"node_id":"acme/short","title":"retry","status":"billing"})");
    }
  const Graph g = graph_of(lines);
  graph_search::SearchIndex once, grown;
  once.append(g.list);
  for (std::size_t n = 1; n <= g.list.size(); ++n) grown.append(Prefix{g.list, n});
  for (const auto* index : {&once, &grown}) {
    expect_index_of(*index, g.values);
    for (const std::string term : {"billing", "retry", "ops", "zzz", "acme/n/4a"}) {
      SCOPED_TRACE(term);
      std::vector<std::uint8_t> masks;
      index->find(term, masks);
      for (std::size_t i = 0; i < g.values.size(); ++i) {
        const json& n = g.values[i];
        auto in = [&](const char* key) { return ascii_lower(member(n, key).value_or("")).find(term) != std::string::npos; };
        std::uint8_t want = 0;
        if (in("node_id")) want |= graph_search::kInId;
        if (in("title")) want |= graph_search::kInTitle;
        if (in("body")) want |= graph_search::kInOther;
        if (in("domain")) want |= graph_search::kInDomain;
        if (ascii_lower(member(n, "domain").value_or("")) == term) want |= graph_search::kDomainEqual;
        if (in("node_type")) want |= graph_search::kInKinds;
        if (in("status")) want |= graph_search::kInStatus;
        EXPECT_EQ(masks[i], want) << "node " << i;
      }
    }
  }
}

// The terms of a query found together in one pass, and a text large enough to be scanned in
// ranges side by side (tens of MB), mark the same fields a per-node search finds, for terms
// one byte long, terms that occur in every node or in none, a term's prefix beside it, and a
// term sitting where a range may be cut.
TEST(SearchIndexBuild, TermsFoundTogetherAndInRangesAsOneByOne) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < 12000; ++i) {
    const std::string body = std::string(3000 + i % 97, i % 5 ? 'q' : 'r') + (i % 3 ? " billing" : " bill");
    lines.push_back(fmt::format(
        R"({{"node_id":"acme/n/{}","title":"{} item {}","body":"{}","domain":"{}","status":"{}"}})", i,
        i % 7 ? "deploy" : "Retry", i, body, i % 4 ? "ops" : "billing", i % 11 ? "new" : "billing"));
  }
  const Graph g = graph_of(lines);
  graph_search::SearchIndex index;
  index.append(g.list);
  const std::vector<std::vector<std::string>> queries = {
      {"retry", "billing"}, {"item", "bill", "billing"}, {"q", "billing"}, {"ops", "zz", "acme/n/11999", "new"},
      {"retry", "billing", "item", "ops", "new"}, {"deploy"}};
  for (const auto& terms : queries) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(terms, " ")));
    std::vector<std::vector<std::uint8_t>> together;
    index.find_all(terms, together);
    ASSERT_EQ(together.size(), terms.size());
    for (std::size_t t = 0; t < terms.size(); ++t) {
      std::vector<std::uint8_t> alone, hits;
      index.find(terms[t], alone);
      index.occurs(terms[t], hits);
      ASSERT_EQ(together[t], alone) << terms[t];
      for (std::size_t i = 0; i < g.values.size(); ++i) {
        const bool in = graph_commands::value_text(g.values[i]).find(terms[t]) != std::string::npos;
        ASSERT_EQ(alone[i] != 0, in) << terms[t] << " node " << i;
        ASSERT_EQ(hits[i] != 0, in) << terms[t] << " node " << i;
      }
    }
  }
}

// The same columns code the same values alike: a build in ranges gives every value the code
// one pass gives it.
void expect_same_codes(const graph_search::Column& a, const graph_search::Column& b, std::size_t n, const char* name) {
  ASSERT_EQ(a.code_count(), b.code_count()) << name;
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(a.code(i), b.code(i)) << name << " node " << i;
}

// A large tail is indexed in ranges side by side. On one thread, two and four, cut where a
// node past 64 KiB, a node without any indexed member or a run of equal times sits, on top of
// an index already holding nodes or not, and with times too long for their packed form, the
// index is the one a single pass builds: the same texts, codes, ranks and order.
TEST(SearchIndexBuild, RangesSideBySideBuildWhatOnePassBuilds) {
  struct Case {
    const char* name;
    std::size_t nodes, before;  // the records, and how many are indexed first in one pass
    std::size_t at_cut;         // 0: nothing special; 1: a long node; 2: a bare node; 3: long times;
                                // 4: a long node deep in each range, past the nodes its room is
                                // judged by
  };
  const Case cases[] = {
      {"varied", 3001, 0, 0},       {"a long node on the cut", 2400, 0, 1},
      {"a bare node on the cut", 2400, 0, 2}, {"times too long to pack", 2400, 0, 3},
      {"a tail after a first build", 3000, 777, 1}, {"fewer nodes than threads", 3, 0, 0},
      {"a long node deep in each range", 8000, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = varied_lines(c.nodes, 31, false);
    const std::string long_body(70000, 'b');
    // Around each place a range of two or four may be cut, counted in the tail.
    for (const std::size_t parts : {2u, 4u})
      for (std::size_t k = 1; k < parts; ++k) {
        const std::size_t cut = c.before + (c.nodes - c.before) * k / parts;
        for (const std::size_t at : {cut - 1, cut}) {
          if (at >= lines.size()) continue;
          if (c.at_cut == 1)
            lines[at] = fmt::format(R"({{"node_id":"acme/long/{}","title":"Retry","body":"{} billing","status":"Open","created_at":"2026-03-01T00:00:00Z"}})", at, long_body);
          if (c.at_cut == 2) lines[at] = R"({"schema_version":1})";
        }
      }
    if (c.at_cut == 4)
      for (const std::size_t parts : {2u, 4u})
        for (std::size_t k = 0; k < parts; ++k) {
          const std::size_t at = c.before + (c.nodes - c.before) * k / parts + 1500;
          lines[at] = fmt::format(R"({{"node_id":"acme/long/{}","title":"Retry","body":"{} billing","status":"Open","created_at":"2026-03-01T00:00:00Z"}})", at, long_body);
        }
    if (c.at_cut == 3)
      for (std::size_t i = 0; i < lines.size(); i += 3)
        lines[i] = fmt::format(R"({{"node_id":"acme/t/{}","title":"t","created_at":"2026-03-01T00:00:{:02}.{:09}+00:00"}})", i, i % 60, i % 7);
    const Graph g = graph_of(lines);
    graph_search::SearchIndex one;
    one.append(Prefix{g.list, c.before}, 1);
    one.append(g.list, 1);
    for (const std::size_t threads : {1u, 2u, 4u}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      graph_search::SearchIndex index;
      index.append(Prefix{g.list, c.before}, 1);
      index.append(g.list, threads);
      expect_index_of(index, g.values);
      for (std::size_t i = 0; i < g.values.size(); ++i) {
        ASSERT_EQ(index.text(i), one.text(i)) << "node " << i;
        ASSERT_EQ(index.text_before_status(i), one.text_before_status(i)) << "node " << i;
        ASSERT_EQ(index.rank(i), one.rank(i)) << "node " << i;
      }
      expect_same_codes(index.startup_ids(), one.startup_ids(), g.values.size(), "startup_id");
      expect_same_codes(index.node_types(), one.node_types(), g.values.size(), "node_type");
      expect_same_codes(index.provenances(), one.provenances(), g.values.size(), "provenance");
      expect_same_codes(index.domains(), one.domains(), g.values.size(), "domain");
      expect_same_codes(index.exact_domains(), one.exact_domains(), g.values.size(), "exact domain");
      for (const std::string term : {"billing", "retry", "open", "acme/long"}) {
        std::vector<std::uint8_t> a, b;
        index.find(term, a);
        one.find(term, b);
        ASSERT_EQ(a, b) << term;
      }
      // A later append extends it as it extends the one-pass index.
      graph_search::SearchIndex grown = index;
      const Graph more = graph_of(varied_lines(5, 32, false));
      std::vector<json> all = g.values;
      all.insert(all.end(), more.values.begin(), more.values.end());
      graph_record::List both = g.list;
      for (const auto& run : more.list.runs()) both.append_run(run);
      grown.append(both, threads);
      expect_index_of(grown, all);
    }
  }
}

// Times are ordered by their bytes, whatever their length: a time that is another's prefix,
// one followed by zero bytes, an empty time and none at all, in one build and in ranges.
TEST(SearchIndexBuild, TimesOrderByTheirBytes) {
  const std::vector<std::string> short_times = {"2026", "2026\\u0000", "2026\\u0000\\u0000", "", "2026-01-01T00:00:00Z",
                                                "2026-01-01T00:00:00.5Z", "2026-01-01T00:00:00Z", "\\u00ff", "2026"};
  const std::vector<std::string> with_long = [&] {
    auto v = short_times;
    v.push_back("2025-12-31T23:59:59.999999999Z");  // past the packed form's 23 bytes
    return v;
  }();
  for (const auto* times : {&short_times, &with_long}) {
    SCOPED_TRACE(times->size());
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 400; ++i) {
      const std::size_t t = (i * 7) % (times->size() + 1);
      if (t == times->size()) lines.push_back(fmt::format(R"({{"node_id":"n{}","title":"x"}})", i));
      else lines.push_back(fmt::format(R"({{"node_id":"n{}","title":"x","created_at":"{}"}})", i, (*times)[t]));
    }
    const Graph g = graph_of(lines);
    for (const std::size_t threads : {1u, 2u, 4u}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      graph_search::SearchIndex index;
      index.append(g.list, threads);
      expect_index_of(index, g.values);
    }
  }
}

}  // namespace
}  // namespace graph_search_build_test
