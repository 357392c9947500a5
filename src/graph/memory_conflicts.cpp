// Near-duplicate clusters, the warning note for answering agents, and supersede links.
#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "graph/graph_index.hpp"
#include "support/logging.hpp"
#include "graph/memory_internal.hpp"
#include "graph/memory_recall.hpp"

namespace memory {
namespace {

using nlohmann::json;
using detail::str_field;
using detail::str_or_empty;

// A list of exclusions: a type not named here, even an empty or unknown one, remains a candidate.
// A new node type therefore takes part in conflict checks until it is added.
constexpr std::string_view kNonCandidateTypes[] = {
    "change",    "artifact",         "evidence",          "approval",
    "work_item", "human_acceptance", "execution_receipt", "verification_receipt"};

// Union-find lookup that shortens the path as it climbs, hence the non-const parent. A root is its
// own parent. With the chain 3→2→1→0, looking up 3 relinks it to 1, moves on to 1 and then reaches
// the root 0.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

}  // namespace

bool is_conflict_candidate_type(std::string_view node_type) {
  return std::find(std::begin(kNonCandidateTypes), std::end(kNonCandidateTypes), node_type) ==
         std::end(kNonCandidateTypes);
}

// The two overloads apply the same rule to parsed JSON and to stored records; a change to one
// belongs in the other as well.
bool is_conflict_candidate_node(const json& node) {
  return is_conflict_candidate_type(str_or_empty(node, "node_type")) &&
         !is_external_untrusted(node);
}

bool is_conflict_candidate_node(graph_record::Value node) {
  return is_conflict_candidate_type(node["node_type"].str()) && !is_external_untrusted(node);
}

// ordered_json keeps the keys in the order they are assigned. "recall" appears only when set,
// which memory_conflicts does for clusters found by their words.
nlohmann::ordered_json ConflictCluster::to_json() const {
  nlohmann::ordered_json j;
  j["node_ids"] = node_ids;
  j["titles"] = titles;
  j["domain"] = domain;
  j["max_similarity"] = max_similarity;
  j["note"] = note;
  if (!recall.empty()) j["recall"] = recall;
  return j;
}

namespace {

// Single-linkage clusters of the items under `similarity(i, j)` (i < j), as cluster_near_duplicates
// describes them.
template <class Similarity>
std::vector<ConflictCluster> cluster_by(const std::vector<ConflictItem>& items, float threshold,
                                        Similarity similarity) {
  // Compares every pair once, so both the time and the similarity table grow with the square of
  // the item count.
  const std::size_t n = items.size();
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  // Row-major table with only the slots where i < j filled. With n = 4, the pair (1, 3) sits in
  // slot 1 * 4 + 3 = 7.
  std::vector<float> sim(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const float s = similarity(i, j);
      sim[i * n + j] = s;
      // One close pair is enough to join two groups. If A matches B and B matches C, all three
      // share a cluster even when A and C fall below the threshold.
      if (s >= threshold) parent[find_root(parent, j)] = find_root(parent, i);
    }
  // Groups in the order of their first member, members in item order.
  std::vector<std::vector<std::size_t>> groups;
  // Maps a root to its group, with SIZE_MAX for none yet. The root need not be the first member:
  // when 0 matches 2 and then 1 matches 2, the root becomes 1, while the group is still opened by
  // item 0.
  std::vector<std::size_t> group_of(n, SIZE_MAX);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = find_root(parent, i);
    if (group_of[r] == SIZE_MAX) {
      group_of[r] = groups.size();
      groups.emplace_back();
    }
    groups[group_of[r]].push_back(i);
  }
  std::vector<ConflictCluster> out;
  for (const auto& g : groups) {
    // An item that matched nothing forms a group of one and is dropped.
    if (g.size() < 2) continue;
    ConflictCluster c;
    float best = 0.0f;
    for (std::size_t a = 0; a < g.size(); ++a) {
      c.node_ids.push_back(items[g[a]].node_id);
      c.titles.push_back(items[g[a]].title);
      // Members were added in ascending order, so g[a] < g[b] and the lookup hits a filled slot of
      // the table.
      for (std::size_t b = a + 1; b < g.size(); ++b) best = std::max(best, sim[g[a] * n + g[b]]);
    }
    // The first member speaks for the cluster; the domains of the others are not compared.
    c.domain = items[g.front()].domain;
    // Rounded only for reporting, since the threshold was applied to the raw values. The sort
    // below sees the rounded number, so clusters that round alike count as equal and keep the
    // order of their first members.
    c.max_similarity = static_cast<double>(detail::round_milli(best));
    c.note = fmt::format(
        "{}개 기록이 거의 같은 내용 — 중복/낡음/모순 가능. 검토 후 옛 것을 supersede 하세요.",
        g.size());
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const ConflictCluster& a, const ConflictCluster& b) {
    return a.max_similarity > b.max_similarity;
  });
  return out;
}

}  // namespace

std::vector<ConflictCluster> cluster_near_duplicates(const std::vector<ConflictItem>& items,
                                                     float threshold) {
  return cluster_by(items, threshold,
                    [&](std::size_t i, std::size_t j) { return cosine(items[i].vec, items[j].vec); });
}

