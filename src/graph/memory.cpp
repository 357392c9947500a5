#include "graph/memory.hpp"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "graph/ai_brain.hpp"
#include "graph/capture.hpp"
#include "graph/memory_internal.hpp"
#include "graph/memory_recall.hpp"
#include "support/hashing.hpp"
#include "support/logging.hpp"
#include "graph/onnx_model.hpp"
#include "support/paths.hpp"

namespace memory {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "corvane_lib::memory";

std::string json_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

fs::path model_folder(const fs::path& models_dir) { return models_dir / kModelName; }

std::expected<std::unique_ptr<LocalModel>, std::string> load_default_model(const fs::path& models_dir) {
  // The runtime first: without it there is no point in fetching the model's ~470 MB.
  if (auto runtime = onnx_model::load_runtime(); !runtime) return std::unexpected(runtime.error());
  const fs::path folder = model_folder(models_dir);
  if (auto fetched = onnx_model::fetch_missing(folder, onnx_model::download_settings()); !fetched)
    return std::unexpected(fetched.error());
  return onnx_model::load(folder);
}

EmbeddingEngine::EmbeddingEngine()
    : EmbeddingEngine(paths::app_dir() / "graph" / "embeddings.jsonl", nullptr) {}

EmbeddingEngine::EmbeddingEngine(fs::path cache_path, ModelLoader loader)
    : path(std::move(cache_path)), model(ModelSlot{nullptr, std::move(loader)}), hydrated(false) {}

std::string cache_line(const std::string& node_id, std::uint64_t hash, const Vector& vec) {
  std::string line = fmt::format("{{\"hash\":{},\"model\":\"{}\",\"node_id\":{},\"vec\":[", hash,
                                 kModelKey, json_string(node_id));
  for (std::size_t i = 0; i < vec.size(); ++i) {
    if (i) line += ',';
    // fmt prints the shortest text that reads back as the same float; JSON has no NaN or
    // infinity, so such a component is written as null and dropped on load.
    if (std::isfinite(vec[i])) line += fmt::format("{}", vec[i]);
    else line += "null";
  }
  line += "]}";
  return line;
}

namespace {

// One cache line read as the old nlohmann path read it: not an object, or any member of the
// wrong kind, and the line is skipped; a later duplicate member wins; components that are not
// numbers (null for NaN) are dropped. simdjson refuses the same texts nlohmann does (invalid
// UTF-8, trailing content, integers beyond 64 bits), so those lines are skipped too.
struct CacheLineReader {
  simdjson::dom::parser parser;
  std::string buffer;

  bool read(std::string_view line, std::string& id, std::uint64_t& hash, Vector& vec) {
    buffer.assign(line);
    buffer.append(simdjson::SIMDJSON_PADDING, ' ');
    simdjson::dom::element doc;
    if (parser.parse(buffer.data(), line.size(), false).get(doc)) return false;
    simdjson::dom::object obj;
    if (doc.get_object().get(obj)) return false;
    simdjson::dom::element model, node_id, h, v;
    bool has_model = false, has_id = false, has_hash = false, has_vec = false;
    for (auto field : obj) {
      if (field.key == "model") model = field.value, has_model = true;
      else if (field.key == "node_id") node_id = field.value, has_id = true;
      else if (field.key == "hash") h = field.value, has_hash = true;
      else if (field.key == "vec") v = field.value, has_vec = true;
    }
    std::string_view text;
    if (!has_model || model.get_string().get(text) || text != kModelKey) return false;
    if (!has_id || node_id.get_string().get(text)) return false;
    if (!has_hash) return false;
    if (h.is_uint64()) hash = h.get_uint64().value_unsafe();
    else if (h.is_int64() && h.get_int64().value_unsafe() >= 0)
      hash = static_cast<std::uint64_t>(h.get_int64().value_unsafe());
    else return false;
    simdjson::dom::array components;
    if (!has_vec || v.get_array().get(components)) return false;
    id.assign(text);
    vec.clear();
    vec.reserve(components.size());
    for (auto x : components) {
      switch (x.type()) {
        case simdjson::dom::element_type::INT64:
          vec.push_back(static_cast<float>(x.get_int64().value_unsafe()));
          break;
        case simdjson::dom::element_type::UINT64:
          vec.push_back(static_cast<float>(x.get_uint64().value_unsafe()));
          break;
        case simdjson::dom::element_type::DOUBLE:
          vec.push_back(static_cast<float>(x.get_double().value_unsafe()));
          break;
        default:
          break;
      }
    }
    return true;
  }
};

}  // namespace

void EmbeddingEngine::hydrate() {
  auto flag = hydrated.lock();
  if (!flag || **flag) return;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (auto entries = cache.lock()) {
      CacheLineReader reader;
      std::string id;
      std::uint64_t hash = 0;
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Vector vec;
        if (!reader.read(line, id, hash, vec)) continue;
        // Through cache_put, so a search index built before the load holds the vectors
        // already instead of copying the whole cache on the first search.
        cache_put(*this, **entries, id, hash, std::move(vec));
      }
    }
  }
  **flag = true;
}

