#include "graph/graph_commands.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <sched.h>

#include "graph/graph_index.hpp"
#include "graph/graph_search.hpp"
#include "graph/work_item_rules.hpp"
#include "support/hashing.hpp"
#include "support/logging.hpp"
#include "support/side_by_side.hpp"
#include "support/text.hpp"

namespace graph_commands {
namespace {

using nlohmann::json;
// What a store snapshot holds (the readers' view: size(), operator[], range-for).
using List = std::remove_const_t<capture::RecordsSnapshot::element_type>;
// The compact snapshot graph_query and its indexes read.
using Compact = graph_record::List;
using graph_record::Value;

using graph_search::str_of;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Decodes one scalar at `i` (invalid bytes read as themselves, one byte long).
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// The first `n` scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) decode_at(s, i);
  return s.substr(0, i);
}

// A text query's working arrays, kept for the next query. At a million matches they come to
// about 15 MB, and the program maps every block of 1 MiB or more afresh (main.cpp), so each
// query paid the kernel's first touch of every page again: 10-20 ms of a 90 ms query.
struct QueryScratch {
  std::vector<std::vector<std::uint8_t>> masks;  // one per distinct term
  std::vector<std::uint32_t> kept, scores, order;
  std::vector<std::uint64_t> keys;
};

// One set is kept idle (queries rarely overlap; one that finds it taken makes its own), and
// a set comes back with room for a few terms' masks at most, so a query of many terms does not
// leave them all behind.
class ScratchLease {
 public:
  ScratchLease() {
    std::lock_guard lock(mutex());
    if (idle()) scratch_ = std::move(idle());
    else scratch_ = std::make_unique<QueryScratch>();
  }
  ~ScratchLease() {
    if (scratch_->masks.size() > kKeptMasks) scratch_->masks.resize(kKeptMasks);
    std::lock_guard lock(mutex());
    if (!idle()) idle() = std::move(scratch_);
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  QueryScratch& operator*() { return *scratch_; }

 private:
  static constexpr std::size_t kKeptMasks = 4;
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::unique_ptr<QueryScratch>& idle() {
    static std::unique_ptr<QueryScratch> kept;
    return kept;
  }
  std::unique_ptr<QueryScratch> scratch_;
};

std::uint64_t effective_limit(std::optional<std::uint64_t> limit, std::uint64_t def,
                              std::uint64_t max) {
  return std::min(limit.value_or(def), max);
}

// Keys set on the copy of a kept work item.
void enrich_work_item(json& item, const std::vector<const json*>& activity, const json& original) {
  item["status"] = work_item_rules::derived_work_item_status(original, activity);
  item["activity_count"] = activity.size();
  if (activity.empty()) return;
  const json& latest = *activity.front();
  item["last_action_at"] = str_of(latest, "created_at");
  item["last_action_title"] = str_of(latest, "title");
  if (auto it = latest.find("action_kind"); it != latest.end() && it->is_string())
    item["last_action_kind"] = *it;
}

// The activity of many work items from one pass over the edges: the same result as
// work_item_activity for each, as positions in the records, without reading every edge once
// per item.
class ActivityIndex {
 public:
  ActivityIndex(const List& nodes, const List& edges,
                const std::unordered_map<std::string_view, bool>& wanted)
      : nodes_(nodes) {
    link(edges, wanted);
    if (linked_.empty()) return;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (work_item_rules::is_activity_type(str_of(nodes[i], "node_type")))
        by_id_[str_of(nodes[i], "node_id")].push_back(i);
  }
  std::vector<std::size_t> positions(std::string_view work_item_id) const {
    std::vector<std::size_t> idx;
    auto it = linked_.find(work_item_id);
    if (it == linked_.end()) return idx;
    for (auto id : it->second)
      if (auto n = by_id_.find(id); n != by_id_.end())
        idx.insert(idx.end(), n->second.begin(), n->second.end());
    // Newest-appended first, each node once, as work_item_activity orders ties.
    std::sort(idx.begin(), idx.end(), std::greater<>());
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    std::stable_sort(idx.begin(), idx.end(), [this](std::size_t a, std::size_t b) {
      return str_of(nodes_[a], "created_at") > str_of(nodes_[b], "created_at");
    });
    return idx;
  }

  std::vector<const json*> activity(std::string_view work_item_id) const {
    std::vector<const json*> out;
    for (auto i : positions(work_item_id)) out.push_back(&nodes_[i]);
    return out;
  }

 private:
  void link(const List& edges, const std::unordered_map<std::string_view, bool>& wanted) {
    for (const auto& e : edges) {
      const auto rule = work_item_rules::link_rule(str_of(e, "kind"));
      if (!rule.outward) continue;
      const auto& from = str_of(e, "from");
      const auto& to = str_of(e, "to");
      if (wanted.contains(from)) linked_[from].push_back(to);
      if (rule.both_ways && wanted.contains(to)) linked_[to].push_back(from);
    }
  }

