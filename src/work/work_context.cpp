/*
 * Assembles the context pack in one pass from the store's nodes, its edges and the shared search
 * index. The work item is found first; its edges then yield two id sets, one for the activity that
 * decides the status and one for the neighbours that earn points. The startup's other records are
 * scored either by the ranker or by keywords, and the best become facts. Hashes and integer codes
 * from the index narrow the search, and the id strings are compared before a hash match counts.
 */
#include "work/work_context.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "graph/graph_index.hpp"
#include "support/hashing.hpp"
#include "support/logging.hpp"
#include "work/work_items.hpp"

namespace work_items {
namespace {

using nlohmann::json;

std::string_view record_str(graph_record::Value record, std::string_view key) { return record[key].str(); }

// Limits the item's text and each candidate's text to this many code points before they go to the
// ranker.
constexpr std::size_t kTextChars = 400;
constexpr std::size_t kKeywords = 18;

// Kinds that join the neighbour set in both directions, and those only from the work item.
constexpr std::string_view kNeighbourBoth[] = {"created_from", "derived_from", "verifies",
                                               "relates_to",   "blocks",       "relates",
                                               "mentions"};
constexpr std::string_view kNeighbourOut[] = {"produced", "fixed_by", "answered_by", "resulted_in",
                                              "requires_approval"};

template <std::size_t N>
bool in_set(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Counts code points by skipping UTF-8 continuation bytes, so well-formed text is never cut inside
// a character. With n = 1, "éa" returns the two bytes of "é". The result is a view into `s` and
// must not outlive it.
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
      // The helper gives the byte length of the white space at `i`, or 0 when there is none, so a
      // space of several bytes is stepped over whole.
      if (n == 0) break;
      i += n;
    }
    const std::size_t start = i;
    while (i < text.size() && white_space_at(text, i) == 0) ++i;
    // Length is in bytes: "of" is dropped, while a single Hangul syllable takes three bytes and is
    // kept. Trailing white space leaves an empty word, which this test drops too. Repeated words
    // stay in, since the caller turns repeats into weight.
    if (i - start > 2) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Missing or non-string fields fall back to a default, so a fact has the same six keys whatever
// the record holds. A record without a provenance is reported as a hypothesis, not as confirmed.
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
  // Served from the search index graph_query shares: texts, codes and id hashes stand in for
  // reading every record, which only the few that match are.
  const auto nodes = store.records();
  const auto search = graph_commands::search_index(nodes);
  const std::uint64_t item_hash = hashing::fnv1a64(work_item_id);
  std::optional<json> item;
  // Different ids can share a hash, so a match is just a hint and the record's own id, type and
  // startup decide. An item of another startup ends in the same error as an unknown id.
  for (const auto i : search->with_id_hash(item_hash)) {
    const graph_record::Value n = (*nodes)[i];
    if (record_str(n, "node_id") != work_item_id || record_str(n, "node_type") != "work_item") continue;
    const auto sid = n["startup_id"];
    if (!sid.is_string() || sid.str() != startup_id) continue;
    item = n.to_json();
    break;
  }
  if (!item) return std::unexpected(std::string("work item not found"));
  // The two sets below hold views into these records, not copies, so `edges` has to stay alive
  // until scoring is done.
  const auto edges = store.edge_records();

  // One pass over the edges for both the activity links and the neighbour set.
  std::unordered_set<std::string_view> linked, neighbours;
  for (const auto& e : *edges) {
    const auto kind = record_str(e, "kind");
    const auto rule = link_rule(kind);
    const bool both = in_set(kind, kNeighbourBoth);
    const bool out = both || in_set(kind, kNeighbourOut);
    if (!rule.outward && !out) continue;
    const auto from = record_str(e, "from");
    const auto to = record_str(e, "to");
    // The two ends are tested separately, not as alternatives, so an edge from the item to itself
    // is handled in both directions.
    if (from == work_item_id) {
      if (rule.outward) linked.insert(to);
      if (out) neighbours.insert(to);
    }
    if (to == work_item_id) {
      if (rule.outward && rule.both_ways) linked.insert(from);
      if (both) neighbours.insert(from);
    }
  }
  // Builds a quick filter over the ids. A hit may be a collision, so users of the result compare
  // the id string afterwards.
  auto hashes_of = [](const std::unordered_set<std::string_view>& ids) {
    std::unordered_set<std::uint64_t> out;
    for (auto id : ids) out.insert(hashing::fnv1a64(id));
    return out;
  };

