#include "graph/memory.hpp"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "graph/ai_brain.hpp"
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

std::expected<std::vector<Vector>, std::string> embed_batch(ModelSlot& slot,
                                                            const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<Vector>{};
  if (auto served = ai_brain::brain_embed(texts); served && usable_service_vectors(*served, texts.size()))
    return std::move(*served);
  if (!slot.model) {
    const fs::path models = paths::app_dir() / "models";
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
