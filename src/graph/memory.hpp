// Memory recall's embedding engine: one 384-float vector per graph node, cached in memory and in
// the append-only file graph/embeddings.jsonl, with the text hash that tells whether a cached
// vector is current and the cosine that compares vectors.
//
// Lock order, for every caller: `model` before `cache`, and `hydrated` before `cache`; nothing
// takes `model` while holding `cache`. Callers hold `model` across embed_batch, so embedding
// requests (the service's included) run one at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/guarded.hpp"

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
};

// One vector per text, in order: the AI-brain service's answer when it holds exactly one
// vector of kDimensions finite numbers per text, else the in-process model (loaded into `slot`
// on first use, from <application folder>/models). No texts: an empty list, no request and no
// load. Errors: "embedding model load failed: {}" (the slot stays empty, so a later call tries
// again), "embed failed: {}". The caller holds the model lock.
std::expected<std::vector<Vector>, std::string> embed_batch(ModelSlot& slot,
                                                            const std::vector<std::string>& texts);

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
