// Semantic rank and the write-time conflict check over the search index: a contiguous mirror of
// the engine's cached vectors, laid out so that one pass streams them at memory speed, and a
// view of the store's current node snapshot (ids, text hashes, startups, active flags) built
// once per snapshot instead of once per query.
//
// Scores are bit-for-bit those of memory::cosine: each vector's dot product and norm are summed
// in index order in single precision; eight vectors are interleaved per block so that the
// eight sums run side by side in one SIMD register instead of one after the other.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "graph/graph_index.hpp"
#include "support/logging.hpp"
#include "graph/memory_internal.hpp"
#include "graph/memory_recall.hpp"
#include "graph/ai_brain.hpp"
#include "support/hashing.hpp"

namespace memory {
namespace {

using nlohmann::json;
using detail::str_field;

constexpr std::size_t kLanes = 8;
constexpr std::size_t kBlockFloats = kDimensions * kLanes;
constexpr std::int32_t kNoSlot = -1;
constexpr std::uint32_t kNoStartup = UINT32_MAX;

// Four floats: the width every x86-64 has (SSE). Wider generic vectors are split by the
// compiler through the stack on such targets, which halves the speed of the loop below.
typedef float Quad __attribute__((vector_size(4 * sizeof(float))));
static_assert(kLanes == 8, "a block is two quads wide");

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

float norm2_of(const float* v, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return s;
}

// memory::cosine's last step, for a dot product and the square roots of squared norms computed
// as it does (a root is zero exactly when its square is).
float finish_cosine(float dot, float root_na, float root_nb) {
  if (root_na == 0.0f || root_nb == 0.0f) return 0.0f;
  return dot / (root_na * root_nb);
}

// Dot products of `q` with the eight vectors of each of the blocks at `base + ids[k]`, written
// to `dot + ids[k] * kLanes`. G blocks side by side give 2G independent chains: eight of them
// cover the adder's latency, so the loop runs at the rate memory delivers the vectors, while
// each lane still sums in index order.
template <std::size_t G>
void dots_group(const float* __restrict base, const std::uint32_t* ids, const float* __restrict q,
                float* __restrict dot) {
  const float* __restrict p[G];
  for (std::size_t g = 0; g < G; ++g) p[g] = base + std::size_t{ids[g]} * kBlockFloats;
  Quad lo[G] = {}, hi[G] = {};
  for (std::size_t i = 0; i < kDimensions; ++i) {
    const float qi = q[i];
    for (std::size_t g = 0; g < G; ++g) {
      Quad x0, x1;
      std::memcpy(&x0, p[g] + i * kLanes, sizeof x0);
      std::memcpy(&x1, p[g] + i * kLanes + 4, sizeof x1);
      lo[g] += x0 * qi;
      hi[g] += x1 * qi;
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    std::memcpy(dot + std::size_t{ids[g]} * kLanes, &lo[g], sizeof lo[g]);
    std::memcpy(dot + std::size_t{ids[g]} * kLanes + 4, &hi[g], sizeof hi[g]);
  }
}

// The same with eight floats to a register, for processors with AVX2: one register per block,
// so eight blocks side by side give the eight chains. Multiplies and adds stay apart (AVX2
// brings no fused multiply-add), so each lane's sum is the same to the bit.
typedef float Oct __attribute__((vector_size(kLanes * sizeof(float))));

template <std::size_t G>
[[gnu::always_inline]] inline void dots_group_wide(const float* __restrict base,
                                                   const std::uint32_t* ids,
                                                   const float* __restrict q,
                                                   float* __restrict dot) {
  const float* __restrict p[G];
  for (std::size_t g = 0; g < G; ++g) p[g] = base + std::size_t{ids[g]} * kBlockFloats;
  Oct acc[G] = {};
  for (std::size_t i = 0; i < kDimensions; ++i) {
    const float qi = q[i];
    for (std::size_t g = 0; g < G; ++g) {
      Oct x;
      std::memcpy(&x, p[g] + i * kLanes, sizeof x);
      acc[g] += x * qi;
    }
  }
  for (std::size_t g = 0; g < G; ++g)
    std::memcpy(dot + std::size_t{ids[g]} * kLanes, &acc[g], sizeof acc[g]);
}

[[gnu::target("avx2")]] void dots_blocks_avx2(const float* base,
                                              const std::vector<std::uint32_t>& ids,
                                              const float* q, float* dot) {
  std::size_t k = 0;
  for (; k + 8 <= ids.size(); k += 8) dots_group_wide<8>(base, ids.data() + k, q, dot);
  for (; k < ids.size(); ++k) dots_group_wide<1>(base, ids.data() + k, q, dot);
}

// dots_group over any number of blocks: the wide form where the processor has AVX2, otherwise
// groups of four, then the rest one at a time.
void dots_blocks(const float* base, const std::vector<std::uint32_t>& ids, const float* q,
                 float* dot) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return dots_blocks_avx2(base, ids, q, dot);
  std::size_t k = 0;
  for (; k + 4 <= ids.size(); k += 4) dots_group<4>(base, ids.data() + k, q, dot);
  for (; k < ids.size(); ++k) dots_group<1>(base, ids.data() + k, q, dot);
}

// text_hash(node_text(node)) without building the text: the hasher streams, so hashing the
// pieces one after another is hashing their concatenation.
std::uint64_t node_text_hash(graph_record::Value node) {
  hashing::SipHasher13 h(0, 0);
  if (const auto title = node["title"]; title.is_string()) h.write(title.str());
  h.write_u8(' ');
  if (const auto body = node["body"]; body.is_string()) h.write(body.str());
  h.write_u8(0xFF);
  return h.finish();
}

enum RowFlags : std::uint8_t { kActive = 1, kConflictCandidate = 2 };

struct Row {
  graph_record::Value rec;
  std::string_view id;  // into the snapshot; "" when the node has no string node_id
  std::uint64_t hash;   // text_hash(node_text)
  std::uint32_t startup;
  std::int32_t slot;
  std::uint8_t flags;
};

}  // namespace

struct SearchIndex::Impl {
  std::mutex mutex;

