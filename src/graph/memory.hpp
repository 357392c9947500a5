// Memory recall's embedding engine: one 384-float vector per graph node, cached in memory and in
// the append-only file graph/embeddings.jsonl, with the text hash that tells whether a cached
// vector is current and the cosine that compares vectors.
//
// Lock order, for every caller: `model` before `cache`, and `hydrated` before `cache`; nothing
// takes `model` while holding `cache`. Callers hold `model` across embed_batch, so embedding
// requests (the service's included) run one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/guarded.hpp"

namespace capture {
class GraphStore;
}

namespace memory {

inline constexpr std::size_t kDimensions = 384;
inline constexpr const char* kModelName = "paraphrase-multilingual-MiniLM-L12-v2";
// Carried by every cache line; lines of another key are ignored, so a model change invalidates
// the whole cache without deleting it.
inline constexpr const char* kModelKey = "paraphrase-multilingual-MiniLM-L12-v2@384";

using Vector = std::vector<float>;

// The in-process sentence-embedding model: maps each text to one kDimensions vector,
// deterministically. Loaded once, on the first local embedding, and kept.
class LocalModel {
 public:
  virtual ~LocalModel() = default;
  // One vector per text, in order; the error is the facility's own text.
  virtual std::expected<std::vector<Vector>, std::string> embed(
      const std::vector<std::string>& texts) = 0;
};

// Loads the model from (downloading into) `models_dir`; the error is the facility's own text.
using ModelLoader = std::function<std::expected<std::unique_ptr<LocalModel>, std::string>(
    const std::filesystem::path& models_dir)>;

// Where the built-in model's files lie: <models_dir>/<kModelName>.
std::filesystem::path model_folder(const std::filesystem::path& models_dir);

// The loader of the built-in model (graph/onnx_model.hpp): loads ONNX Runtime, downloads the
// model's files that model_folder(models_dir) lacks (a file that is there, always whole, is
// never fetched again) and opens them. Fails with the step's own text (runtime not loadable,
// download refused or cut short, file not a model); the next call tries again from the first
// step that failed. Touches the network only for a missing file ($PLORIN_EMBEDDING_MODEL_URL
// redirects it).
std::expected<std::unique_ptr<LocalModel>, std::string> load_default_model(
    const std::filesystem::path& models_dir);

struct CachedEmbed {
  std::uint64_t hash = 0;
  Vector vec;
};

// The slot `model` guards: empty until the first successful load.
struct ModelSlot {
  std::unique_ptr<LocalModel> model;
  ModelLoader loader;  // empty: load_default_model
  // The loader may take long (it downloads): it runs only on the engine's arrival thread,
  // never inside a caller. The default loader counts as such while its files are missing.
  bool background = false;
};

// What embed_batch answers while the model is still to arrive (the caller then asks the
// engine's arrival for it and answers from keywords).
inline constexpr const char* kModelNotReady = "embedding model not ready";

// Told once to a user whose recall answers from keywords because the model is missing.
inline constexpr const char* kSemanticRecallNeeds =
    "Semantic recall needs the embedding model (paraphrase-multilingual-MiniLM-L12-v2, about "
    "470 MB), downloaded once from the model hub. Until it is on this machine, memory answers "
    "come from keyword matches.";

struct ArrivalSettings {
  // After a failed fetch no other starts for this long; it doubles after each further
  // failure, up to max_backoff.
  std::chrono::milliseconds first_backoff{30'000};
  std::chrono::milliseconds max_backoff{30 * 60'000};
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock::now
  std::size_t backfill_chunk = 32;  // texts per model-lock hold while filling missing vectors
};

// The model's arrival as the setup check shows it.
struct ModelStatus {
  std::string state;  // "absent", "fetching", "failed", "ready"
  std::uint64_t attempts = 0;
  std::string error;             // the last failed attempt's text
  std::int64_t retry_in_ms = 0;  // failed: until the next attempt may start
  std::string file;              // fetching: the file in transfer
  std::uint64_t received_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool backfilling = false;
  std::uint64_t backfilled = 0;  // vectors computed for stored nodes since arrival
  nlohmann::json to_json() const;
};

class EmbeddingEngine;

// Fetches and loads the in-process model on its own thread, so no command waits on a download
// or holds the model lock while one runs, then fills in the vectors stored nodes lack. A
// failed fetch is retried only after a back-off period.
class ModelArrival {
 public:
  explicit ModelArrival(ArrivalSettings settings = {});
  ModelArrival(const ModelArrival&) = delete;
  ModelArrival& operator=(const ModelArrival&) = delete;
  ~ModelArrival();  // stops between steps and joins

  // Starts the fetch unless one runs or the back-off period of the last failure has not
  // passed (`force`, the user's own click, skips the wait); once the model is there, starts
  // the fill of missing vectors of `store` unless done. Never blocks. True when a thread
  // was started.
  bool request(EmbeddingEngine& engine, capture::GraphStore* store, bool force = false);
  // request, after a fill that has finished: more stored nodes lack a vector than a caller
  // embeds itself (a large import, say).
  bool refill(EmbeddingEngine& engine, capture::GraphStore* store);
  // The model has been installed by this arrival (or found installed by it).
  bool ready() const noexcept { return ready_.load(); }
  ModelStatus status() const;
  // Waits until no thread of this arrival runs (tests, benchmarks).
  void wait_idle();
  void set_settings(ArrivalSettings settings);
  // True the first time only: the caller tells the user kSemanticRecallNeeds.
  bool take_notice() noexcept { return !told_.exchange(true); }

 private:
  void run(EmbeddingEngine& engine);
  void backfill(EmbeddingEngine& engine, capture::GraphStore& store);
  std::chrono::steady_clock::time_point now() const;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  ArrivalSettings settings_;
  std::thread worker_;
  bool running_ = false;
  bool fetching_ = false;
  bool failed_ = false;
  bool backfill_done_ = false;
  bool backfilling_ = false;
  std::uint64_t backfilled_ = 0;
  std::uint64_t attempts_ = 0;
  std::string error_;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::milliseconds backoff_{0};
  capture::GraphStore* store_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> told_{false};
};

class EmbeddingEngine {
 public:
  // <application folder>/graph/embeddings.jsonl; touches no file.
  EmbeddingEngine();
  // For tests: another cache file and model loader.
  EmbeddingEngine(std::filesystem::path path, ModelLoader loader);
  EmbeddingEngine(const EmbeddingEngine&) = delete;
  EmbeddingEngine& operator=(const EmbeddingEngine&) = delete;

  // Loads the cache file into `cache`, once per process: a second call, even after a missing
  // file, reads nothing. Skips every line that is not JSON or not a line of kModelKey with a
  // string `node_id`, a 64-bit non-negative integer `hash` and an array `vec` (non-numeric
  // elements are left out); the last line of a node wins. Takes `hydrated`, then `cache`, and
  // stores each vector through cache_put, so the engine's search index follows.
  void hydrate();

  // Appends one cache line in a single write (so concurrent appends never interleave inside a
  // line), creating the folder and file when missing. Failures are logged, never returned.
  void persist_one(const std::string& node_id, std::uint64_t hash, const Vector& vec);

  const std::filesystem::path path;
  guarded::Guarded<ModelSlot> model;
  guarded::Guarded<std::unordered_map<std::string, CachedEmbed>> cache;
  guarded::Guarded<bool> hydrated;
  // Last, so its thread is joined before the model and the cache go.
  ModelArrival arrival;
};

// One vector per text, in order: the AI-brain service's answer when it holds exactly one
// vector of kDimensions finite numbers per text, else the in-process model (loaded into `slot`
// on first use, from <application folder>/models, when that needs no download). No texts: an
// empty list, no request and no load. Errors: kModelNotReady when the model must be fetched
// first (ModelArrival does that), "embedding model load failed: {}" (the slot stays empty, so
// a later call tries again), "embed failed: {}". The caller holds the model lock.
std::expected<std::vector<Vector>, std::string> embed_batch(ModelSlot& slot,
                                                            const std::vector<std::string>& texts);

// True when the slot holds no model and its loader would have to download one: embed_batch
// then answers kModelNotReady (unless the AI-brain service embeds).
bool needs_fetch(const ModelSlot& slot);

// True when `vectors` has one entry per text, each of kDimensions finite numbers.
bool usable_service_vectors(const std::vector<Vector>& vectors, std::size_t texts);

// Cosine over the first min(|a|, |b|) components with each norm over its whole vector, in
// single precision and index order; 0 when either vector is empty or has a zero norm.
float cosine(const Vector& a, const Vector& b) noexcept;

// SipHash-1-3 with zero keys over the UTF-8 bytes of `text` followed by one 0xFF byte.
std::uint64_t text_hash(std::string_view text) noexcept;

// The cache line for one vector, without its "\n": keys hash, model, node_id, vec in that
// order; each component printed so that it reads back as the same float.
std::string cache_line(const std::string& node_id, std::uint64_t hash, const Vector& vec);

}  // namespace memory