  const List& nodes_;
  std::unordered_map<std::string_view, std::vector<std::string_view>> linked_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_id_;
};

std::vector<json> select_redacted(const Compact& records,
                                  const std::optional<std::string>& startup_id,
                                  std::optional<std::uint64_t> limit) {
  const auto max = effective_limit(limit, kPreviewDefaultLimit, kPreviewMaxLimit);
  std::vector<json> out;
  for (const Value r : records) {
    if (out.size() >= max) break;
    if (startup_id) {
      const auto sid = r["startup_id"];
      if (!sid.is_string() || sid.str() != *startup_id) continue;
    }
    out.push_back(graph_index::redact_graph_value(r.to_json()));
  }
  return out;
}

}  // namespace

json edge_value(std::string_view startup_id, std::string_view from, std::string_view kind,
                std::string_view to, std::string_view detail) {
  return json{{"schema_version", 1},
              {"edge_id", fmt::format("{}__{}__{}", from, kind, to)},
              {"startup_id", startup_id},
              {"from", from},
              {"to", to},
              {"kind", kind},
              {"provenance", "confirmed"},
              {"evidence",
               {{"source", "veskel"}, {"detail", detail}, {"occurred_at", capture::now_rfc3339()}}}};
}

std::string value_text(const json& node) {
  static constexpr std::string_view kKeys[] = {"node_id",       "title",       "body",
                                               "domain",        "node_type",   "artifact_type",
                                               "action_kind",   "risk",        "status"};
  std::string out;
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (i) out += ' ';
    out += str_of(node, kKeys[i]);
  }
  return text::ascii_lower(out);
}

std::vector<std::string> query_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = decode_at(text, i);
    if (graph_index::is_unicode_space(c)) {
      if (at > start) terms.push_back(text::ascii_lower(text.substr(start, at - start)));
      start = i;
    }
  }
  if (text.size() > start) terms.push_back(text::ascii_lower(text.substr(start)));
  return terms;
}

namespace {

std::uint64_t score_with_text(const json& node, const std::vector<std::string>& terms,
                              const std::string& search) {
  if (terms.empty()) return 0;
  const auto id = text::ascii_lower(str_of(node, "node_id"));
  const auto title = text::ascii_lower(str_of(node, "title"));
  const auto domain = text::ascii_lower(str_of(node, "domain"));
  const auto kinds = text::ascii_lower(str_of(node, "node_type") + " " +
                                       str_of(node, "artifact_type") + " " +
                                       str_of(node, "action_kind"));
  std::uint64_t score = 0;
  bool all = true;
  for (const auto& t : terms) {
    if (contains(id, t)) score += 30;
    if (contains(title, t)) score += 24;
    if (domain == t) score += 14;
    else if (contains(domain, t)) score += 8;
    if (contains(kinds, t)) score += 8;
    if (contains(search, t)) score += 4;
    else all = false;
  }
  if (all) score += 10;
  return score;
}

}  // namespace

std::uint64_t graph_query_score(const json& node, const std::vector<std::string>& terms) {
  return score_with_text(node, terms, value_text(node));
}