  // --- mirror of the engine's cache (one slot per node id, never renumbered until a resync)
  bool synced = false;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> slot_of;
  std::vector<const std::string*> slot_key;  // each slot's id (a key of slot_of, which stays put)
  std::vector<std::uint64_t> slot_hash;
  std::vector<float> slot_norm;  // square root of the squared norm, taken once per vector
  std::vector<std::uint8_t> slot_full;  // 1: kDimensions long, stored in `blocks`
  std::vector<float> blocks;
  std::unordered_map<std::uint32_t, Vector> odd;  // vectors of any other length
  std::uint64_t epoch = 0;      // bumped by a resync (slot numbers change)
  std::uint64_t additions = 0;  // bumped when a slot is added

  // --- view of one node snapshot
  // The node snapshot is only watched, not held: holding it would keep every block of a
  // replaced snapshot alive beside the store's current one. `rows` point into it and are used
  // only while the caller holds the snapshot it passed to ensure_view.
  std::weak_ptr<const graph_record::List> nodes, edges;
  bool edges_empty = false;  // the watched edge snapshot had no records
  std::vector<Row> rows;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> startups;
  std::uint64_t view_epoch = UINT64_MAX, view_additions = 0;
  bool needs_lookup = false;  // rows without a kept slot after a rebuild in the same epoch

  // --- scratch reused by every search
  std::vector<float> dot;
  // Lists of one query, kept between queries (guarded by `mutex`).
  std::vector<std::uint32_t> scratch_cands, scratch_scored, scratch_order;
  std::vector<float> scratch_scores;
  std::vector<std::uint8_t> wanted_block;
  std::vector<std::uint32_t> block_ids;

  std::size_t slots() const { return slot_hash.size(); }

  void write_lanes(std::uint32_t s, const float* v) {
    float* blk = blocks.data() + (s / kLanes) * kBlockFloats + s % kLanes;
    for (std::size_t i = 0; i < kDimensions; ++i) blk[i * kLanes] = v ? v[i] : 0.0f;
  }