  // work_item_activity's answer, reading only the records whose id hash is linked.
  std::vector<json> activity;
  if (!linked.empty()) {
    const auto wanted = hashes_of(linked);
    // Runs from the last position to the first. The stable sort below keeps that order for equal
    // times, so of two records with the same created_at the later stored one comes first.
    for (std::size_t i = search->size(); i-- > 0;) {
      if (!wanted.contains(search->id_hash(i))) continue;
      const graph_record::Value n = (*nodes)[i];
      if (!linked.contains(record_str(n, "node_id")) || !is_activity_type(record_str(n, "node_type")))
        continue;
      activity.push_back(n.to_json());
    }
    std::stable_sort(activity.begin(), activity.end(), [](const json& a, const json& b) {
      return str_of(a, "created_at") > str_of(b, "created_at");
    });
  }
  const std::string status = derived_work_item_status(*item, activity);

  // Comparing integer codes spares reading startup_id from every record. If the startup has no
  // code there are no candidates, and the facts stay empty.
  const auto startup_code = search->startup_ids().find(startup_id);
  std::vector<std::uint32_t> candidates;
  if (startup_code)
    for (std::size_t i = 0; i < search->size(); ++i) {
      if (search->startup_ids().code(i) != *startup_code) continue;
      // The cheap hash test comes first and the record is read just to confirm it. The work item
      // must not appear among its own facts.
      if (search->id_hash(i) == item_hash && record_str((*nodes)[i], "node_id") == work_item_id)
        continue;
      candidates.push_back(static_cast<std::uint32_t>(i));
    }