std::vector<json> graph_query_scan(capture::GraphStore& store, const GraphQuery& q,
                                   const BrainRanker& ranker) {
  const std::optional<std::string> domain =
      q.domain ? std::optional(text::ascii_lower(*q.domain)) : std::nullopt;
  const auto terms = q.text ? query_terms(*q.text) : std::vector<std::string>{};
  const auto limit = effective_limit(q.limit, kQueryDefaultLimit, kQueryMaxLimit);

  const capture::RecordsSnapshot nodes = store.read_all();
  const capture::RecordsSnapshot edges = store.read_edges_all();

  auto in = [](const std::string& v, const std::optional<std::vector<std::string>>& set) {
    return !set || set->empty() || std::find(set->begin(), set->end(), v) != set->end();
  };
  auto string_member = [](const json& n, std::string_view key) -> const std::string* {
    auto it = n.find(key);
    return it != n.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };

  // Kept nodes stay in the store's snapshot; only work items get an enriched copy.
  std::vector<const json*> kept;
  for (const auto& n : *nodes) {
    if (q.startup_id) {
      const auto* s = string_member(n, "startup_id");
      if (!s || *s != *q.startup_id) continue;
    }
    if (q.node_types && !q.node_types->empty()) {
      const auto* s = string_member(n, "node_type");
      if (!s || !in(*s, q.node_types)) continue;
    }
    if (q.provenance && !q.provenance->empty()) {
      const auto* s = string_member(n, "provenance");
      if (!s || !in(*s, q.provenance)) continue;
    }
    if (domain) {
      const auto* s = string_member(n, "domain");
      if (!s || text::ascii_lower(*s) != *domain) continue;
    }
    if (!terms.empty()) {
      const auto search = value_text(n);
      if (std::none_of(terms.begin(), terms.end(),
                       [&](const std::string& t) { return contains(search, t); }))
        continue;
    }
    kept.push_back(&n);
  }

  std::unordered_map<std::string_view, bool> work_item_ids;
  std::size_t work_item_count = 0;
  for (const json* n : kept)
    if (str_of(*n, "node_type") == "work_item") {
      work_item_ids.emplace(str_of(*n, "node_id"), true);
      ++work_item_count;
    }
  std::vector<json> enriched;
  enriched.reserve(work_item_count);  // pointers into it stay valid
  if (work_item_count) {
    const ActivityIndex index(*nodes, *edges, work_item_ids);
    for (const json*& n : kept) {
      if (str_of(*n, "node_type") != "work_item") continue;
      enriched.push_back(*n);
      enrich_work_item(enriched.back(), index.activity(str_of(*n, "node_id")), *n);
      n = &enriched.back();
    }
  }

  std::vector<const json*> ranked;
  // The local order: keyword score, then newest. The service gets the candidates in it, so
  // whatever it cannot tell apart keeps that order instead of the store's.
  std::vector<std::uint64_t> scores(kept.size(), 0);
  if (!terms.empty())
    for (std::size_t i = 0; i < kept.size(); ++i)
      scores[i] = score_with_text(*kept[i], terms, value_text(*kept[i]));
  std::vector<std::size_t> order(kept.size());
  std::iota(order.begin(), order.end(), 0);
  // The index breaks ties, so the partial sort yields the stable sort's first entries.
  auto better = [&](std::size_t a, std::size_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    const auto& ca = str_of(*kept[a], "created_at");
    const auto& cb = str_of(*kept[b], "created_at");
    if (ca != cb) return ca > cb;
    return a < b;
  };
  const bool ask = kept.size() >= 2 && !terms.empty() && ranker;
  const auto take = ask ? order.size() : std::min<std::size_t>(order.size(), limit);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(),
                    better);
  order.resize(take);
  bool done = false;
  if (ask) {
    std::string query;
    for (const auto& t : terms) query += (query.empty() ? "" : " ") + t;
    std::vector<std::string> candidates;
    candidates.reserve(order.size());
    for (const auto i : order)
      candidates.emplace_back(first_chars(value_text(*kept[i]), kRankCandidateChars));
    if (auto answer = ranker(query, candidates, order.size()); answer && !answer->empty()) {
      for (const auto& [j, score] : *answer)
        if (j < order.size()) ranked.push_back(kept[order[j]]);
      done = true;
    }
  }
  if (!done)
    for (auto i : order) ranked.push_back(kept[i]);
  if (ranked.size() > limit) ranked.resize(limit);

  std::vector<json> out;
  out.reserve(ranked.size());
  for (const json* n : ranked) out.push_back(*n);
  logging::event(logging::Level::Info, "cmd", "graph_query",
                 {{"startup_id", q.startup_id ? json(*q.startup_id) : json(nullptr)},
                  {"node_types", q.node_types ? json(*q.node_types) : json(nullptr)},
                  {"domain", domain ? json(*domain) : json(nullptr)},
                  {"text_terms", terms.size()},
                  {"result_count", out.size()}});
  return out;
}

namespace {

// Work items' derived status and activity for one pair of node and edge snapshots, so a query
// that keeps thousands of work items neither walks the edges nor derives a status per call.
// Grows with the node snapshot: records appended under unchanged edges touch only the work
// items they are, or are linked to.
//
// Ids are keyed by their 64-bit hash (the search index's), and every match found through a
// hash is confirmed on the ids themselves: maps of id strings cost an allocation or two an id
// and took most of a cold query's time at a million nodes.
struct WorkItemState {
  struct Entry {
    std::string status;
    std::vector<std::uint32_t> activity;  // node positions, latest first
  };
  std::vector<std::int32_t> slot;  // per node: its entry, or -1 for other nodes
  std::vector<Entry> entries;
  // Per entry, its lower-cased status as a code into `statuses` (the few distinct ones): a
  // query tests each status once per term, and reads four bytes an item rather than its entry,
  // which lie in no order of the nodes (a cache miss each at a million nodes).
  std::vector<std::uint32_t> status_code;
  std::vector<std::string> statuses;
  std::unordered_map<std::string, std::uint32_t> status_codes;

  std::uint32_t code_of(const std::string& status_lower) {
    const auto [it, added] = status_codes.try_emplace(status_lower, static_cast<std::uint32_t>(statuses.size()));
    if (added) statuses.push_back(status_lower);
    return it->second;
  }