void EmbeddingEngine::persist_one(const std::string& node_id, std::uint64_t hash,
                                  const Vector& vec) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    logging::event(logging::Level::Warn, kTarget,
                   "embedding cache open failed — embeddings not cached, will re-embed every run",
                   {{"path", path.string()}, {"error", paths::os_error(errno)}});
    return;
  }
  const std::string line = cache_line(node_id, hash, vec) + "\n";
  // One write per line: O_APPEND places it whole at the end, so lines of concurrent callers
  // never interleave.
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int saved = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size()))
    logging::event(logging::Level::Warn, kTarget, "embedding cache append failed — will re-embed next run",
                   {{"path", path.string()},
                    {"error", n < 0 ? paths::os_error(saved) : std::string("short write")}});
}

bool usable_service_vectors(const std::vector<Vector>& vectors, std::size_t texts) {
  if (vectors.size() != texts) return false;
  for (const auto& v : vectors) {
    if (v.size() != kDimensions) return false;
    for (float x : v)
      if (!std::isfinite(x)) return false;
  }
  return true;
}

bool needs_fetch(const ModelSlot& slot) {
  if (slot.model) return false;
  return slot.background ||
         (!slot.loader && !onnx_model::files_present(model_folder(paths::app_dir() / "models")));
}

std::expected<std::vector<Vector>, std::string> embed_batch(ModelSlot& slot,
                                                            const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<Vector>{};
  if (auto served = ai_brain::brain_embed(texts); served && usable_service_vectors(*served, texts.size()))
    return std::move(*served);
  if (!slot.model) {
    const fs::path models = paths::app_dir() / "models";
    // A download never runs inside a caller (who holds the model lock): the arrival does it.
    if (needs_fetch(slot)) return std::unexpected(std::string(kModelNotReady));
    std::error_code ec;
    fs::create_directories(models, ec);
    auto loaded = slot.loader ? slot.loader(models) : load_default_model(models);
    if (!loaded) return std::unexpected(fmt::format("embedding model load failed: {}", loaded.error()));
    if (!*loaded)
      return std::unexpected(std::string("embedding model load failed: no model"));
    slot.model = std::move(*loaded);
  }
  auto vectors = slot.model->embed(texts);
  if (!vectors) return std::unexpected(fmt::format("embed failed: {}", vectors.error()));
  if (vectors->size() != texts.size())
    return std::unexpected(fmt::format("embed failed: {} vectors for {} texts", vectors->size(),
                                       texts.size()));
  return std::move(*vectors);
}

// ---------------------------------------------------------------------------------------------
// The model's arrival