  const std::string item_text = graph_commands::value_text(*item);
  std::optional<std::vector<double>> brain;
  if (!candidates.empty() && ranker.ready()) {
    std::vector<std::string> cut;
    cut.reserve(candidates.size());
    for (const auto i : candidates) cut.emplace_back(prefix_chars(search->text(i), kTextChars));
    if (auto ranked = ranker(std::string(prefix_chars(item_text, kTextChars)), cut, cut.size())) {
      // The ranker's indexes are positions in `candidates`, not in the node list. Candidates it
      // leaves out keep 0.0 and can still earn points from links, domain or provenance. If it
      // answers nothing, `brain` stays empty and the keyword score is used.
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
  // A candidate's domain equals the item's string exactly when its exact code is that string's.
  const auto domain_code =
      has_domain ? search->exact_domains().find(item_domain->get_ref<const std::string&>())
                 : std::nullopt;
  const auto confirmed_code = search->provenances().find("confirmed");
  // Every candidate's startup_id is the string startup_id.
  const auto item_sid = item->find("startup_id");
  // The item was accepted above only with this startup_id, so in the keyword score every candidate
  // gets these 20 points and none falls below the cut at zero.
  const bool same_startup = item_sid != item->end() && *item_sid == json(startup_id);
  // Each distinct keyword once, worth 6 points for every time it is among the 18.
  std::vector<std::pair<std::string, std::int64_t>> keywords;
  if (!brain)
    for (auto& k : keywords_of(item_text)) {
      // A word that occurs twice among the 18 becomes one entry worth 12 points, so the index is
      // scanned once for it instead of twice.
      auto it = std::find_if(keywords.begin(), keywords.end(),
                             [&](const auto& e) { return e.first == k; });
      if (it == keywords.end()) keywords.emplace_back(std::move(k), 6);
      else it->second += 6;
    }
  const auto neighbour_hashes = hashes_of(neighbours);
  // Where each keyword occurs: one scan of the index's texts per keyword.
  std::vector<std::vector<std::uint8_t>> keyword_hits(keywords.size());
  // Each hit list is indexed by position in the node list, as the scoring loop reads it with `i`,
  // not `k`.
  for (std::size_t w = 0; w < keywords.size(); ++w) search->occurs(keywords[w].first, keyword_hits[w]);

  struct Scored {
    std::int64_t score;
    std::uint32_t rank;  // created_at latest first, then candidate order
    std::uint32_t node;
  };
  std::vector<Scored> kept;
  // `k` is the position among the candidates and indexes the ranker's scores; `i` is the position
  // in the node list and indexes everything from the search index. Swapping them would credit the
  // wrong record.
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const auto i = candidates[k];
    std::int64_t score = 0;
    if (neighbour_hashes.contains(search->id_hash(i)) &&
        neighbours.contains(record_str((*nodes)[i], "node_id")))
      score = 80;
    const bool confirmed = confirmed_code && search->provenances().code(i) == *confirmed_code;
    const bool same_domain = domain_code && search->exact_domains().code(i) == *domain_code;
    if (brain) {
      if (confirmed) score += 8;
      // One ranker unit is worth 100 points, cut toward zero: 0.237 adds 23. A negative score
      // subtracts, so -0.5 on a confirmed record of the same domain gives 8 - 50 + 10 = -32 and
      // the record is dropped, while a linked one keeps 48. The clamp holds the product within
      // 1e11, well inside 64 bits.
      score += static_cast<std::int64_t>(std::trunc((*brain)[k] * 100.0));
      if (same_domain) score += 10;
    } else {
      // A linked, confirmed record of the same domain that contains one word worth 12 scores 80 +
      // 20 + 18 + 8 + 12 = 138.
      if (same_startup) score += 20;
      if (same_domain) score += 18;
      if (confirmed) score += 8;
      for (std::size_t w = 0; w < keywords.size(); ++w)
        if (keyword_hits[w][i]) score += keywords[w].second;
    }
    if (score > 0) kept.push_back({score, search->rank(i), i});
  }
  // The index's rank orders equal times by position, which is the stable sort's tie-break.
  const std::uint64_t wanted = limit ? std::min(*limit, kContextMaxFacts) : kContextDefaultFacts;
  // Bounded by what was kept, so the sort range stays inside the vector. A limit of 0 gives no
  // facts, and 50 is treated as 30.
  const auto take = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(kept.size(), wanted));
  std::partial_sort(kept.begin(), kept.begin() + take, kept.end(),
                    [](const Scored& a, const Scored& b) {
                      // Equal scores fall back to the rank. The partial sort is not stable, so
                      // without this second key the order of ties could vary.
                      if (a.score != b.score) return a.score > b.score;
                      return a.rank < b.rank;
                    });
  json facts = json::array();
  for (std::ptrdiff_t i = 0; i < take; ++i) facts.push_back(fact_of((*nodes)[kept[i].node].to_json()));

  logging::event(logging::Level::Info, "workitem", "context_built",
                 {{"startup_id", startup_id},
                  {"work_item_id", work_item_id},
                  {"facts", facts.size()}});

  json summaries = json::array();
  for (const auto& n : activity) summaries.push_back(activity_summary(n));
  // The item's risk goes to both the open question and the copy action; the draft action is low
  // whatever the item says.
  const auto risk_it = item->find("risk");
  const json risk = risk_it != item->end() && risk_it->is_string() ? *risk_it : json("medium");
  const auto body_it = item->find("body");
  // Starts as an empty string and is replaced by the item's body, or by its title when the body is
  // missing, not a string or blank. The body is passed on untrimmed.
  json draft_body = "";
  if (body_it != item->end() && body_it->is_string() &&
      !graph_index::trim_unicode_space(body_it->get_ref<const std::string&>()).empty())
    draft_body = *body_it;
  else if (auto t = item->find("title"); t != item->end() && t->is_string())
    draft_body = *t;
  // The action ids are built from the work item's id, so repeated calls suggest the same two ids.
  // Just the copy action asks for approval; drafting does not.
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
