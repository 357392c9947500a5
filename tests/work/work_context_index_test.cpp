// The context pack served from the shared search index answers exactly as the plain pass over
// every record that it replaced (kept below as the yardstick), on varied graphs, with the
// brain down, answering nothing, and ranking.
#include "work/work_context.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <unordered_set>

#include <fmt/format.h>

#include "graph/graph_index.hpp"
#include "support/hashing.hpp"
#include "support/temp_home.hpp"
#include "work/work_items.hpp"

namespace work_context_index_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace work_items;

// --- the plain pass, as it was ---------------------------------------------------------------

constexpr std::string_view kBoth[] = {"created_from", "derived_from", "verifies", "relates_to",
                                      "blocks",       "relates",      "mentions"};
constexpr std::string_view kOut[] = {"produced", "fixed_by", "answered_by", "resulted_in",
                                     "requires_approval"};

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

std::string_view prefix_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return s.substr(0, i);
    ++chars;
  }
  return s;
}

std::vector<std::string> keywords_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < 18) {
    while (i < text.size()) {
      const std::size_t n = white_space_at(text, i);
      if (n == 0) break;
      i += n;
    }
    const std::size_t start = i;
    while (i < text.size() && white_space_at(text, i) == 0) ++i;
    if (i - start > 2) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

json fact_of(const json& node) {
  auto str = [&](std::string_view key, std::string_view fallback) {
    const auto it = node.find(key);
    return it != node.end() && it->is_string() ? *it : json(fallback);
  };
  const auto ev = node.find("evidence");
  return json{{"claim", str("title", "")},
              {"created_at", str("created_at", "")},
              {"evidence", ev != node.end() ? *ev : json(nullptr)},
              {"node_id", str("node_id", "")},
              {"node_type", str("node_type", "")},
              {"provenance", str("provenance", "hypothesis")}};
}

// The parts of the pack that ranking decides: status, activity and facts (the rest is fixed).
std::expected<json, std::string> plain_context(capture::GraphStore& store, const std::string& startup_id,
                                               const std::string& work_item_id,
                                               std::optional<std::uint64_t> limit,
                                               const graph_commands::BrainRanker& ranker) {
  const auto nodes = store.read_all();
  const json* item = find_work_item(*nodes, startup_id, work_item_id);
  if (!item) return std::unexpected(std::string("work item not found"));
  const auto edges = store.read_edges_all();
  const auto activity = work_item_activity(work_item_id, *nodes, *edges);
  const std::string status = derived_work_item_status(*item, activity);
  std::unordered_set<std::string_view> neighbours;
  for (const auto& e : *edges) {
    const auto kind = str_of(e, "kind");
    const bool both = one_of(kind, kBoth);
    if (!both && !one_of(kind, kOut)) continue;
    if (str_of(e, "from") == work_item_id) neighbours.insert(str_of(e, "to"));
    if (both && str_of(e, "to") == work_item_id) neighbours.insert(str_of(e, "from"));
  }
  std::vector<const json*> candidates;
  for (const auto& n : *nodes) {
    const auto sid = n.find("startup_id");
    if (sid == n.end() || !sid->is_string() || sid->get_ref<const std::string&>() != startup_id) continue;
    if (str_of(n, "node_id") == work_item_id) continue;
    candidates.push_back(&n);
  }
  const std::string item_text = graph_commands::value_text(*item);
  std::vector<std::string> texts;
  for (const json* c : candidates) texts.push_back(graph_commands::value_text(*c));
  std::optional<std::vector<double>> brain;
  if (ranker && !candidates.empty()) {
    std::vector<std::string> cut;
    for (const auto& t : texts) cut.emplace_back(prefix_chars(t, 400));
    if (auto ranked = ranker(std::string(prefix_chars(item_text, 400)), cut, cut.size())) {
      brain.emplace(candidates.size(), 0.0);
      for (const auto& [index, score] : *ranked) {
        if (index >= candidates.size() || !std::isfinite(score)) continue;
        (*brain)[index] = std::clamp(score, -kBrainScoreBound, kBrainScoreBound);
      }
    }
  }
  const auto item_domain = item->find("domain");
  const bool has_domain = item_domain != item->end() && item_domain->is_string();
  const auto item_sid = item->find("startup_id");
  const auto keywords = brain ? std::vector<std::string>{} : keywords_of(item_text);
  struct Scored {
    std::int64_t score;
    std::string_view created_at;
    const json* node;
  };
  std::vector<Scored> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const json& c = *candidates[i];
    std::int64_t score = neighbours.contains(str_of(c, "node_id")) ? 80 : 0;
    const bool confirmed = str_of(c, "provenance") == "confirmed";
    const auto domain = c.find("domain");
    const bool same_domain = has_domain && domain != c.end() && *domain == *item_domain;
    if (brain) {
      if (confirmed) score += 8;
      score += static_cast<std::int64_t>(std::trunc((*brain)[i] * 100.0));
      if (same_domain) score += 10;
    } else {
      const auto sid = c.find("startup_id");
      if (item_sid != item->end() && sid != c.end() && *sid == *item_sid) score += 20;
      if (same_domain) score += 18;
      if (confirmed) score += 8;
      for (const auto& k : keywords)
        if (texts[i].find(k) != std::string::npos) score += 6;
    }
    if (score > 0) kept.push_back({score, str_of(c, "created_at"), &c});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.created_at > b.created_at;
  });
  const std::uint64_t wanted = limit ? std::min(*limit, kContextMaxFacts) : kContextDefaultFacts;
  json facts = json::array();
  for (std::size_t i = 0; i < kept.size() && i < wanted; ++i) facts.push_back(fact_of(*kept[i].node));
  json summaries = json::array();
  for (const auto& n : activity) summaries.push_back(activity_summary(n));
  return json{{"activity", summaries}, {"facts", facts}, {"status", status}};
}