  void put(std::string_view id, std::uint64_t hash, const Vector& v) {
    if (!synced) return;  // the first search copies the whole cache
    auto it = slot_of.find(id);
    std::uint32_t s;
    if (it == slot_of.end()) {
      s = static_cast<std::uint32_t>(slots());
      slot_key.push_back(&slot_of.emplace(std::string(id), s).first->first);
      slot_hash.push_back(0);
      slot_norm.push_back(0);
      slot_full.push_back(0);
      if (s % kLanes == 0) blocks.resize(blocks.size() + kBlockFloats, 0.0f);
      ++additions;
    } else {
      s = it->second;
    }
    slot_hash[s] = hash;
    if (v.size() == kDimensions) {
      write_lanes(s, v.data());
      slot_norm[s] = std::sqrt(norm2_of(v.data(), v.size()));
      slot_full[s] = 1;
      odd.erase(s);
    } else {
      write_lanes(s, nullptr);
      slot_full[s] = 0;
      odd[s] = v;
    }
  }

  void resync(const CacheMap& map) {
    slot_of.clear();
    slot_key.clear();
    slot_hash.clear();
    slot_norm.clear();
    slot_full.clear();
    blocks.clear();
    odd.clear();
    slot_of.reserve(map.size());
    slot_key.reserve(map.size());
    slot_hash.reserve(map.size());
    slot_norm.reserve(map.size());
    slot_full.reserve(map.size());
    blocks.reserve((map.size() + kLanes - 1) / kLanes * kBlockFloats);
    synced = true;
    for (const auto& [id, entry] : map) put(id, entry.hash, entry.vec);
    ++epoch;
  }

  // The mirror equals the map unless someone inserted behind cache_put's back.
  void ensure_synced(const CacheMap& map) {
    if (!synced || slot_of.size() != map.size()) resync(map);
  }

  Vector vector_of(std::int32_t s) const {
    if (!slot_full[s]) return odd.at(static_cast<std::uint32_t>(s));
    Vector v(kDimensions);
    const float* blk = blocks.data() + (s / kLanes) * kBlockFloats + s % kLanes;
    for (std::size_t i = 0; i < kDimensions; ++i) v[i] = blk[i * kLanes];
    return v;
  }

