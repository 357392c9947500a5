#include "work/work_context.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "graph/graph_index.hpp"
#include "support/logging.hpp"
#include "work/work_items.hpp"

namespace work_items {
namespace {

using nlohmann::json;

constexpr std::size_t kTextChars = 400;
constexpr std::size_t kKeywords = 18;

// Kinds that join the neighbour set in both directions, and those only from the work item.
constexpr std::string_view kNeighbourBoth[] = {"created_from", "derived_from", "verifies",
                                               "relates_to",   "blocks",       "relates",
                                               "mentions"};
constexpr std::string_view kNeighbourOut[] = {"produced", "fixed_by", "answered_by", "resulted_in",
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

// The first 18 words of more than two bytes, split at white space.
std::vector<std::string> keywords_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < kKeywords) {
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

}  // namespace

std::expected<json, std::string> workitem_context(capture::GraphStore& store,
                                                  const std::string& startup_id,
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
    const bool both = one_of(kind, kNeighbourBoth);
    if (!both && !one_of(kind, kNeighbourOut)) continue;
    if (str_of(e, "from") == work_item_id) neighbours.insert(str_of(e, "to"));
    if (both && str_of(e, "to") == work_item_id) neighbours.insert(str_of(e, "from"));
  }

  std::vector<const json*> candidates;
  for (const auto& n : *nodes) {
    if (!n.is_object()) continue;
    const auto sid = n.find("startup_id");
    if (sid == n.end() || !sid->is_string() || sid->get_ref<const std::string&>() != startup_id)
      continue;
    if (str_of(n, "node_id") == work_item_id) continue;
    candidates.push_back(&n);
  }

  const std::string item_text = graph_commands::value_text(*item);
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  for (const json* c : candidates) texts.push_back(graph_commands::value_text(*c));

  std::optional<std::vector<double>> brain;
  if (ranker && !candidates.empty()) {
    std::vector<std::string> cut;
    cut.reserve(texts.size());
    for (const auto& t : texts) cut.emplace_back(prefix_chars(t, kTextChars));
    if (auto ranked = ranker(std::string(prefix_chars(item_text, kTextChars)), cut, cut.size())) {
      brain.emplace(candidates.size(), 0.0);
      for (const auto& [index, score] : *ranked) {
        // A non-finite score says nothing; a huge one must not overflow the integer points.
        if (index >= candidates.size() || !std::isfinite(score)) continue;
        (*brain)[index] = std::clamp(score, -kBrainScoreBound, kBrainScoreBound);
      }
    }
  }

  const auto item_domain = item->find("domain");
  const bool has_domain = item_domain != item->end() && item_domain->is_string();
  const auto item_sid = item->find("startup_id");
  const std::vector<std::string> keywords = brain ? std::vector<std::string>{} : keywords_of(item_text);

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

  logging::event(logging::Level::Info, "workitem", "context_built",
                 {{"startup_id", startup_id},
                  {"work_item_id", work_item_id},
                  {"facts", facts.size()}});

  json summaries = json::array();
  for (const auto& n : activity) summaries.push_back(activity_summary(n));
  const auto risk_it = item->find("risk");
  const json risk = risk_it != item->end() && risk_it->is_string() ? *risk_it : json("medium");
  const auto body_it = item->find("body");
  json draft_body = "";
  if (body_it != item->end() && body_it->is_string() &&
      !graph_index::trim_unicode_space(body_it->get_ref<const std::string&>()).empty())
    draft_body = *body_it;
  else if (auto t = item->find("title"); t != item->end() && t->is_string())
    draft_body = *t;
  return json{
      {"activity", std::move(summaries)},
      {"facts", std::move(facts)},
      {"open_questions",
       json::array({{{"question", "Approve the proposed response/action before it leaves Veskel."},
                     {"risk", risk}}})},
      {"scope", {{"domain", has_domain ? *item_domain : json("ops")}, {"startup_id", startup_id}}},
      {"status", status},
      {"suggested_actions",
       json::array({{{"body", draft_body},
                     {"id", work_item_id + "/action/draft"},
                     {"kind", "draft"},
                     {"provenance", "inferred"},
                     {"requires_approval", false},
                     {"risk", "low"},
                     {"title", "Draft response"},
                     {"work_item_id", work_item_id}},
                    {{"id", work_item_id + "/action/copy"},
                     {"kind", "copy"},
                     {"provenance", "confirmed"},
                     {"requires_approval", true},
                     {"risk", risk},
                     {"title", "Copy approved response"},
                     {"work_item_id", work_item_id}}})},
      {"work_item_id", work_item_id}};
}

}  // namespace work_items
