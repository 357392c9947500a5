#pragma once
// Memory recall over the graph: active nodes and the structured query, semantic rank and
// recall bundles, conflicts and supersede links, manual adds and file history.
//
// Every reader works on the store's whole snapshots (all startups) and filters afterwards; the
// stored records are never changed, marks and scores live only in returned copies. Engine locks
// are taken in the engine's order (model, then cache); the search index's own mutex is taken
// only while the cache lock is held.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/capture.hpp"
#include "graph/memory.hpp"
#include "support/text.hpp"

namespace memory {

// ---------------------------------------------------------------------------------------------
// Node text helpers

// Full Unicode lower-casing, kept under this name for the memory modules' callers.
using text::unicode_lower;
// The first `n` Unicode scalar values of `text`.
std::string_view utf8_prefix(std::string_view text, std::size_t n) noexcept;

// `title`, one blank, `body` (each "" when missing or not a string): what text_hash hashes.
// Each helper reads either record form alike.
std::string node_text(const nlohmann::json& node);
std::string node_text(graph_record::Value node);
// node_text cut to its first 500 characters: what is embedded.
std::string embedding_text(const nlohmann::json& node);
std::string embedding_text(graph_record::Value node);
// evidence.occurred_at when a non-empty string, else created_at when a string, else "".
std::string event_time(const nlohmann::json& node);
std::string event_time(graph_record::Value node);
// Whether the evidence `source` is a string other than "", "git", "user" and "agent".
bool is_external_untrusted(const nlohmann::json& node);
bool is_external_untrusted(graph_record::Value node);
// Whether the lower-cased question holds one of the temporal words ("최근", "recent", ...).
bool is_temporal_query(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Active nodes and the structured query

// Inactive: an `invalid_at` key holding a non-empty string.
bool is_active(const nlohmann::json& node) noexcept;
bool is_active(graph_record::Value node) noexcept;

// Every stored node (all startups, read order) with the supersession marks `invalid_at` and
// `superseded_by` added to the copies of superseded nodes. A "supersedes" edge counts only
// inside its own startup (its `startup_id`, else the common startup prefix of its ends): both
// ends must be stored nodes of that startup. Never fails.
capture::Records read_all_active(capture::GraphStore& store);

struct MemoryQuery {
  std::optional<std::string> startup_id = std::nullopt;
  std::optional<std::vector<std::string>> node_types = std::nullopt;
  std::optional<std::vector<std::string>> domains = std::nullopt;
  std::optional<std::string> text = std::nullopt;
  std::optional<std::uint64_t> limit = std::nullopt;  // 20 when absent
  std::optional<bool> include_invalidated = std::nullopt;
};

// The nodes passing every filter, newest `created_at` first (then confirmed, inferred, other),
// at most `limit`. Never fails.
capture::Records query_nodes(capture::Records nodes, const MemoryQuery& query);

// query_nodes(read_all_active(store), query), read from the store's compact snapshots: only
// the answers are made JSON values, and no record is copied to be filtered.
capture::Records query_active_nodes(capture::GraphStore& store, const MemoryQuery& query);

// ---------------------------------------------------------------------------------------------
// Semantic rank and recall bundles

struct SemanticQuery {
  std::string text = {};
  std::optional<std::string> startup_id = std::nullopt;
  std::optional<std::uint64_t> k = std::nullopt;   // 10 when absent
  std::optional<float> min_score = std::nullopt;   // 0 when absent
};

struct AnswerQuery {
  std::string text = {};
  std::optional<std::string> startup_id = std::nullopt;
  std::optional<std::uint64_t> k = std::nullopt;  // 6 when absent
  std::optional<bool> expand = std::nullopt;      // true unless false
};

// The active nodes (of the startup, when given) most similar to the query text, best first,
// each a copy with `_score` (rounded to three decimals in single precision). Embeds only the
// candidates whose cached vector is missing or stale, in one batch, then the query; appends the
// new vectors to the cache file after the locks are released. Errors: the poisoned-lock text,
// embed_batch's error, "no query embedding".
std::expected<capture::Records, std::string> semantic_rank(capture::GraphStore& store,
                                                           EmbeddingEngine& engine,
                                                           const SemanticQuery& query);

// Keyword recall, used while the embedding model is missing: the active nodes (of the startup,
// when given) matching a term of the text, by graph_query's keyword score, then newest first;
// at most k (10 when absent). Each is a copy with `_recall` "keyword" and `_score`, the keyword
// score over the most a node can score (0..1, three decimals). `min_score` is not applied: it
// is a similarity. Never fails.
capture::Records keyword_rank(capture::GraphStore& store, const SemanticQuery& query);

// semantic_rank, or keyword_rank (and `keyword` set) when the model is not there yet or would
// have to embed more stored nodes than a caller should wait for; then the engine's arrival is
// asked for the model, or for the missing vectors. Errors: semantic_rank's others.
std::expected<capture::Records, std::string> recall_rank(capture::GraphStore& store,
                                                         EmbeddingEngine& engine,
                                                         const SemanticQuery& query,
                                                         bool& keyword);

// The distinct words of a node's text (lower-cased), each as its text_hash, sorted: what
// near-duplicates are compared by while the model is missing.
using KeywordSet = std::vector<std::uint64_t>;
KeywordSet keyword_set(const nlohmann::json& node);
KeywordSet keyword_set(graph_record::Value node);
// The cosine of the two sets' indicator vectors: shared words / sqrt(|a| * |b|), so two texts of n
// distinct words that differ in one score (n - 1) / n; 0 when either is empty.
float keyword_similarity(const KeywordSet& a, const KeywordSet& b) noexcept;

// The most stored nodes a caller embeds itself; beyond that the arrival fills them in.
inline constexpr std::size_t kInlineEmbedMax = 256;

// (neighbour id, via text) for edges with exactly one end in `seeds`, in edge order, each
// neighbour once, at most `limit`.
std::vector<std::pair<std::string, std::string>> expand_neighbors(
    const std::unordered_set<std::string>& seeds, const graph_record::List& edges,
    std::size_t limit);

// {markdown, cited_node_ids, count} for the nodes in order. Titles and bodies of external
// nodes are kept inside their entry: line breaks in an external title become blanks, and every
// further line of an external body is prefixed, so no outside text can start an entry.
nlohmann::json build_bundle(const capture::Records& nodes);

// build_bundle of query_nodes over read_all_active.
nlohmann::json memory_bundle(capture::GraphStore& store, const MemoryQuery& query);

struct AnswerRecall {
  capture::Records nodes;                 // hits, then neighbours (with `_via`), then recent
  std::vector<std::string> graph_pulled;  // ids of the neighbours, in the order added
  bool keyword = false;                   // the hits came from keyword_rank
};

// The recall behind an agent's answer: semantic hits (k or 6), their graph neighbours (at most
// 8, active, of the startup when given) unless `expand` is false, and for a temporal question
// the k most recent further nodes. The error is semantic_rank's.
std::expected<AnswerRecall, std::string> answer_recall(capture::GraphStore& store,
                                                       EmbeddingEngine& engine,
                                                       const AnswerQuery& query);

// ---------------------------------------------------------------------------------------------
// Conflicts and supersede links

bool is_conflict_candidate_type(std::string_view node_type);
// A conflict candidate type and not external untrusted.
bool is_conflict_candidate_node(const nlohmann::json& node);
bool is_conflict_candidate_node(graph_record::Value node);

struct ConflictItem {
  std::string node_id;
  std::string title;
  std::string domain;
  Vector vec;
};

struct ConflictCluster {
  std::vector<std::string> node_ids;
  std::vector<std::string> titles;
  std::string domain;
  double max_similarity = 0;  // the single-precision value rounded to three decimals
  std::string note;
  std::string recall;  // "keyword" when compared by words (the model missing), else empty
  nlohmann::ordered_json to_json() const;  // keys in the order above, `recall` when set
};

// Single-linkage groups of two or more items whose pairwise cosine is at least `threshold`,
// highest max_similarity first.
std::vector<ConflictCluster> cluster_near_duplicates(const std::vector<ConflictItem>& items,
                                                     float threshold);
// The warning line for the answering agent plus one line per cluster, or nothing.
std::optional<std::string> reactive_conflict_note(const std::vector<ConflictItem>& items,
                                                  float threshold);

// Clusters of near-duplicate active candidate nodes (of the startup, when given); threshold
// `min_similarity` or 0.86. Embeds the missing or stale vectors in one batch. Errors: the
// poisoned-lock text, embed_batch's error.
std::expected<std::vector<ConflictCluster>, std::string> memory_conflicts(
    capture::GraphStore& store, EmbeddingEngine& engine, const std::optional<std::string>& startup_id,
    std::optional<double> min_similarity);
// The same, and `keyword` says whether the clusters were found by shared words (keyword_set,
// keyword_similarity; the model missing, or too many vectors to fill in), else by the model's
// vectors. With fewer than two candidates nothing is compared, and `keyword` says whether a scan
// would compare by words now (the model is not on this machine).
std::expected<std::vector<ConflictCluster>, std::string> memory_conflicts(
    capture::GraphStore& store, EmbeddingEngine& engine, const std::optional<std::string>& startup_id,
    std::optional<double> min_similarity, bool& keyword);

// Appends the confirmed "supersedes" edge new → old for the startup. Both ids must be stored
// nodes of that startup. Errors: "old_node_id and new_node_id are required", "a node cannot
// supersede itself", "node {} is not stored for startup {}", the append's error.
std::expected<void, std::string> memory_supersede(capture::GraphStore& store,
                                                  const std::string& startup_id,
                                                  const std::string& old_node_id,
                                                  const std::string& new_node_id,
                                                  const std::optional<std::string>& reason);

enum class ConflictRelation { Supersedes, ConflictsWith };

struct WriteConflict {
  std::string other_node_id;
  float similarity = 0;
  ConflictRelation relation = ConflictRelation::ConflictsWith;
};

// Runs right after `record` was appended to `startup_id`; links it to a near-identical or close
// stored node. Only current vectors (hash equal to the node's text) of active candidate nodes of
// the same startup are compared; others are never embedded here. Never fails: any failure gives
// nothing, and the new node stays stored.
std::optional<WriteConflict> resolve_write_conflict(capture::GraphStore& store,
                                                    EmbeddingEngine& engine,
                                                    const std::string& startup_id,
                                                    const nlohmann::json& record);

// ---------------------------------------------------------------------------------------------
// Manual adds

struct NewNode {
  std::string startup_id;
  std::string node_type;
  std::string title;
  std::optional<std::string> body = std::nullopt;
  std::optional<std::string> provenance = std::nullopt;  // "inferred" when absent
  std::optional<std::string> domain = std::nullopt;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Appends the node "{startup}/manual/{ms}" (a later add that meets a stored id of the same
// millisecond gets "-2", "-3", ...), then runs the write-time check. Returns the id, followed by
// the conflict notice when the check linked it. Errors: the store's, unchanged.
std::expected<std::string, std::string> memory_add_node(capture::GraphStore& store,
                                                        EmbeddingEngine& engine,
                                                        const NewNode& node,
                                                        const Clock& now = {});

// ---------------------------------------------------------------------------------------------
// File history

std::uint8_t kind_rank(std::string_view node_type) noexcept;

// Active nodes of the startup mentioning the path (then its bare file name), knowledge nodes and
// the rest merged by turns, at most `limit`.
capture::Records file_history_nodes(capture::GraphStore& store, const std::string& startup_id,
                                    const std::string& rel_path, std::size_t limit);
// file_history_nodes (limit 8 when absent) as entries of seven strings.
std::vector<nlohmann::json> memory_file_history(capture::GraphStore& store,
                                                const std::string& startup_id,
                                                const std::string& rel_path,
                                                std::optional<std::uint64_t> limit);

// ---------------------------------------------------------------------------------------------
// Search index

using CacheMap = std::unordered_map<std::string, CachedEmbed>;

// A contiguous mirror of one engine's cached vectors and a per-snapshot view of the store's
// nodes, so a search streams the vectors once instead of chasing one map entry and one JSON
// object per candidate. Construct one beside the engine and keep it for the engine's life (it
// must not outlive the engine); semantic_rank and resolve_write_conflict find it by the engine.
// Without one they build a temporary mirror per call: the same results, more work.
//
// The mirror copies the engine's cache when the index is constructed (taking the cache lock)
// and follows it through cache_put, which hydrate uses too. Every writer of `engine.cache` must
// go through cache_put; an insert made elsewhere is noticed by the entry count and makes the
// next search copy the cache anew.
class SearchIndex {
 public:
  explicit SearchIndex(EmbeddingEngine& engine);
  ~SearchIndex();
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  struct Impl;

 private:
  EmbeddingEngine& engine_;
  std::shared_ptr<Impl> impl_;
};

// Stores (hash, vec) under `node_id` in `cache` (the engine's map, whose lock the caller holds)
// and updates the engine's search index.
void cache_put(EmbeddingEngine& engine, CacheMap& cache, const std::string& node_id,
               std::uint64_t hash, Vector vec);

}  // namespace memory