// --- varied graphs ---------------------------------------------------------------------------

// Written straight to the files, as other processes may: duplicate ids, ids differing only in
// case, domains differing only in case, equal times, links in every direction and kind.
class ContextGraph {
 public:
  explicit ContextGraph(std::uint64_t seed) : seed_(seed) {
    fs::create_directories(root() / "edges");
    static constexpr const char* kTypes[] = {"work_item", "action", "artifact", "issue", "decision",
                                             "change"};
    static constexpr const char* kDomains[] = {"sales", "Sales", "ops", "billing"};
    static constexpr const char* kWords[] = {"deploy", "retry", "billing", "login", "for", "ab",
                                             "Größe", "refund"};
    static constexpr const char* kKinds[] = {"produced", "mentions", "relates_to", "fixed_by",
                                             "created_from", "blocks", "answered_by", "verifies"};
    std::ofstream acme(root() / "acme.jsonl"), beta(root() / "beta.jsonl");
    std::ofstream acme_edges(root() / "edges" / "acme.jsonl");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 260; ++i) {
      const bool in_beta = next() % 5 == 0;
      const std::string startup = in_beta ? "beta" : "acme";
      const std::string type = kTypes[i < 6 ? 0 : next() % 6];
      std::string id = fmt::format("{}/{}/{}", startup, type, i);
      if (i % 37 == 36 && !ids.empty()) id = ids[next() % ids.size()];  // the same id again
      if (i % 41 == 40) id = fmt::format("{}/{}/CASE{}", startup, type, i);
      std::string title;
      for (std::size_t w = next() % 4 + 1; w; --w) title += std::string(kWords[next() % 8]) + " ";
      json n = {{"schema_version", 1}, {"node_id", id}, {"startup_id", startup}, {"node_type", type},
                {"provenance", next() % 3 ? "inferred" : "confirmed"},
                {"created_at", fmt::format("2025-01-0{}T00:00:0{}Z", 1 + next() % 3, next() % 2)},
                {"title", title}};
      if (n["provenance"] == "confirmed") n["evidence"] = {{"source", "git"}, {"detail", i}};
      if (next() % 4) n["domain"] = kDomains[next() % 4];
      if (next() % 3 == 0) n["body"] = std::string(next() % 2 ? 410 : 3, 'x') + " Deploy for sales";
      if (type == "action" && next() % 3 == 0) n["work_item_status_after"] = "done";
      if (type == "work_item" && next() % 2) n["risk"] = "high";
      (in_beta ? beta : acme) << n.dump() << '\n';
      ids.push_back(id);
      if (type == "work_item" && startup == "acme") items.push_back(id);
    }
    for (std::size_t e = 0; e < 200; ++e) {
      const auto& a = ids[next() % ids.size()];
      const auto& b = items.empty() || next() % 3 == 0 ? ids[next() % ids.size()] : items[next() % items.size()];
      const bool item_first = next() % 2;
      acme_edges << graph_commands::edge_value("acme", item_first ? b : a, kKinds[next() % 8],
                                               item_first ? a : b, "t")
                        .dump()
                 << '\n';
    }
  }
  fs::path root() const { return dir.path() / "graph"; }

  test_support::TempDir dir;
  std::vector<std::string> items;

 private:
  std::size_t next() {
    seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed_ >> 33);
  }
  std::uint64_t seed_;
};