  void ensure_view(const capture::CompactSnapshot& n, const capture::CompactSnapshot& e) {
    // A new snapshot always has a new owner, so an expired or different one means new rows.
    const bool nodes_changed = nodes.expired() || nodes.lock() != n;
    // The store hands out a new edge snapshot on every read while it cannot sign the edge
    // folder (none yet, for one): no edges before and none now must not cost a pass over
    // every node.
    const bool edges_changed =
        !(edges_empty && e->empty()) && (edges.expired() || edges.lock() != e);
    if (!nodes_changed && !edges_changed) {
      edges = e;
      return;
    }
    if (nodes_changed) {
      // Slots belong to ids, so a row whose id is the one its position had before keeps its
      // slot (checked against the slot's own id, never the old snapshot, which may be gone):
      // after an append only the new rows are looked up.
      std::vector<std::int32_t> old_slots;
      if (view_epoch == epoch) {
        old_slots.reserve(rows.size());
        for (const Row& r : rows) old_slots.push_back(r.slot);
      }
      rows.clear();
      startups.clear();
      rows.reserve(n->size());
      bool all_kept = true;
      for (const graph_record::Value rec : *n) {
        Row r{rec, {}, node_text_hash(rec), kNoStartup, kNoSlot, 0};
        if (const auto id = rec["node_id"]; id.is_string()) r.id = id.str();
        if (const std::size_t i = rows.size(); i < old_slots.size() && old_slots[i] != kNoSlot &&
                                               *slot_key[static_cast<std::size_t>(old_slots[i])] == r.id)
          r.slot = old_slots[i];
        else
          all_kept = false;
        if (const auto sid = rec["startup_id"]; sid.is_string()) {
          auto it = startups.find(sid.str());
          if (it == startups.end())
            it = startups.emplace(std::string(sid.str()), static_cast<std::uint32_t>(startups.size())).first;
          r.startup = it->second;
        }
        if (is_conflict_candidate_node(rec)) r.flags |= kConflictCandidate;
        rows.push_back(r);
      }
      // Kept slots are current; every other row is looked up by resolve_slots.
      if (all_kept) {
        view_epoch = epoch;
        view_additions = additions;
      } else if (old_slots.empty()) {
        view_epoch = UINT64_MAX;
      } else {
        needs_lookup = true;
      }
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
      rows[i].flags = (rows[i].flags & ~kActive) | (is_active(rows[i].rec) ? kActive : 0);
    for (const auto& m : detail::supersession_marks(*n, *e)) rows[m.row].flags &= ~kActive;
    nodes = n;
    edges = e;
    edges_empty = e->empty();
  }

  void resolve_slots() {
    if (view_epoch == epoch && needs_lookup) {
      // Rows without a kept slot: looked up whatever the additions say.
      for (auto& r : rows)
        if (r.slot == kNoSlot)
          if (const auto it = slot_of.find(r.id); it != slot_of.end())
            r.slot = static_cast<std::int32_t>(it->second);
    } else if (view_epoch != epoch) {
      for (auto& r : rows) {
        const auto it = slot_of.find(r.id);
        r.slot = it == slot_of.end() ? kNoSlot : static_cast<std::int32_t>(it->second);
      }
    } else if (view_additions != additions) {
      // Slots are only ever added between resyncs, so only rows without one can change.
      for (auto& r : rows)
        if (r.slot == kNoSlot)
          if (const auto it = slot_of.find(r.id); it != slot_of.end())
            r.slot = static_cast<std::int32_t>(it->second);
    }
    view_epoch = epoch;
    view_additions = additions;
    needs_lookup = false;
  }

  // The cosine of `q` and the slot vector of each row in `cands` (rows with a slot only).
  void score(const Vector& q, const std::vector<std::uint32_t>& cands, std::vector<float>& out) {
    out.resize(cands.size());
    if (q.size() != kDimensions) {
      for (std::size_t c = 0; c < cands.size(); ++c)
        out[c] = cosine(q, vector_of(rows[cands[c]].slot));
      return;
    }
    const float root_na = std::sqrt(norm2_of(q.data(), q.size()));
    const std::size_t nblocks = (slots() + kLanes - 1) / kLanes;
    wanted_block.assign(nblocks, 0);
    for (std::uint32_t r : cands)
      if (slot_full[rows[r].slot]) wanted_block[rows[r].slot / kLanes] = 1;
    dot.resize(nblocks * kLanes);
    block_ids.clear();
    for (std::uint32_t b = 0; b < nblocks; ++b)
      if (wanted_block[b]) block_ids.push_back(b);
    dots_blocks(blocks.data(), block_ids, q.data(), dot.data());
    for (std::size_t c = 0; c < cands.size(); ++c) {
      const auto s = static_cast<std::uint32_t>(rows[cands[c]].slot);
      out[c] = slot_full[s] ? finish_cosine(dot[s], root_na, slot_norm[s]) : cosine(q, odd.at(s));
    }
  }
};

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<const EmbeddingEngine*, std::shared_ptr<SearchIndex::Impl>>& registry() {
  static std::unordered_map<const EmbeddingEngine*, std::shared_ptr<SearchIndex::Impl>> r;
  return r;
}

std::shared_ptr<SearchIndex::Impl> registered(const EmbeddingEngine& engine) {
  std::lock_guard lock(registry_mutex());
  const auto it = registry().find(&engine);
  return it == registry().end() ? nullptr : it->second;
}

// The engine's index with its mutex held, or a private one filled from the cache for this call.
class Lease {
 public:
  explicit Lease(const EmbeddingEngine& engine) : shared_(registered(engine)) {
    if (shared_) lock_ = std::unique_lock(shared_->mutex);
    else temp_ = std::make_unique<SearchIndex::Impl>();
  }
  SearchIndex::Impl& operator*() { return shared_ ? *shared_ : *temp_; }
  SearchIndex::Impl* operator->() { return &**this; }