nlohmann::json ModelStatus::to_json() const {
  return nlohmann::json{{"state", state},
                        {"attempts", attempts},
                        {"error", error},
                        {"retry_in_ms", retry_in_ms},
                        {"file", file},
                        {"received_bytes", received_bytes},
                        {"total_bytes", total_bytes},
                        {"backfilling", backfilling},
                        {"backfilled", backfilled}};
}

ModelArrival::ModelArrival(ArrivalSettings settings) : settings_(std::move(settings)) {}

ModelArrival::~ModelArrival() {
  stop_ = true;
  std::unique_lock lock(mutex_);
  // A transfer in progress would hold the exit for as long as it takes: cancelled, also when
  // it starts just now.
  while (running_) {
    if (fetching_) onnx_model::cancel_downloads();
    idle_.wait_for(lock, std::chrono::milliseconds(100));
  }
  std::thread worker = std::move(worker_);
  lock.unlock();
  if (worker.joinable()) worker.join();
}

void ModelArrival::set_settings(ArrivalSettings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

std::chrono::steady_clock::time_point ModelArrival::now() const {
  return settings_.clock ? settings_.clock() : std::chrono::steady_clock::now();
}

bool ModelArrival::request(EmbeddingEngine& engine, capture::GraphStore* store, bool force) {
  std::lock_guard lock(mutex_);
  if (store) store_ = store;
  if (running_ || stop_) return false;
  if (ready_ && (backfill_done_ || !store_)) return false;
  if (!ready_ && failed_ && !force && now() < next_attempt_) return false;
  // The last thread has finished its work (running_ is false): only its exit is left.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  worker_ = std::thread([this, &engine] { run(engine); });
  return true;
}

bool ModelArrival::refill(EmbeddingEngine& engine, capture::GraphStore* store) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) backfill_done_ = false;
  }
  return request(engine, store);
}

void ModelArrival::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !running_; });
}

ModelStatus ModelArrival::status() const {
  std::lock_guard lock(mutex_);
  ModelStatus s;
  s.attempts = attempts_;
  s.error = error_;
  s.backfilling = backfilling_;
  s.backfilled = backfilled_;
  if (ready_) {
    s.state = "ready";
  } else if (fetching_) {
    s.state = "fetching";
    const auto progress = onnx_model::download_progress();
    s.file = progress.file;
    s.received_bytes = progress.received_bytes;
    s.total_bytes = progress.total_bytes;
  } else if (failed_) {
    s.state = "failed";
    s.retry_in_ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - now()).count());
  } else {
    s.state = "absent";
  }
  return s;
}

void ModelArrival::run(EmbeddingEngine& engine) {
  bool present = false;
  ModelLoader loader;
  if (auto slot = engine.model.lock()) {
    present = (*slot)->model != nullptr;
    loader = (*slot)->loader;
  }
  if (!present && !stop_) {
    {
      std::lock_guard lock(mutex_);
      fetching_ = true;
      ++attempts_;
    }
    const fs::path models = paths::app_dir() / "models";
    std::error_code ec;
    fs::create_directories(models, ec);
    // No lock of the engine is held here: callers answer from keywords meanwhile.
    auto loaded = loader ? loader(models) : load_default_model(models);
    std::string error;
    if (loaded && *loaded) {
      if (auto slot = engine.model.lock()) {
        if (!(*slot)->model) (*slot)->model = std::move(*loaded);
        present = true;
      } else {
        error = slot.error();
      }
    } else {
      error = loaded ? std::string("no model") : loaded.error();
    }
    std::lock_guard lock(mutex_);
    fetching_ = false;
    if (!present) {
      failed_ = true;
      error_ = fmt::format("embedding model load failed: {}", error);
      backoff_ = backoff_.count() == 0 ? settings_.first_backoff
                                       : std::min(backoff_ * 2, settings_.max_backoff);
      next_attempt_ = now() + backoff_;
      logging::event(logging::Level::Warn, kTarget,
                     "embedding model unavailable — recall answers from keywords until it arrives",
                     {{"error", error_}, {"retry_in_ms", static_cast<std::int64_t>(backoff_.count())},
                      {"attempts", attempts_}});
    }
  }
  capture::GraphStore* store = nullptr;
  if (present) {
    std::lock_guard lock(mutex_);
    if (!ready_) logging::event(logging::Level::Info, kTarget, "embedding model ready", {});
    ready_ = true;
    failed_ = false;
    error_.clear();
    store = store_;
  }
  if (store && !stop_) backfill(engine, *store);
  std::lock_guard lock(mutex_);
  running_ = false;
  idle_.notify_all();
}