// A ranker whose scores follow from the texts it is sent, so unequal texts show as unequal packs.
graph_commands::BrainRanker text_ranker(std::vector<std::vector<std::string>>* sent) {
  return [sent](const std::string& query, const std::vector<std::string>& cands, std::size_t) {
    sent->push_back(cands);
    sent->back().push_back(query);
    graph_commands::RankedIndices out;
    for (std::size_t i = 0; i < cands.size(); ++i)
      if (hashing::fnv1a64(cands[i]) % 3)
        out.emplace_back(i, static_cast<double>(hashing::fnv1a64(cands[i] + query) % 1000) / 700.0);
    return std::optional(out);
  };
}

TEST(WorkContextIndex, AnswersAsThePlainPassOnVariedGraphs) {
  test_support::TempHome home;
  for (const std::uint64_t seed : {3u, 11u, 2024u}) {
    ContextGraph g(seed);
    capture::GraphStore store{capture::GraphStoreOptions{.root = g.root()}};
    std::vector<std::vector<std::string>> sent_new, sent_old;
    const graph_commands::BrainRanker nothing = [](auto&, auto&, auto) {
      return std::optional<graph_commands::RankedIndices>();
    };
    const graph_commands::BrainRanker checked_down(nothing, [] { return false; });
    struct Way {
      const char* name;
      graph_commands::BrainRanker now, before;
    };
    const std::vector<Way> ways = {{"no ranker", {}, {}},
                                   {"down by its check", checked_down, {}},
                                   {"answers nothing", nothing, nothing},
                                   {"ranks", text_ranker(&sent_new), text_ranker(&sent_old)}};
    std::vector<std::string> asked = g.items;
    asked.push_back("acme/issue/7");       // not a work item
    asked.push_back("acme/work_item/none");
    asked.push_back("beta/work_item/0");
    ASSERT_GT(g.items.size(), 5u);
    for (const auto& id : asked)
      for (const auto& startup : {"acme", "beta", "gamma"})
        for (const auto& limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                  std::optional<std::uint64_t>{3}, std::optional<std::uint64_t>{100}})
          for (const auto& way : ways) {
            SCOPED_TRACE(fmt::format("seed {} item {} startup {} limit {} {}", seed, id, startup,
                                     limit ? std::to_string(*limit) : "-", way.name));
            const auto now = workitem_context(store, startup, id, limit, way.now);
            const auto before = plain_context(store, startup, id, limit, way.before);
            ASSERT_EQ(now.has_value(), before.has_value());
            if (!now) {
              EXPECT_EQ(now.error(), before.error());
              continue;
            }
            EXPECT_EQ((*now)["facts"], (*before)["facts"]);
            EXPECT_EQ((*now)["activity"], (*before)["activity"]);
            EXPECT_EQ((*now)["status"], (*before)["status"]);
            EXPECT_EQ(sent_new, sent_old);
            // Each case's packs are compared once: the ones before them matched already, and
            // comparing the whole history every time made the test quadratic in its cases.
            sent_new.clear();
            sent_old.clear();
          }
  }
}

}  // namespace
}  // namespace work_context_index_test