 private:
  std::shared_ptr<SearchIndex::Impl> shared_;
  std::unique_ptr<SearchIndex::Impl> temp_;
  std::unique_lock<std::mutex> lock_;
};

struct Fresh {
  std::string id;
  std::uint64_t hash;
  Vector vec;
};

}  // namespace

SearchIndex::SearchIndex(EmbeddingEngine& engine)
    : engine_(engine), impl_(std::make_shared<Impl>()) {
  // Mirrored now and followed through cache_put from here on, so the first search after a
  // start copies nothing. The cache lock is held until the index is registered: every writer
  // holds it too, so none can slip in between the copy and the registration.
  auto cache = engine_.cache.lock();
  if (cache) impl_->resync(**cache);
  std::lock_guard lock(registry_mutex());
  registry()[&engine_] = impl_;
}

SearchIndex::~SearchIndex() {
  std::lock_guard lock(registry_mutex());
  const auto it = registry().find(&engine_);
  if (it != registry().end() && it->second == impl_) registry().erase(it);
}

void cache_put(EmbeddingEngine& engine, CacheMap& cache, const std::string& node_id,
               std::uint64_t hash, Vector vec) {
  if (auto impl = registered(engine)) {
    std::lock_guard lock(impl->mutex);
    impl->put(node_id, hash, vec);
  }
  cache[node_id] = CachedEmbed{hash, std::move(vec)};
}

std::expected<capture::Records, std::string> semantic_rank(capture::GraphStore& store,
                                                           EmbeddingEngine& engine,
                                                           const SemanticQuery& query) {
  bool keyword = false;
  return recall_rank(store, engine, query, keyword);
}

std::expected<capture::Records, std::string> recall_rank(capture::GraphStore& store,
                                                         EmbeddingEngine& engine,
                                                         const SemanticQuery& query,
                                                         bool& keyword) {
  keyword = false;
  if (graph_index::trim_unicode_space(query.text).empty()) return capture::Records{};
  bool fetch_first = false;
  {
    auto model = engine.model.lock();
    if (!model) return std::unexpected(std::string(detail::kPoisoned));
    // Nothing could embed the query: skip the vectors' index and answer from keywords.
    fetch_first = needs_fetch(**model) && !ai_brain::brain_reachable();
  }
  if (fetch_first) {
    engine.arrival.request(engine, &store);
    keyword = true;
    return keyword_rank(store, query);
  }
  engine.hydrate();
  const auto nodes = store.records();
  const auto edges = store.edge_records();

  capture::Records out;
  std::vector<Fresh> fresh;
  bool defer = false;
  {
    auto model = engine.model.lock();
    if (!model) return std::unexpected(std::string(detail::kPoisoned));
    auto cache = engine.cache.lock();
    if (!cache) return std::unexpected(std::string(detail::kPoisoned));
    CacheMap& map = **cache;
    Lease index(engine);
    index->ensure_synced(map);
    index->ensure_view(nodes, edges);
    index->resolve_slots();
    auto& rows = index->rows;

    std::uint32_t wanted_startup = kNoStartup;
    if (query.startup_id) {
      const auto it = index->startups.find(*query.startup_id);
      if (it == index->startups.end()) return capture::Records{};
      wanted_startup = it->second;
    }
    // The per-query lists live in the index (its lock is held), so a query allocates nothing
    // of the size of the graph.
    // One pass lists the candidates, those with a cached vector and those whose vector is
    // missing or stale.
    auto& cands = index->scratch_cands;
    auto& scored = index->scratch_scored;  // candidates with a cached vector, in candidate order
    cands.clear();
    cands.reserve(rows.size());
    scored.clear();
    scored.reserve(rows.size());
    std::vector<std::uint32_t> need;
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
      const Row& row = rows[r];
      if (!(row.flags & kActive) || (query.startup_id && row.startup != wanted_startup)) continue;
      cands.push_back(r);
      if (row.slot == kNoSlot) {
        need.push_back(r);
        continue;
      }
      scored.push_back(r);
      if (index->slot_hash[row.slot] != row.hash) need.push_back(r);
    }
    if (cands.empty()) return capture::Records{};

    // The default model embeds a whole grown graph far slower than a caller may wait: that
    // many missing vectors are left to the arrival's background fill.
    if (!need.empty() && !(*model)->loader && need.size() > kInlineEmbedMax) defer = true;
    if (!need.empty() && !defer) {
      std::vector<std::string> texts;
      texts.reserve(need.size());
      for (std::uint32_t r : need) texts.push_back(embedding_text(rows[r].rec));
      auto vectors = embed_batch(**model, texts);
      if (!vectors && vectors.error() == kModelNotReady) {
        defer = true;
      } else if (!vectors) {
        return std::unexpected(std::move(vectors.error()));
      } else {
        for (std::size_t j = 0; j < need.size() && j < vectors->size(); ++j) {
          const Row& row = rows[need[j]];
          std::string id(row.id);
          index->put(id, row.hash, (*vectors)[j]);
          map[id] = CachedEmbed{row.hash, (*vectors)[j]};
          fresh.push_back({std::move(id), row.hash, std::move((*vectors)[j])});
        }
        index->resolve_slots();
        scored.clear();
        for (std::uint32_t r : cands)
          if (rows[r].slot != kNoSlot) scored.push_back(r);
      }
    }
    std::expected<std::vector<Vector>, std::string> qv = std::unexpected(std::string(kModelNotReady));
    if (!defer) qv = embed_batch(**model, {query.text});
    if (!qv && qv.error() == kModelNotReady) defer = true;
    else if (!qv) return std::unexpected(std::move(qv.error()));
    else if (qv->empty()) return std::unexpected(std::string("no query embedding"));
    if (!defer) {
      auto& scores = index->scratch_scores;
      index->score(qv->front(), scored, scores);

      // Best first, equal scores in candidate order: the stable sort of the whole list, cut.
      const float min_score = query.min_score.value_or(0.0f);
      // The best k of the passing candidates, kept in a heap whose front is the worst kept: one
      // comparison for most candidates instead of listing them all and sorting.
      auto better = [&](std::uint32_t a, std::uint32_t b) {
        return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
      };
      const std::uint64_t wanted = query.k.value_or(10);
      auto& order = index->scratch_order;
      order.clear();
      if (wanted > 0) {
        std::uint32_t c = 0;
        for (; c < scored.size() && order.size() < wanted; ++c) {
          if (!(scores[c] >= min_score)) continue;  // NaN never passes
          order.push_back(c);
          std::push_heap(order.begin(), order.end(), better);
        }
        // Once the heap is full, a later candidate enters only with a strictly higher score than
        // the worst kept (a tie loses on candidate order): one comparison with a kept float.
        float worst = order.size() == wanted ? scores[order.front()] : 0.0f;
        for (; c < scored.size(); ++c) {
          const float sc = scores[c];
          if (!(sc > worst) || !(sc >= min_score)) continue;
          std::pop_heap(order.begin(), order.end(), better);
          order.back() = c;
          std::push_heap(order.begin(), order.end(), better);
          worst = scores[order.front()];
        }
      }
      std::sort_heap(order.begin(), order.end(), better);  // best first
      const std::size_t k = order.size();
      out.reserve(k);
      for (std::size_t i = 0; i < k; ++i) {
        json copy = rows[scored[order[i]]].rec.to_json();
        copy["_score"] = detail::round_milli(scores[order[i]]);
        out.push_back(std::move(copy));
      }
    }
  }
  if (defer) {
    engine.arrival.refill(engine, &store);
    keyword = true;
    return keyword_rank(store, query);
  }
  for (const auto& f : fresh) engine.persist_one(f.id, f.hash, f.vec);
  logging::event(logging::Level::Debug, detail::kTarget, "semantic rank",
                 {{"results", out.size()}, {"embedded", fresh.size()}});
  return out;
}