// Returns nullopt instead of an empty note when nothing is alike, which lets memory_answer test
// the optional alone. Each cluster adds one line with its best similarity and its titles.
std::optional<std::string> reactive_conflict_note(const std::vector<ConflictItem>& items,
                                                  float threshold) {
  const auto clusters = cluster_near_duplicates(items, threshold);
  if (clusters.empty()) return std::nullopt;
  std::string note =
      "\u26a0\ufe0f MEMORY CONFLICT \u2014 the retrieved memory below contains near-duplicate "
      "entries that may disagree. If they conflict, do NOT silently pick one: state which are in "
      "tension, prefer the most recent if datable, and tell the user to review them "
      "(\u26a0\ufe0f충돌). Groups:";
  for (const auto& c : clusters) {
    std::string titles;
    for (std::size_t i = 0; i < c.titles.size(); ++i) {
      if (i) titles += "  \u27f7  ";
      titles += c.titles[i];
    }
    note += fmt::format("\n  \u00b7 (유사도 {:.2f}) {}", c.max_similarity, titles);
  }
  return note;
}

// For callers that don't need the mode flag; they can still tell it from the recall field of a
// returned cluster, though not from an empty list.
std::expected<std::vector<ConflictCluster>, std::string> memory_conflicts(
    capture::GraphStore& store, EmbeddingEngine& engine,
    const std::optional<std::string>& startup_id, std::optional<double> min_similarity) {
  bool keyword = false;
  return memory_conflicts(store, engine, startup_id, min_similarity, keyword);
}

// Picks the live candidates, brings their vectors up to date and clusters them by cosine, or falls
// back to comparing words for the whole scan. The two modes are never mixed within one result, and
// keyword reports which one was used.
std::expected<std::vector<ConflictCluster>, std::string> memory_conflicts(
    capture::GraphStore& store, EmbeddingEngine& engine,
    const std::optional<std::string>& startup_id, std::optional<double> min_similarity,
    bool& keyword) {
  // Set before any return, so the caller's old value can't leak through. The error returns below
  // all leave it false.
  keyword = false;
  engine.hydrate();
  const detail::ActiveView all = detail::active_view(store);
  // The last line of each node id that passes, in store order.
  std::vector<graph_record::Value> kept;
  std::unordered_set<std::string_view> seen;
  // Walks from the last row to the first; testing before decrementing keeps the unsigned counter
  // from wrapping and makes an empty store safe. An id enters seen only after its row has passed
  // the filters, so when the last row of an id fails, an earlier one that passes is used.
  for (std::size_t row = all.nodes->size(); row-- > 0;) {
    const graph_record::Value n = (*all.nodes)[row];
    if (startup_id && n["startup_id"].str() != *startup_id) continue;
    if (!all.active(row) || !is_conflict_candidate_node(n)) continue;
    if (!seen.insert(n["node_id"].str()).second) continue;
    kept.push_back(n);
  }
  std::reverse(kept.begin(), kept.end());
  if (kept.size() < 2) {
    // Nothing to compare (and nothing to fail on); the mode is the one a scan would take now.
    if (auto model = engine.model.lock()) keyword = needs_fetch(**model);
    return std::vector<ConflictCluster>{};
  }

  struct Candidate {
    std::string id;
    std::uint64_t hash;
  };
  std::vector<Candidate> cands;
  cands.reserve(kept.size());
  // cands[i] and kept[i] describe the same node from here on. The hash covers the node's text and
  // shows below whether a cached vector still belongs to it.
  for (const graph_record::Value n : kept)
    cands.push_back({std::string(n["node_id"].str()), text_hash(node_text(n))});

  std::vector<ConflictItem> items;
  std::vector<std::pair<std::size_t, Vector>> fresh;  // (candidate, vector) to persist
  {
    // The model is locked before the cache, and both stay locked to the end of this block. Code
    // that needs both must keep this order or risk a deadlock.
    auto model = engine.model.lock();
    if (!model) return std::unexpected(std::string(detail::kPoisoned));
    auto cache = engine.cache.lock();
    if (!cache) return std::unexpected(std::string(detail::kPoisoned));
    CacheMap& map = **cache;
    // need[j] is the candidate index whose text is texts[j], which is how returned vectors find
    // their nodes.
    std::vector<std::size_t> need;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < cands.size(); ++i) {
      const auto it = map.find(cands[i].id);
      // An edited node keeps its id but changes its hash, so its old vector is replaced and not
      // compared.
      if (it == map.end() || it->second.hash != cands[i].hash) {
        need.push_back(i);
        texts.push_back(embedding_text(kept[i]));
      }
    }
    // Without a loader, more than kInlineEmbedMax outstanding texts send the scan to keyword mode;
    // exactly that many are still embedded here.
    if (!need.empty() && !(*model)->loader && need.size() > kInlineEmbedMax) keyword = true;
    if (!need.empty() && !keyword) {
      auto vectors = embed_batch(**model, texts);
      // A model that is not ready yet only changes the mode, while any other embedding error ends
      // the call.
      if (!vectors && vectors.error() == kModelNotReady) {
        keyword = true;
      } else if (!vectors) {
        return std::unexpected(std::move(vectors.error()));
      } else {
        // Bounded by both lists in case fewer vectors come back than were asked for. The cache is
        // served first because the next statement moves the vector away.
        for (std::size_t j = 0; j < need.size() && j < vectors->size(); ++j) {
          const std::size_t i = need[j];
          cache_put(engine, map, cands[i].id, cands[i].hash, (*vectors)[j]);
          fresh.emplace_back(i, std::move((*vectors)[j]));
        }
      }
    }
    // Skipped in keyword mode, which leaves items empty for the branch below to fill. A candidate
    // still without a vector is left out, so items may be shorter than cands here.
    for (std::size_t i = 0; i < cands.size() && !keyword; ++i) {
      const auto it = map.find(cands[i].id);
      if (it == map.end()) continue;
      items.push_back({cands[i].id, std::string(kept[i]["title"].str()),
                       std::string(kept[i]["domain"].str()), it->second.vec});
    }
  }
  // Runs after both locks are released, so saving the new vectors doesn't hold up other users of
  // the model or the cache.
  for (const auto& [i, vec] : fresh) engine.persist_one(cands[i].id, cands[i].hash, vec);
  // The same number is applied to cosine and to word similarity, whichever mode is in use.
  const float threshold = min_similarity ? static_cast<float>(*min_similarity) : 0.86f;
  std::vector<ConflictCluster> clusters;
  if (keyword) {
    // Without the model (or before its vectors are filled in) near-duplicates are found by
    // their words, and the clusters say so.
    engine.arrival.refill(engine, &store);
    // Every candidate adds one entry to items and one to words, so the indices cluster_by passes
    // to the lambda fit both lists. Skipping a candidate in only one of them would compare the
    // wrong texts.
    std::vector<KeywordSet> words;
    words.reserve(cands.size());
    for (std::size_t i = 0; i < cands.size(); ++i) {
      items.push_back({cands[i].id, std::string(kept[i]["title"].str()),
                       std::string(kept[i]["domain"].str()), {}});
      words.push_back(keyword_set(kept[i]));
    }
    clusters = cluster_by(items, threshold, [&](std::size_t i, std::size_t j) {
      return keyword_similarity(words[i], words[j]);
    });
    for (auto& c : clusters) c.recall = "keyword";
  } else {
    clusters = cluster_near_duplicates(items, threshold);
  }
  logging::event(logging::Level::Info, detail::kTarget, "memory conflicts",
                 {{"candidates", kept.size()}, {"embedded", fresh.size()},
                  {"clusters", clusters.size()}, {"keyword", keyword}});
  return clusters;
}