  // Every activity edge as the rule reads it: the work item's side (`owner`) and the id it
  // links to there (`target`), by edge position.
  using Link = work_item_rules::ActivityLink;
  capture::CompactSnapshot edges;  // the records the links name
  std::vector<Link> by_owner, by_target;
  // Which id hashes some link targets, as a filter of 8 or more bits a link that by_target
  // confirms: a set of hashes cost a cache miss for each of a million nodes of a cold build,
  // where the filter is small enough to stay in cache.
  std::vector<std::uint64_t> target_bits;  // a power of two of words
  std::uint64_t target_bit(std::uint64_t h) const {
    // The product's top bits: FNV's low bits depend on no higher ones.
    return (h * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(target_bits.size() * 64));
  }
  bool may_be_target(std::uint64_t h) const {
    if (target_bits.empty()) return false;
    const std::uint64_t bit = target_bit(h);
    return (target_bits[bit / 64] >> (bit % 64) & 1) != 0;
  }
  bool is_target(std::uint64_t h) const {
    if (!may_be_target(h)) return false;
    const auto it = std::lower_bound(by_target.begin(), by_target.end(), Link{h, 0, false});
    return it != by_target.end() && it->key == h;
  }
  // Positions of the activity nodes whose id hash is a target's, and of the work items, by id
  // hash: those of the first build as sorted (hash, position) pairs, appended ones in maps.
  using Positions = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  Positions activity_sorted, items_sorted;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> activity_more, items_more;

  template <class F>
  static void each_at(const Positions& sorted, const std::unordered_map<std::uint64_t, std::vector<std::uint32_t>>& more,
                      std::uint64_t h, F f) {
    for (auto it = std::lower_bound(sorted.begin(), sorted.end(), std::pair<std::uint64_t, std::uint32_t>{h, 0});
         it != sorted.end() && it->first == h; ++it)
      f(it->second);
    if (const auto m = more.find(h); m != more.end())
      for (const auto p : m->second) f(p);
  }