void ModelArrival::backfill(EmbeddingEngine& engine, capture::GraphStore& store) {
  {
    std::lock_guard lock(mutex_);
    backfilling_ = true;
  }
  engine.hydrate();
  // Read once: the rest of the pass touches only the engine.
  const detail::ActiveView nodes = detail::active_view(store);
  struct Need {
    std::string id;
    std::uint64_t hash;
    std::string text;
  };
  std::vector<Need> need;
  bool ok = true;
  if (auto cache = engine.cache.lock()) {
    std::unordered_set<std::string_view> seen;
    for (std::size_t row = nodes.nodes->size(); row-- > 0;) {
      const graph_record::Value n = (*nodes.nodes)[row];
      const auto id = detail::str_at(n, "node_id");
      if (!id || id->empty() || !seen.insert(*id).second || !nodes.active(row)) continue;
      const std::uint64_t hash = text_hash(node_text(n));
      const auto found = (*cache)->find(std::string(*id));
      if (found != (*cache)->end() && found->second.hash == hash) continue;
      need.push_back({std::string(*id), hash, embedding_text(n)});
    }
  } else {
    ok = false;
  }
  std::reverse(need.begin(), need.end());
  const std::size_t chunk = std::max<std::size_t>(1, settings_.backfill_chunk);
  for (std::size_t at = 0; ok && at < need.size() && !stop_; at += chunk) {
    const std::size_t end = std::min(need.size(), at + chunk);
    std::vector<std::string> texts;
    for (std::size_t i = at; i < end; ++i) texts.push_back(need[i].text);
    std::expected<std::vector<Vector>, std::string> vectors = std::unexpected(std::string());
    {
      auto model = engine.model.lock();  // held for one chunk only
      if (!model) break;
      vectors = embed_batch(**model, texts);
    }
    if (!vectors) {
      logging::event(logging::Level::Warn, kTarget, "embedding backfill stopped",
                     {{"error", vectors.error()}});
      ok = false;
      break;
    }
    if (auto cache = engine.cache.lock()) {
      for (std::size_t i = at; i < end && i - at < vectors->size(); ++i)
        cache_put(engine, **cache, need[i].id, need[i].hash, (*vectors)[i - at]);
    }
    for (std::size_t i = at; i < end && i - at < vectors->size(); ++i)
      engine.persist_one(need[i].id, need[i].hash, (*vectors)[i - at]);
    std::lock_guard lock(mutex_);
    backfilled_ += end - at;
  }
  std::lock_guard lock(mutex_);
  backfilling_ = false;
  if (ok && !stop_) backfill_done_ = true;
  logging::event(logging::Level::Info, kTarget, "embedding backfill finished",
                 {{"embedded", backfilled_}, {"complete", backfill_done_}});
}

float cosine(const Vector& a, const Vector& b) noexcept {
  if (a.empty() || b.empty()) return 0.0f;
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  for (float x : a) na += x * x;
  for (float x : b) nb += x * x;
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::uint64_t text_hash(std::string_view text) noexcept {
  hashing::SipHasher13 h(0, 0);
  h.write(text);
  h.write_u8(0xFF);
  return h.finish();
}

}  // namespace memory