// Records that one node replaces another by appending an edge; neither node record is rewritten
// here. All checks come before the append, so a refused call stores nothing.
std::expected<void, std::string> memory_supersede(capture::GraphStore& store,
                                                  const std::string& startup_id,
                                                  const std::string& old_node_id,
                                                  const std::string& new_node_id,
                                                  const std::optional<std::string>& reason) {
  if (graph_index::trim_unicode_space(old_node_id).empty() ||
      graph_index::trim_unicode_space(new_node_id).empty())
    return std::unexpected(std::string("old_node_id and new_node_id are required"));
  // Compares the ids exactly as given. The blank test above trims only for its own check, and the
  // untrimmed ids are what gets looked up and stored.
  if (old_node_id == new_node_id)
    return std::unexpected(std::string("a node cannot supersede itself"));
  // A link to an id of another startup (or to none) would hide a node no reader of this startup
  // can see replaced; readers honour a link only inside its startup, so refuse it here.
  if (auto ok = capture::check_startup_id(startup_id); !ok) return ok;
  for (const std::string* id : {&old_node_id, &new_node_id})
    if (!store.has(startup_id, *id))
      return std::unexpected(
          fmt::format("node {} is not stored for startup {}", *id, startup_id));
  // The edge runs from the new node to the old one. Its id is built from the startup and the pair
  // alone: acme/decision/18 replacing acme/decision/17 in acme gives
  // "acme/supersedes/acme/decision/18__acme/decision/17", and repeating the call gives the same
  // id.
  const json edge = {
      {"schema_version", 1},
      {"edge_id", fmt::format("{}/supersedes/{}__{}", startup_id, new_node_id, old_node_id)},
      {"startup_id", startup_id},
      {"from", new_node_id},
      {"to", old_node_id},
      {"kind", "supersedes"},
      {"provenance", "confirmed"},
      {"created_at", capture::now_rfc3339()},
      {"evidence",
       {{"source", "user"}, {"detail", reason.value_or("superseded by correction")}}}};
  // The outcome is kept so that a failed append is logged as well before its error goes back to
  // the caller.
  auto appended = store.append_edge(startup_id, edge);
  logging::event(logging::Level::Info, detail::kTarget, "memory supersede",
                 {{"startup_id", startup_id}, {"old", old_node_id}, {"new", new_node_id},
                  {"ok", appended.has_value()}});
  return appended;
}

}  // namespace memory