std::optional<WriteConflict> resolve_write_conflict(capture::GraphStore& store,
                                                    EmbeddingEngine& engine,
                                                    const std::string& startup_id,
                                                    const nlohmann::json& record) {
  const std::string* new_id = str_field(record, "node_id");
  if (!new_id || new_id->empty() || !is_conflict_candidate_node(record)) return std::nullopt;
  const std::uint64_t hash = text_hash(node_text(record));
  engine.hydrate();
  Vector vec;
  {
    auto model = engine.model.lock();
    if (!model) return std::nullopt;
    auto vectors = embed_batch(**model, {embedding_text(record)});
    if (!vectors && vectors.error() == kModelNotReady) {
      // Resumes once the model is there; the node is stored either way.
      engine.arrival.request(engine, &store);
      return std::nullopt;
    }
    if (!vectors || vectors->empty() || vectors->front().empty()) return std::nullopt;
    vec = std::move(vectors->front());
  }
  if (auto cache = engine.cache.lock()) cache_put(engine, **cache, *new_id, hash, vec);
  engine.persist_one(*new_id, hash, vec);

  const auto nodes = store.records();
  const auto edges = store.edge_records();
  std::string best_id;
  float best = 0.0f;
  bool found = false;
  {
    auto cache = engine.cache.lock();
    if (!cache) return std::nullopt;
    Lease index(engine);
    index->ensure_synced(**cache);
    index->ensure_view(nodes, edges);
    index->resolve_slots();
    const auto sid = index->startups.find(startup_id);
    if (sid == index->startups.end()) return std::nullopt;
    // Only the current vector of an active candidate of the same startup says anything about
    // what the new node restates or contradicts now.
    std::vector<std::uint32_t> cands;
    for (std::uint32_t r = 0; r < index->rows.size(); ++r) {
      const Row& row = index->rows[r];
      if (row.startup != sid->second || row.id.empty() || row.id == *new_id) continue;
      if ((row.flags & (kActive | kConflictCandidate)) != (kActive | kConflictCandidate)) continue;
      if (row.slot == kNoSlot || index->slot_hash[row.slot] != row.hash) continue;
      cands.push_back(r);
    }
    std::vector<float> scores;
    index->score(vec, cands, scores);
    for (std::size_t c = 0; c < cands.size(); ++c)
      if (!found || scores[c] > best) {
        found = true;
        best = scores[c];
        best_id = std::string(index->rows[cands[c]].id);
      }
  }
  if (!found) return std::nullopt;
  ConflictRelation relation;
  if (best >= 0.93f) relation = ConflictRelation::Supersedes;
  else if (best >= 0.83f) relation = ConflictRelation::ConflictsWith;
  else return std::nullopt;
  const bool supersedes = relation == ConflictRelation::Supersedes;
  const char* kind = supersedes ? "supersedes" : "conflicts_with";
  const json edge = {
      {"schema_version", 1},
      {"edge_id", fmt::format("{}/{}/{}__{}", startup_id, kind, *new_id, best_id)},
      {"startup_id", startup_id},
      {"from", *new_id},
      {"to", best_id},
      {"kind", kind},
      {"provenance", "inferred"},
      {"created_at", capture::now_rfc3339()},
      {"evidence",
       {{"source", "agent"},
        {"detail", supersedes
                       ? fmt::format("write-time auto: near-identical restatement (sim {:.2f})", best)
                       : fmt::format("write-time flag: possible contradiction (sim {:.2f})", best)}}}};
  if (auto appended = store.append_edge(startup_id, edge); !appended) {
    logging::event(logging::Level::Warn, detail::kTarget,
                   "write-time conflict edge failed to persist — conflict NOT recorded",
                   {{"node_id", *new_id}, {"other", best_id}, {"error", appended.error()}});
    return std::nullopt;
  }
  logging::event(logging::Level::Info, detail::kTarget, "write-time conflict recorded",
                 {{"node_id", *new_id}, {"other", best_id}, {"kind", kind}});
  return WriteConflict{best_id, best, relation};
}

}  // namespace memory