  std::string_view owner(const Link& l) const { return str_of((*edges)[l.edge], l.reverse ? "to" : "from"); }
  std::string_view target(const Link& l) const { return str_of((*edges)[l.edge], l.reverse ? "from" : "to"); }
};

template <class Links>
auto links_with(const Links& links, std::uint64_t key) {
  return std::equal_range(links.begin(), links.end(), WorkItemState::Link{key, 0, false});
}

// Takes in nodes[from..]: work items and activity nodes whose id may be linked. Returns the id
// hashes of the work items whose entries they may change (none for a first build, which
// settles every work item).
std::vector<std::uint64_t> take_nodes(WorkItemState& state, const graph_search::SearchIndex& search,
                                      std::size_t from) {
  const auto activity_code = search.node_types().codes_where(
      [](const std::string& type) { return work_item_rules::is_activity_type(type); });
  const bool first = from == 0;
  std::vector<std::uint64_t> touched;
  state.slot.resize(search.size(), -1);
  for (std::size_t i = from; i < search.size(); ++i) {
    const bool item = search.is_work_item(i);
    const bool activity = activity_code[search.node_types().code(i)] != 0;
    if (!item && !activity) continue;
    const std::uint64_t h = search.id_hash(i);
    const auto at = static_cast<std::uint32_t>(i);
    if (item) {
      if (first) state.items_sorted.emplace_back(h, at);
      else state.items_more[h].push_back(at);
      if (!first) touched.push_back(h);
    }
    if (activity && state.is_target(h)) {
      if (first) {
        state.activity_sorted.emplace_back(h, at);
        continue;
      }
      state.activity_more[h].push_back(at);
      const auto [lo, hi] = links_with(state.by_target, h);
      for (auto l = lo; l != hi; ++l) touched.push_back(hashing::fnv1a64(state.owner(*l)));
    }
  }
  // Pushed in position order: sorting by hash keeps positions ascending within one hash.
  if (first) {
    std::stable_sort(state.items_sorted.begin(), state.items_sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::stable_sort(state.activity_sorted.begin(), state.activity_sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  return touched;
}

// The entry of the work item at `i`: the same activity and status as work_item_activity and
// derived_work_item_status give. Reads the state only.
WorkItemState::Entry item_entry(const WorkItemState& state, const Compact& nodes, std::uint32_t i, std::uint64_t h) {
  const std::string_view id = str_of(nodes[i], "node_id");
  std::vector<std::uint32_t> idx;
  const auto [first, last] = links_with(state.by_owner, h);
  for (auto l = first; l != last; ++l) {
    if (state.owner(*l) != id) continue;
    const std::string_view target = state.target(*l);
    WorkItemState::each_at(state.activity_sorted, state.activity_more, hashing::fnv1a64(target),
                           [&](std::uint32_t p) {
                             if (str_of(nodes[p], "node_id") == target) idx.push_back(p);
                           });
  }
  // Newest-appended first, each node once, then latest created_at first (stable).
  std::sort(idx.begin(), idx.end(), std::greater<>());
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  if (idx.size() > 1)
    std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) {
      return str_of(nodes[a], "created_at") > str_of(nodes[b], "created_at");
    });
  std::vector<Value> activity;
  activity.reserve(idx.size());
  for (auto a : idx) activity.push_back(nodes[a]);
  WorkItemState::Entry e;
  e.status = work_item_rules::derived_work_item_status(nodes[i], activity);
  e.activity = std::move(idx);
  return e;
}

void store_entry(WorkItemState& state, std::uint32_t i, WorkItemState::Entry e) {
  const std::uint32_t code = state.code_of(text::ascii_lower(e.status));
  if (state.slot[i] >= 0) {
    const auto at = static_cast<std::size_t>(state.slot[i]);
    state.entries[at] = std::move(e);
    state.status_code[at] = code;
  } else {
    state.slot[i] = static_cast<std::int32_t>(state.entries.size());
    state.entries.push_back(std::move(e));
    state.status_code.push_back(code);
  }
}

// Sets the entry of the work item at `i`.
void settle_item(WorkItemState& state, const Compact& nodes, std::uint32_t i, std::uint64_t h) {
  store_entry(state, i, item_entry(state, nodes, i, h));
}

// How many ranges the entries of `items` work items are made in side by side: one per core
// this process may use, at most four, none for a few thousand (a cold start at a million
// nodes spent a fifth of a second here on one core).
std::size_t entry_parts(std::size_t items) {
  constexpr std::size_t kItemsPerPart = 8192;
  if (items < 2 * kItemsPerPart) return 1;
  static const std::size_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::size_t{1};
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  }();
  return std::min({cores, std::size_t{4}, items / kItemsPerPart});
}

// The entries of `items` (positions of work items), made in ranges side by side, then stored
// in their order: the statuses' codes are given as one pass gives them.
void settle_all(WorkItemState& state, const Compact& nodes, const graph_search::SearchIndex& search,
                const std::vector<std::uint32_t>& items) {
  const std::size_t parts = entry_parts(items.size());
  std::vector<WorkItemState::Entry> made(items.size());
  side_by_side::run(parts, [&](std::size_t k) {
    for (std::size_t j = items.size() * k / parts; j < items.size() * (k + 1) / parts; ++j)
      made[j] = item_entry(state, nodes, items[j], search.id_hash(items[j]));
  });
  for (std::size_t j = 0; j < items.size(); ++j) store_entry(state, items[j], std::move(made[j]));
}

// Sets the entries of every work item whose id hash is one of `hashes`.
void settle(WorkItemState& state, const Compact& nodes, const std::vector<std::uint64_t>& hashes) {
  for (const auto h : hashes)
    WorkItemState::each_at(state.items_sorted, state.items_more, h,
                           [&](std::uint32_t i) { settle_item(state, nodes, i, h); });
}

std::shared_ptr<WorkItemState> build_work_items(const graph_search::SearchIndex& search,
                                                const Compact& nodes,
                                                const capture::CompactSnapshot& edges) {
  auto state = std::make_shared<WorkItemState>();
  state->edges = edges;
  auto links = work_item_rules::activity_links(*edges);
  state->by_owner = std::move(links.by_owner);
  state->by_target = std::move(links.by_target);
  std::size_t words = 64;
  while (words * 64 < state->by_target.size() * 8) words *= 2;
  state->target_bits.assign(words, 0);
  for (const auto& l : state->by_target) {
    const std::uint64_t bit = state->target_bit(l.key);
    state->target_bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  take_nodes(*state, search, 0);
  state->entries.reserve(state->items_sorted.size());
  state->status_code.reserve(state->items_sorted.size());
  // Every work item is new: settled in node order, without the touched list.
  std::vector<std::uint32_t> items;
  items.reserve(state->items_sorted.size());
  for (std::uint32_t i = 0; i < search.size(); ++i)
    if (search.is_work_item(i)) items.push_back(i);
  settle_all(*state, nodes, search, items);
  return state;
}

struct QueryIndexes {
  std::shared_ptr<const graph_search::SearchIndex> search;
  std::shared_ptr<const WorkItemState> work;
};

// At most this many records of a prefix may have been copied rather than shared (a store may
// compact its newest small runs); past it the index is rebuilt rather than compared further.
constexpr std::size_t kMaxCopiedPrefix = 8192;

// The first before.size() records of `now` are those of `before`: the same objects (both
// snapshots are immutable and alive, so the same address is the same record), or, for the few
// that were copied, equal ones.
bool same_prefix(const Compact& now, const Compact& before) {
  if (now.size() < before.size()) return false;
  // Shared blocks hold the same records; only the records of blocks merged since are compared.
  const std::size_t shared = now.shared_prefix(before);
  if (before.size() - shared > kMaxCopiedPrefix) return false;
  for (std::size_t i = shared; i < before.size(); ++i)
    if (now[i].dump() != before[i].dump()) return false;
  return true;
}

// The indexes of the latest snapshots seen. A new node snapshot that is the previous one plus
// records at its end extends the search index; any other is indexed afresh. The work-item
// state takes in appended nodes while the edges are unchanged, and is rebuilt otherwise.
class QueryCache {
 public:
  std::shared_ptr<const graph_search::SearchIndex> search(const capture::CompactSnapshot& nodes) {
    std::lock_guard lock(mutex_);
    return search_locked(nodes);
  }

  QueryIndexes get(const capture::CompactSnapshot& nodes, const capture::CompactSnapshot& edges) {
    std::lock_guard lock(mutex_);
    // A fresh index always gets fresh work-item state: built beside the index's ordering,
    // which it does not read.
    std::shared_ptr<WorkItemState> fresh;
    auto search = search_locked(nodes, [&](const graph_search::SearchIndex& s) {
      fresh = build_work_items(s, *nodes, edges);
    });
    if (fresh) {
      work_ = std::move(fresh);
      edges_ = edges;
      work_generation_ = generation_;
      return {search, work_};
    }
    const bool same_edges = work_ && edges_.lock() == edges;
    if (same_edges && work_generation_ == generation_) return {search, work_};
    if (same_edges && work_generation_ >= rebuilt_at_) {
      // Every change since the state was made only appended nodes: take in the new ones.
      auto next = work_.use_count() == 1 ? std::const_pointer_cast<WorkItemState>(work_)
                                         : std::make_shared<WorkItemState>(*work_);
      settle(*next, *nodes, take_nodes(*next, *search, next->slot.size()));
      work_ = std::move(next);
    } else {
      work_ = build_work_items(*search, *nodes, edges);
      edges_ = edges;
    }
    work_generation_ = generation_;
    return {search, work_};
  }

  std::uint64_t extensions() {
    std::lock_guard lock(mutex_);
    return extended_;
  }

 private:
  // `fresh_beside` goes to the index's append when it is built afresh.
  std::shared_ptr<const graph_search::SearchIndex> search_locked(
      const capture::CompactSnapshot& nodes, const graph_search::SearchIndex::Beside& fresh_beside = {}) {
    const auto before = nodes_.lock();
    if (search_ && before == nodes) return search_;
    std::shared_ptr<graph_search::SearchIndex> next;
    bool fresh = false;
    if (search_ && before && same_prefix(*nodes, *before)) {
      // In place when no query still reads it (only this cache hands it out, under the lock).
      next = search_.use_count() == 1
                 ? std::const_pointer_cast<graph_search::SearchIndex>(search_)
                 : std::make_shared<graph_search::SearchIndex>(*search_);
      ++extended_;
    } else {
      next = std::make_shared<graph_search::SearchIndex>();
      rebuilt_at_ = generation_ + 1;
      fresh = true;
    }
    next->append(*nodes, 0, fresh ? fresh_beside : graph_search::SearchIndex::Beside{});
    search_ = std::move(next);
    nodes_ = nodes;
    held_ = nodes;
    ++generation_;
    return search_;
  }

  std::mutex mutex_;
  std::weak_ptr<const Compact> nodes_, edges_;
  capture::CompactSnapshot held_;  // keeps the indexed records alive to compare blocks
  std::shared_ptr<const graph_search::SearchIndex> search_;
  std::shared_ptr<const WorkItemState> work_;
  // The index's generation, the one the work state was made for, and the last fresh build.
  std::uint64_t generation_ = 0, work_generation_ = 0, rebuilt_at_ = 0;
  std::uint64_t extended_ = 0;
};

QueryCache& query_cache() {
  static QueryCache cache;
  return cache;
}

}  // namespace

std::uint64_t query_index_extensions() {
  return query_cache().extensions();
}

std::shared_ptr<const graph_search::SearchIndex> search_index(const capture::CompactSnapshot& nodes) {
  return query_cache().search(nodes);
}

std::vector<json> graph_query(capture::GraphStore& store, const GraphQuery& q,
                              const BrainRanker& ranker) {
  const std::optional<std::string> domain =
      q.domain ? std::optional(text::ascii_lower(*q.domain)) : std::nullopt;
  const auto terms = q.text ? query_terms(*q.text) : std::vector<std::string>{};
  const auto limit = effective_limit(q.limit, kQueryDefaultLimit, kQueryMaxLimit);

  const capture::CompactSnapshot nodes = store.records();
  const capture::CompactSnapshot edges = store.edge_records();
  const auto [search, work] = query_cache().get(nodes, edges);

  graph_search::CodeFilter by_startup, by_type, by_provenance, by_domain;
  if (q.startup_id) by_startup = graph_search::CodeFilter(search->startup_ids(), {*q.startup_id});
  if (q.node_types && !q.node_types->empty()) by_type = graph_search::CodeFilter(search->node_types(), *q.node_types);
  if (q.provenance && !q.provenance->empty())
    by_provenance = graph_search::CodeFilter(search->provenances(), *q.provenance);
  if (domain) by_domain = graph_search::CodeFilter(search->domains(), {*domain});
  auto passes = [&](std::size_t i) {
    return by_startup.pass(search->startup_ids().code(i)) &&
           by_type.pass(search->node_types().code(i)) &&
           by_provenance.pass(search->provenances().code(i)) &&
           by_domain.pass(search->domains().code(i));
  };
  // What ranking sees of a kept node: work items with their derived status.
  auto ranked_text = [&](std::size_t i) {
    if (const auto slot = work->slot[i]; slot >= 0)
      return std::string(search->text_before_status(i)) + work->statuses[work->status_code[slot]];
    return std::string(search->text(i));
  };

  std::vector<std::uint32_t> ranked;
  if (terms.empty()) {
    // Every score is 0: the newest first, so the walk stops at the limit.
    for (const auto i : search->newest_first()) {
      if (ranked.size() >= limit) break;
      if (passes(i)) ranked.push_back(i);
    }
  } else {
    // One scan of the texts per distinct term; duplicates share it but still score twice.
    std::vector<std::string> distinct;
    std::vector<std::size_t> term_slot;
    for (const auto& t : terms) {
      auto it = std::find(distinct.begin(), distinct.end(), t);
      term_slot.push_back(static_cast<std::size_t>(it - distinct.begin()));
      if (it == distinct.end()) distinct.push_back(t);
    }
    ScratchLease lease;
    auto& masks = (*lease).masks;
    search->find_all(distinct, masks);

    auto& kept = (*lease).kept;
    kept.clear();
    // The filters' columns are read only when a filter is given, and one term's mask is read
    // straight: at a million matches each extra read per node was milliseconds.
    const bool filtered = q.startup_id || (q.node_types && !q.node_types->empty()) ||
                          (q.provenance && !q.provenance->empty()) || domain;
    std::vector<const std::uint8_t*> mask_data;
    for (const auto& m : masks) mask_data.push_back(m.data());
    const auto n = static_cast<std::uint32_t>(search->size());
    if (mask_data.size() == 1) {
      const std::uint8_t* m = mask_data.front();
      for (std::uint32_t i = 0; i < n; ++i)
        if (m[i] && (!filtered || passes(i))) kept.push_back(i);
    } else {
      for (std::uint32_t i = 0; i < n; ++i) {
        bool any = false;
        for (const auto* m : mask_data) any |= m[i] != 0;
        if (any && (!filtered || passes(i))) kept.push_back(i);
      }
    }

    // The local order: keyword score, then newest. The service gets the candidates in it, so
    // whatever it cannot tell apart keeps that order instead of the store's.
    // 32 bits hold any score a request can ask for (at most 90 points a term, and a body of
    // 16 MiB holds fewer than 2^23 terms) at half the memory of a million matches.
    auto& scores = (*lease).scores;
    scores.assign(kept.size(), 0);
    // A term's points from where it occurs; "in the text" is any place but, for a work item,
    // the stored status, which is scored as derived instead.
    // Most matches are not work items: their points per mask value come from a table, with
    // each term's mask read straight from its array.
    std::array<std::uint32_t, 256> points{};
    for (std::size_t m = 1; m < points.size(); ++m)
      points[m] = graph_search::field_points(static_cast<std::uint8_t>(m)) + 4;
    std::vector<const std::uint8_t*> mask_of(terms.size());
    for (std::size_t t = 0; t < terms.size(); ++t) mask_of[t] = masks[term_slot[t]].data();
    // Per term, which derived statuses hold it.
    std::vector<std::vector<char>> status_holds(terms.size(), std::vector<char>(work->statuses.size()));
    for (std::size_t t = 0; t < terms.size(); ++t)
      for (std::size_t c = 0; c < work->statuses.size(); ++c) status_holds[t][c] = contains(work->statuses[c], terms[t]);
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const auto i = kept[k];
      const auto slot = work->slot[i];
      std::uint64_t score = 0;
      bool all = true;
      if (slot < 0) {
        for (const auto* mask : mask_of) {
          const auto m = mask[i];
          score += points[m];
          all = all && m != 0;
        }
      } else {
        const auto code = work->status_code[static_cast<std::size_t>(slot)];
        for (std::size_t t = 0; t < terms.size(); ++t) {
          const auto m = mask_of[t][i];
          score += graph_search::field_points(m);
          if ((m & ~graph_search::kInStatus) != 0 || status_holds[t][code]) score += 4;
          else all = false;
        }
      }
      if (all) score += 10;
      scores[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(score, UINT32_MAX));
    }
    // Only the best of the local order go to the service, and only when it may answer: its
    // order matters for the first `limit` results, which lie among them unless it disagrees
    // with the local score about nearly everything.
    const bool ask = kept.size() >= 2 && ranker.ready();
    const std::size_t sent = ask ? std::min<std::size_t>(kept.size(), rank_cutoff(limit)) : 0;
    const auto take = std::min<std::size_t>(kept.size(), sent + limit);
    // Scores are small integers: the take-th best score is found by counting, and only the
    // matches that reach it are sorted.
    std::uint64_t floor = 0;
    const std::uint64_t top = scores.empty() ? 0 : *std::max_element(scores.begin(), scores.end());
    if (take < kept.size() && top < (1u << 20)) {
      std::vector<std::uint32_t> count(top + 1, 0);
      for (const auto sc : scores) ++count[sc];
      std::size_t reached = 0;
      for (floor = top; floor > 0; --floor)
        if ((reached += count[floor]) >= take) break;
    }
    // Score first, then the rank, which orders equal times by position (the stable sort's
    // tie-break), packed in one integer a match: a selection over them reads no other array,
    // where a comparison reading scores and ranks cost a cache miss each with every node
    // matching. Ranks are unique, so the order is total and the same as the stable sort's.
    auto& keys = (*lease).keys;
    keys.clear();
    for (std::size_t k = 0; k < kept.size(); ++k)
      if (scores[k] >= floor)
        keys.push_back((std::uint64_t{UINT32_MAX - scores[k]} << 32) | search->rank(kept[k]));
    const auto cut = keys.begin() + static_cast<std::ptrdiff_t>(take);
    if (take < keys.size()) std::nth_element(keys.begin(), cut, keys.end());
    std::sort(keys.begin(), cut);
    auto& order = (*lease).order;  // the nodes, best first
    order.clear();
    for (auto k = keys.begin(); k != cut; ++k)
      order.push_back(search->newest_first()[static_cast<std::uint32_t>(*k)]);
    std::size_t from = 0;  // where the local order takes over
    if (ask) {
      std::string query;
      for (const auto& t : terms) query += (query.empty() ? "" : " ") + t;
      std::vector<std::string> candidates;
      candidates.reserve(sent);
      for (std::size_t j = 0; j < sent; ++j)
        candidates.emplace_back(first_chars(ranked_text(order[j]), kRankCandidateChars));
      if (auto answer = ranker(query, candidates, sent); answer && !answer->empty()) {
        for (const auto& [j, score] : *answer)
          if (j < sent) ranked.push_back(order[j]);
        from = sent;
      }
    }
    for (std::size_t j = from; j < order.size(); ++j) ranked.push_back(order[j]);
  }
  if (ranked.size() > limit) ranked.resize(limit);

  std::vector<json> out;
  out.reserve(ranked.size());
  for (const auto i : ranked) {
    out.push_back((*nodes)[i].to_json());
    if (const auto slot = work->slot[i]; slot >= 0) {
      const auto& e = work->entries[slot];
      json& item = out.back();
      item["status"] = e.status;
      item["activity_count"] = e.activity.size();
      if (e.activity.empty()) continue;
      const Value latest = (*nodes)[e.activity.front()];
      item["last_action_at"] = std::string(str_of(latest, "created_at"));
      item["last_action_title"] = std::string(str_of(latest, "title"));
      if (const auto kind = latest["action_kind"]; kind.is_string())
        item["last_action_kind"] = std::string(kind.str());
    }
  }
  logging::event(logging::Level::Info, "cmd", "graph_query",
                 {{"startup_id", q.startup_id ? json(*q.startup_id) : json(nullptr)},
                  {"node_types", q.node_types ? json(*q.node_types) : json(nullptr)},
                  {"domain", domain ? json(*domain) : json(nullptr)},
                  {"text_terms", terms.size()},
                  {"result_count", out.size()}});
  return out;
}

std::vector<json> graph_cloud_sync_preview(capture::GraphStore& store,
                                           const std::optional<std::string>& startup_id,
                                           std::optional<std::uint64_t> limit) {
  std::vector<json> out;
  for (auto& n : select_redacted(*store.records(), startup_id, limit)) {
    json p = json::object();
    for (const char* key : {"created_at", "domain", "node_id", "node_type", "startup_id", "title"}) {
      auto it = n.find(key);
      p[key] = it == n.end() ? json(nullptr) : *it;
    }
    out.push_back(std::move(p));
  }
  return out;
}

json graph_support_export_preview(capture::GraphStore& store,
                                  const std::optional<std::string>& startup_id,
                                  std::optional<std::uint64_t> limit) {
  auto nodes = select_redacted(*store.records(), startup_id, limit);
  auto edges = select_redacted(*store.edge_records(), startup_id, limit);
  json counts = {{"nodes", nodes.size()}, {"edges", edges.size()}};
  return json{{"boundary", "support_export_log_copy"},
              {"sensitivity", "public_redacted_projection"},
              {"startup_id", startup_id ? json(*startup_id) : json(nullptr)},
              {"raw_local_graph_policy",
               "GraphStore append/read remain raw local-private; this preview is the external "
               "support/export/log-copy boundary."},
              {"counts", std::move(counts)},
              {"nodes", std::move(nodes)},
              {"edges", std::move(edges)}};
}

}  // namespace graph_commands
