/*
 * Turns texts into normalised embedding vectors with a local ONNX model, and downloads that
 * model's files. load() first brings up the process-wide ONNX Runtime, then reads the tokenizer,
 * then opens the session; the resulting model encodes texts, runs them in padded batches and pools
 * the token rows into one vector per text. On the download side, fetch_missing() fetches each
 * absent file over libcurl into a temporary file and renames it into place. Mutexes guard the
 * runtime pointer, settings and progress, while an atomic counter carries cancellation to
 * transfers in progress.
 */
#include "graph/onnx_model.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <numeric>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>
#include <sentencepiece_processor.h>

#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace onnx_model {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "corvane_lib::memory";
constexpr const char* kLibraryName = "libonnxruntime.so";

// --- runtime -------------------------------------------------------------------------------

void log_from_runtime(void*, OrtLoggingLevel severity, const char* category, const char*,
                      const char*, const char* message) {
  logging::Level level = logging::Level::Error;
  // Error and fatal messages take the default branch and keep Level::Error, as would a severity
  // this switch does not list.
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE: level = logging::Level::Trace; break;
    case ORT_LOGGING_LEVEL_INFO: level = logging::Level::Debug; break;
    case ORT_LOGGING_LEVEL_WARNING: level = logging::Level::Warn; break;
    default: break;
  }
  // Both strings come from C code, so null is replaced by an empty string and invalid UTF-8 is
  // repaired before they reach the log.
  logging::event(level, kTarget, "onnxruntime",
                 {{"category", text::utf8_lossy(category ? category : "")},
                  {"message", text::utf8_lossy(message ? message : "")}});
}

// The loaded library and the process's one environment. Never unloaded or freed: sessions of
// models that outlive every other object (the engine lives until exit) still need them.
struct Runtime {
  void* handle = nullptr;
  Ort::Env* env = nullptr;
};

// Held for the whole of load_runtime(), so two threads cannot both install the API and create an
// environment.
std::mutex runtime_mutex;
Runtime* runtime = nullptr;  // set once, under runtime_mutex

// On success `handle` is the open library and stays open, because the returned API table lives
// inside it. On every failure `handle` is null and nothing stays loaded by this call.
std::expected<const OrtApi*, std::string> open_library(const fs::path& file, void*& handle) {
  // RTLD_NOW makes unresolved symbols fail here with a message instead of at a later call;
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded
  // afterwards.
  handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("cannot load {}: {}", file.string(), why ? why : "unknown"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  // A missing symbol and a function that returns null both end as a null `base`, so one check
  // covers the two cases.
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  if (!base) {
    ::dlclose(handle);
    handle = nullptr;
    return std::unexpected(fmt::format("{} is not ONNX Runtime (no OrtGetApiBase)", file.string()));
  }
  // A library serves its own API version and every older one: a newer runtime answers here,
  // an older one returns null.
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  if (!api) {
    const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
    // The version string belongs to the library, so the message must be formatted before dlclose
    // can unmap it.
    std::string message = fmt::format(
        "ONNX Runtime {} at {} does not serve API version {} (version 1.{} or newer is needed)",
        version ? version : "(unknown version)", file.string(), ORT_API_VERSION, ORT_API_VERSION);
    ::dlclose(handle);
    handle = nullptr;
    return std::unexpected(std::move(message));
  }
  return api;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

// A non-empty environment variable replaces the default place entirely; an empty one counts as
// unset. Otherwise the path is derived from the running program: /x/bin/app gives
// /x/lib/plorin/libonnxruntime.so. The list is empty when the /proc link cannot be read.
std::vector<fs::path> runtime_candidates() {
  if (const char* lib = std::getenv(kRuntimeLibEnv); lib && *lib) return {fs::path(lib)};
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The build tree's bin/, tests/ and bench/ all reach <build>/lib/plorin, as installed; no
  // build folder is compiled in, so an installed program never opens one that is gone or foreign.
  if (!ec && !exe.empty())
    out.push_back(exe.parent_path().parent_path() / "lib" / "plorin" / kLibraryName);
  return out;
}

std::uint32_t api_version() noexcept { return ORT_API_VERSION; }

// Puts a file through the same checks as load_runtime() but neither installs its API nor creates
// an environment, so `runtime` is unchanged. The result is an empty string when the library offers
// no version.
std::expected<std::string, std::string> probe_runtime(const fs::path& file) {
  void* handle = nullptr;
  auto api = open_library(file, handle);
  if (!api) return std::unexpected(api.error());
  using GetApiBase = const OrtApiBase* (*)();
  // The symbol needs no null check here, since open_library() has already resolved and called it
  // on this same handle.
  const auto* base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"))();
  const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
  return std::string(version ? version : "");
}

// Does its work once per process: after a success, later calls return at once, even if the
// environment variable has changed. A failure leaves `runtime` null, so the next call tries again.
std::expected<void, std::string> load_runtime() {
  std::lock_guard lock(runtime_mutex);
  if (runtime) return {};
  const char* named = std::getenv(kRuntimeLibEnv);
  const bool explicit_file = named && *named;
  std::vector<std::string> tried;
  for (const auto& file : runtime_candidates()) {
    std::error_code ec;
    // A file named by the variable must load; a default place that holds nothing is passed over.
    if (!explicit_file && !fs::exists(file, ec)) {
      // Kept only for the final message, which lists the places where no file was found.
      tried.push_back(file.string());
      continue;
    }
    void* handle = nullptr;
    auto api = open_library(file, handle);
    // A file that exists but does not load ends the search with its own error; later candidates
    // are not tried.
    if (!api) return std::unexpected(api.error());
    // The C++ wrapper classes call through the API pointer set here, so this must come before the
    // first Ort object is constructed.
    Ort::InitApi(*api);
    try {
      auto* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "plorin", log_from_runtime, nullptr);
      // Published only after the environment exists, so a non-null `runtime` always has a usable
      // `env`.
      runtime = new Runtime{handle, env};
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("ONNX Runtime at {} cannot start: {}", file.string(), e.what()));
    }
    logging::event(logging::Level::Info, kTarget, "onnxruntime loaded",
                   {{"path", file.string()}, {"api_version", ORT_API_VERSION}});
    return {};
  }
  return std::unexpected(fmt::format("ONNX Runtime library not found (looked for {}; set {} to its file)",
                                     fmt::join(tried, ", "), kRuntimeLibEnv));
}

// --- tokenizer -----------------------------------------------------------------------------

struct Tokenizer::Impl {
  // Held behind a pointer, so code that uses Tokenizer does not need the sentencepiece headers.
  sentencepiece::SentencePieceProcessor sp;
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defaulted here, where Impl is complete, because
// unique_ptr needs the full type to delete it. A moved-from Tokenizer holds no processor and must
// not be asked to encode.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::load(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    return std::unexpected(fmt::format("tokenizer file {} is missing", file.string()));
  auto impl = std::make_unique<Impl>();
  if (const auto status = impl->sp.Load(file.string()); !status.ok())
    return std::unexpected(fmt::format("cannot read tokenizer {}: {}", file.string(), status.ToString()));
  // A file can parse and still define no vocabulary; it is refused here so that encode() works
  // with a real piece table.
  if (impl->sp.GetPieceSize() <= 0)
    return std::unexpected(fmt::format("tokenizer {} has no pieces", file.string()));
  return Tokenizer(std::move(impl));
}

// Produces the model's ids: a begin marker, the shifted pieces, an end marker. Pieces 5, unknown,
// 9 become kBosId, 6, kUnkId, 10, kEosId. Empty text still gives the two markers, so the result is
// never empty.
std::vector<std::int64_t> Tokenizer::encode(std::string_view text) const {
  std::vector<int> pieces;
  const std::string valid = text::is_valid_utf8(text) ? std::string(text) : text::utf8_lossy(text);
  // Fails only on an unloaded processor, which load() rules out; no pieces is then the answer.
  (void)impl_->sp.Encode(valid, &pieces);
  // Long texts are cut at the end, with two places reserved for the markers, so the result never
  // exceeds kMaxTokens and the end marker survives truncation.
  const std::size_t keep = std::min(pieces.size(), kMaxTokens - 2);
  std::vector<std::int64_t> ids;
  ids.reserve(keep + 2);
  ids.push_back(kBosId);
  const int unk = impl_->sp.unk_id();
  // The model's vocabulary sits one above the processor's piece ids. The unknown piece is the
  // exception: it maps to its own fixed id rather than being shifted.
  for (std::size_t i = 0; i < keep; ++i)
    ids.push_back(pieces[i] == unk ? kUnkId : static_cast<std::int64_t>(pieces[i]) + 1);
  ids.push_back(kEosId);
  return ids;
}

// Piece ids run from 0 to size - 1 and encode() adds one, so the highest shifted id equals the
// size: with 100 pieces, piece 99 becomes 100.
std::int64_t Tokenizer::max_id() const { return impl_->sp.GetPieceSize(); }

// --- model ---------------------------------------------------------------------------------

namespace {

// Which of the buffers prepared in embed_run() a given session input receives.
enum class Feed { InputIds, AttentionMask, TokenTypeIds };

// Owns the tokenizer and the session together. open_session() has already checked the inputs and
// the output, so embed_run() can rely on their names and types and checks only what a run can
// change.
class OnnxModel final : public memory::LocalModel {
 public:
  OnnxModel(Tokenizer tokenizer, Ort::Session session, std::vector<std::string> input_names,
            std::vector<Feed> feeds, std::string output_name)
      : tokenizer_(std::move(tokenizer)),
        session_(std::move(session)),
        input_names_(std::move(input_names)),
        feeds_(std::move(feeds)),
        output_name_(std::move(output_name)) {}

  // ONNX Runtime's C++ wrapper reports errors by throwing; they are turned into error results here
  // so that callers see one kind of failure. Results are in the order of `texts`.
  std::expected<std::vector<memory::Vector>, std::string> embed(
      const std::vector<std::string>& texts) override {
    try {
      return embed_all(texts);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

 private:
  // Encodes everything first, then runs batches of similar length and puts each vector back in its
  // caller's position. No texts gives an empty result without running the model, and one failed
  // batch fails the whole call.
  std::expected<std::vector<memory::Vector>, std::string> embed_all(
      const std::vector<std::string>& texts) {
    std::vector<std::vector<std::int64_t>> ids;
    ids.reserve(texts.size());
    for (const auto& t : texts) ids.push_back(tokenizer_.encode(t));
    // Runs of texts of similar length: padding costs compute, never changes a result.
    std::vector<std::size_t> order(texts.size());
    // `order` holds positions in `texts`. Token lengths 9, 3, 5 sort to order 1, 2, 0, so the two
    // short texts come first and are padded less.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ids[a].size() < ids[b].size(); });
    std::vector<memory::Vector> out(texts.size());
    for (std::size_t start = 0; start < order.size(); start += kRunBatch) {
      const std::size_t end = std::min(order.size(), start + kRunBatch);
      std::vector<const std::vector<std::int64_t>*> run;
      // Only pointers are collected, so `ids` must not be resized or reordered while batches run;
      // the sort moves indices instead.
      for (std::size_t i = start; i < end; ++i) run.push_back(&ids[order[i]]);
      auto vectors = embed_run(run);
      if (!vectors) return std::unexpected(vectors.error());
      // Undoes the sort: the vector at place i - start of this batch belongs to text order[i].
      for (std::size_t i = start; i < end; ++i) out[order[i]] = std::move((*vectors)[i - start]);
    }
    return out;
  }

  // One inference over texts padded to the longest: [batch, seq] inputs, mean pooling over the
  // mask, L2 normalisation.
  std::expected<std::vector<memory::Vector>, std::string> embed_run(
      const std::vector<const std::vector<std::int64_t>*>& run) {
    const std::size_t batch = run.size();
    std::size_t seq = 0;
    for (const auto* r : run) seq = std::max(seq, r->size());
    // Flat row-major buffers, prefilled as padding. For lengths 3 and 5, seq is 5, the first mask
    // row becomes 1 1 1 0 0 and the second is all ones. `types` stays zero, marking every token as
    // the same segment.
    std::vector<std::int64_t> input_ids(batch * seq, kPadId), mask(batch * seq, 0),
        types(batch * seq, 0);
    for (std::size_t b = 0; b < batch; ++b) {
      std::copy(run[b]->begin(), run[b]->end(), input_ids.begin() + b * seq);
      std::fill_n(mask.begin() + b * seq, run[b]->size(), 1);
    }
    const std::int64_t shape[] = {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(seq)};
    const auto memory_info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> inputs;
    std::vector<const char*> names;
    // Follows the session's own input order and passes only the inputs the model declares, so a
    // model without token_type_ids works unchanged.
    for (std::size_t i = 0; i < feeds_.size(); ++i) {
      auto& data = feeds_[i] == Feed::InputIds ? input_ids
                   : feeds_[i] == Feed::AttentionMask ? mask
                                                      : types;
      // The tensor borrows the buffer instead of copying it, so the three vectors must stay alive
      // and keep their size until Run returns.
      inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory_info, data.data(), data.size(),
                                                              shape, 2));
      names.push_back(input_names_[i].c_str());
    }
    const char* output = output_name_.c_str();
    auto outputs = session_.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(),
                                inputs.size(), &output, 1);
    if (outputs.size() != 1 || !outputs[0].IsTensor())
      return std::unexpected(fmt::format("model output {} is not a tensor", output_name_));
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    const auto got = info.GetShape();
    const std::vector<std::int64_t> want{shape[0], shape[1],
                                         static_cast<std::int64_t>(memory::kDimensions)};
    // The pooling loop below reads batch * seq * dims floats through a raw pointer, so element
    // type and exact shape must be confirmed first.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || got != want)
      return std::unexpected(fmt::format("model output {} has shape {}, expected {} of floats",
                                         output_name_, shape_text(got), shape_text(want)));
    const float* hidden = outputs[0].GetTensorData<float>();
    constexpr std::size_t dims = memory::kDimensions;
    std::vector<memory::Vector> vectors(batch);
    // Summed in double to limit rounding error over long texts; one buffer is reused and cleared
    // for each text.
    std::vector<double> sum(dims);
    for (std::size_t b = 0; b < batch; ++b) {
      std::fill(sum.begin(), sum.end(), 0.0);
      const std::size_t tokens = run[b]->size();  // the mask's ones: always at least <s> </s>
      // Only the real tokens are averaged, so padding rows do not affect the result.
      for (std::size_t t = 0; t < tokens; ++t) {
        // Rows are laid out text by text. With seq 5, token 2 of the second text is row 1 * 5 + 2
        // = 7, which starts at float 7 * dims.
        const float* row = hidden + (b * seq + t) * dims;
        for (std::size_t d = 0; d < dims; ++d) sum[d] += row[d];
      }
      double norm = 0.0;
      for (auto& x : sum) {
        x /= static_cast<double>(tokens);
        norm += x * x;
      }
      norm = std::sqrt(norm);
      auto& v = vectors[b];
      v.resize(dims);
      // Divides by the length to give a unit vector: a mean of (3, 4) has norm 5 and becomes (0.6,
      // 0.8). A near-zero mean is left as it is to avoid dividing by almost nothing.
      for (std::size_t d = 0; d < dims; ++d)
        v[d] = static_cast<float>(norm > 1e-12 ? sum[d] / norm : sum[d]);
      // Catches NaN and infinity from the model. A NaN norm fails the comparison above, so the bad
      // values are kept in `v` and are found here.
      for (float x : v)
        if (!std::isfinite(x)) return std::unexpected(std::string("model output is not finite"));
    }
    return vectors;
  }

  Tokenizer tokenizer_;
  Ort::Session session_;
  // Parallel to feeds_: entry i names the session input that receives the buffer chosen by
  // feeds_[i].
  std::vector<std::string> input_names_;
  std::vector<Feed> feeds_;
  std::string output_name_;
};

// The tensor element type of a session input or output, or nothing when it is not a tensor.
std::optional<ONNXTensorElementDataType> element_type(const Ort::TypeInfo& info) {
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return std::nullopt;
  return info.GetTensorTypeAndShapeInfo().GetElementType();
}

// Opens the session and checks its whole interface up front, so an unsuitable model is refused at
// load time rather than at the first query. load_runtime() must have succeeded, because `runtime`
// is dereferenced without a check.
std::expected<std::unique_ptr<memory::LocalModel>, std::string> open_session(
    const fs::path& model_file, Tokenizer tokenizer) {
  Ort::SessionOptions options;
  // Idle worker threads would otherwise spin on the CPU between the user's queries.
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
  // An optional lets the session be built inside the try block, which gives a precise message, and
  // still be used after it.
  std::optional<Ort::Session> session;
  try {
    session.emplace(*runtime->env, model_file.c_str(), options);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot load model {}: {}", model_file.string(), e.what()));
  }
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  std::vector<Feed> feeds;
  for (std::size_t i = 0; i < session->GetInputCount(); ++i) {
    // The returned name is owned by a temporary that frees it at the end of this statement, so it
    // is copied into a string.
    std::string name = session->GetInputNameAllocated(i, allocator).get();
    Feed feed;
    if (name == "input_ids") feed = Feed::InputIds;
    else if (name == "attention_mask") feed = Feed::AttentionMask;
    else if (name == "token_type_ids") feed = Feed::TokenTypeIds;
    else
      return std::unexpected(fmt::format("model {} has an input {} that cannot be fed",
                                         model_file.string(), name));
    // A non-tensor input yields an empty optional, which also compares unequal, so this one test
    // rejects both wrong kinds and wrong element types.
    if (element_type(session->GetInputTypeInfo(i)) != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
      return std::unexpected(fmt::format("model {} input {} is not a tensor of int64",
                                         model_file.string(), name));
    names.push_back(std::move(name));
    feeds.push_back(feed);
  }
  // The other two inputs are optional, but without the token ids the output could not depend on
  // the text.
  if (std::find(feeds.begin(), feeds.end(), Feed::InputIds) == feeds.end())
    return std::unexpected(fmt::format("model {} has no input input_ids", model_file.string()));
  std::optional<std::size_t> out;
  const std::size_t outputs = session->GetOutputCount();
  for (std::size_t i = 0; i < outputs; ++i)
    if (std::string(session->GetOutputNameAllocated(i, allocator).get()) == "last_hidden_state") out = i;
  // A model with a single output is accepted whatever that output is called; with several, the
  // name is needed to choose between them.
  if (!out && outputs == 1) out = 0;
  if (!out)
    return std::unexpected(fmt::format("model {} has no output last_hidden_state", model_file.string()));
  std::string output_name = session->GetOutputNameAllocated(*out, allocator).get();
  const auto out_info = session->GetOutputTypeInfo(*out);
  if (element_type(out_info) != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return std::unexpected(fmt::format("model {} output {} is not a tensor of floats",
                                       model_file.string(), output_name));
  // A static last dimension must match; a dynamic one is checked on every run.
  const auto out_shape = out_info.GetTensorTypeAndShapeInfo().GetShape();
  // Dynamic dimensions are reported as negative numbers, so [-1, -1, kDimensions] passes, and so
  // does [-1, -1, -1].
  if (out_shape.size() != 3 || (out_shape[2] >= 0 && out_shape[2] != static_cast<std::int64_t>(memory::kDimensions)))
    return std::unexpected(fmt::format("model {} output {} has shape {}, expected [batch, seq, {}]",
                                       model_file.string(), output_name, shape_text(out_shape),
                                       memory::kDimensions));
  return std::make_unique<OnnxModel>(std::move(tokenizer), std::move(*session), std::move(names),
                                     std::move(feeds), std::move(output_name));
}

}  // namespace

// The runtime must come first, since no session can be created without its environment. The small
// tokenizer check also precedes the session, so a bad tokenizer file fails before the model is
// opened.
std::expected<std::unique_ptr<memory::LocalModel>, std::string> load(const fs::path& folder) {
  if (auto rt = load_runtime(); !rt) return std::unexpected(rt.error());
  const fs::path model_file = folder / kModelFile;
  std::error_code ec;
  if (!fs::is_regular_file(model_file, ec))
    return std::unexpected(fmt::format("model file {} is missing", model_file.string()));
  auto tokenizer = Tokenizer::load(folder / kTokenizerFile);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  // open_session() handles failures to create the session itself; this catches what its later
  // queries of inputs and outputs may throw.
  try {
    auto model = open_session(model_file, std::move(*tokenizer));
    if (model)
      logging::event(logging::Level::Info, kTarget, "embedding model loaded",
                     {{"path", folder.string()}});
    return model;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot load model {}: {}", model_file.string(), e.what()));
  }
}

// --- model files ---------------------------------------------------------------------------

namespace {

std::mutex settings_mutex;
DownloadSettings settings_value;  // guarded by settings_mutex

bool loopback_http(std::string_view url) {
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/");
}

std::mutex progress_mutex;
DownloadProgress progress_value;  // guarded by progress_mutex

// Sets all three fields under one lock, so a reader never sees one file's name with another's byte
// counts. A total of 0 means the size is not known.
void note_progress(const std::string& file, std::uint64_t received, std::uint64_t total) {
  std::lock_guard lock(progress_mutex);
  progress_value.file = file;
  progress_value.received_bytes = received;
  progress_value.total_bytes = total;
}

// A counter instead of a flag, so nothing has to be reset after a cancellation: each transfer
// compares it with the value it copied at the start.
std::atomic<std::uint64_t> cancel_epoch{0};

// State of one file's download, shared by download() and its two libcurl callbacks. The callbacks
// can only abort, so they leave the reason here for download() to report.
struct Transfer {
  std::uint64_t epoch = cancel_epoch.load();
  int fd = -1;
  std::string file;  // for progress lines
  std::uint64_t written = 0;
  std::uint64_t max_bytes = 0;
  int write_errno = 0;
  bool too_large = false;
  // Used when the server announces a size; logged_bytes serves the case where it does not.
  int logged_tenths = 0;
  std::uint64_t logged_bytes = 0;
};

// libcurl treats a return value other than the chunk's size as a failure and stops the transfer,
// which is how both error paths end it.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before writing, so the file never grows past the limit: with a limit of 100 and 90
  // written, a chunk of 16 is refused whole.
  if (t->written + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  // write() may accept only part of the chunk or be interrupted by a signal, so it is repeated
  // until all n bytes are stored.
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_errno = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  t->written += n;
  return n;
}

// Called regularly by libcurl, even while no data arrives, so a cancellation also reaches a
// stalled transfer.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->epoch != cancel_epoch.load()) return 1;  // aborts the transfer
  note_progress(t->file, now > 0 ? static_cast<std::uint64_t>(now) : 0,
                total > 0 ? static_cast<std::uint64_t>(total) : 0);
  if (total > 0) {
    // Logs at most one line per tenth: 35 of 100 bytes gives 3, and nothing more is logged until
    // 40. The tenth step is left to the line that reports the finished download.
    const int tenths = static_cast<int>(now * 10 / total);
    if (tenths > t->logged_tenths && tenths < 10) {
      t->logged_tenths = tenths;
      logging::event(logging::Level::Info, kTarget, "embedding model download progress",
                     {{"file", t->file}, {"received_bytes", static_cast<std::int64_t>(now)},
                      {"total_bytes", static_cast<std::int64_t>(total)}});
    }
  } else if (static_cast<std::uint64_t>(now) >= t->logged_bytes + (std::uint64_t{64} << 20)) {
    // With no known total, a line is written once at least 64 MiB have arrived since the last one.
    t->logged_bytes = static_cast<std::uint64_t>(now);
    logging::event(logging::Level::Info, kTarget, "embedding model download progress",
                   {{"file", t->file}, {"received_bytes", static_cast<std::int64_t>(now)}});
  }
  return 0;
}

// Makes a rename in the directory durable. This is best effort: the file is already in place, so a
// failure here is not reported.
void fsync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Fetches `url` into `target`: a temporary file beside it, synced, renamed into place.
std::expected<void, std::string> download(const std::string& url, const fs::path& target,
                                          const DownloadSettings& s) {
  if (!url.starts_with("https://") && !loopback_http(url))
    return std::unexpected(fmt::format(
        "refusing to download {}: only https (or http to 127.0.0.1) is allowed", url));
  static std::once_flag curl_once;
  // libcurl's global setup is done once, before the first handle is created, even when several
  // threads start downloads.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Placed in the target's own folder so that the final rename stays within one filesystem. For
  // a.bin the pattern is .a.bin.XXXXXX.tmp, the form remove_stale_parts() looks for.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX.tmp")).string();
  Transfer t;
  // The 4 is the length of the ".tmp" suffix. The call writes the chosen name into `tmpl`, so
  // `tmp` is taken from it only afterwards.
  t.fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (t.fd < 0)
    return std::unexpected(fmt::format("cannot create a file in {}: {}",
                                       target.parent_path().string(), paths::os_error(errno)));
  const fs::path tmp = tmpl;
  // Common exit for errors once the temporary file exists: closes it if still open and removes it,
  // leaving the target path untouched.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    if (t.fd >= 0) ::close(t.fd);
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::unexpected(std::move(message));
  };
  t.file = target.filename().string();
  t.max_bytes = s.max_file_bytes;
  note_progress(t.file, 0, 0);

  CURL* curl = curl_easy_init();
  if (!curl) return fail("cannot start an HTTP client");
  char error[CURL_ERROR_SIZE] = {0};
  // Redirects are held to the scheme of the first URL, so an https download cannot be sent on to
  // plain http.
  const char* protocols = url.starts_with("https://") ? "https" : "http";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);  // the hub answers with a redirect to its CDN
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(s.file_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  // libcurl takes this one in seconds, unlike the two millisecond timeouts above. The transfer is
  // aborted after staying below 1024 bytes per second for this long.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stall_timeout.count()));
  // Stops early when the server announces too large a size; on_data() enforces the same limit when
  // no size is given.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.max_file_bytes));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Plorin");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress reporting is off by default, and without this on_progress() would not run, so neither
  // cancellation nor progress would work.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  logging::event(logging::Level::Info, kTarget, "embedding model download started",
                 {{"file", t.file}, {"url", url}});
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  // Tested before `rc`, because libcurl reports an aborted callback only as a general write error
  // and the real cause is in Transfer.
  if (t.write_errno)
    return fail(fmt::format("cannot write {}: {}", tmp.string(), paths::os_error(t.write_errno)));
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt::format("cannot download {}: larger than {} bytes", url, s.max_file_bytes));
  if (rc != CURLE_OK)
    return fail(fmt::format("cannot download {}: {}", url, error[0] ? error : curl_easy_strerror(rc)));
  // An HTTP error page is still a successful transfer to libcurl, so without this check its body
  // would be stored as the model file.
  if (status != 200) return fail(fmt::format("cannot download {}: HTTP status {}", url, status));
  if (t.written == 0) return fail(fmt::format("cannot download {}: the answer is empty", url));
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(t.fd) != 0)
    return fail(fmt::format("cannot write {}: {}", tmp.string(), paths::os_error(errno)));
  ::close(t.fd);
  // Marks the descriptor as closed, so a failed rename does not make fail() close the same number
  // again.
  t.fd = -1;
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(fmt::format("cannot rename {} to {}: {}", tmp.string(), target.string(),
                            paths::os_error(errno)));
  fsync_dir(target.parent_path());
  logging::event(logging::Level::Info, kTarget, "embedding model download finished",
                 {{"file", t.file}, {"bytes", static_cast<std::int64_t>(t.written)}});
  return {};
}

// Removes temporary files of `local` left by a download that was killed: only those older
// than a whole download may take, so another process's transfer in progress is never touched.
void remove_stale_parts(const fs::path& folder, const std::string& local, const DownloadSettings& s) {
  const std::string prefix = "." + local + ".";
  // With a file timeout of 30 minutes, only files last written more than 40 minutes ago are
  // removed.
  const auto cutoff = fs::file_time_type::clock::now() - s.file_timeout - std::chrono::minutes(10);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    std::error_code stat_ec;
    const auto written = fs::last_write_time(it->path(), stat_ec);
    // A file whose age cannot be read is left alone, as it may belong to a running transfer.
    if (stat_ec || written > cutoff) continue;
    fs::remove(it->path(), stat_ec);
    logging::event(logging::Level::Info, kTarget, "removed an interrupted model download",
                   {{"path", it->path().string()}});
  }
}

}  // namespace

// Returns a private copy, so a download works with fixed settings while others are being set. A
// non-empty environment variable overrides only the base URL, and it is read again on each call.
DownloadSettings download_settings() {
  DownloadSettings s;
  {
    std::lock_guard lock(settings_mutex);
    s = settings_value;
  }
  if (const char* url = std::getenv(kModelUrlEnv); url && *url) s.base_url = url;
  return s;
}

void set_download_settings(DownloadSettings value) {
  std::lock_guard lock(settings_mutex);
  settings_value = std::move(value);
}

// Aborts the transfers in progress at their next progress callback. A transfer started later
// copies the new value and is not affected.
void cancel_downloads() { cancel_epoch.fetch_add(1); }

// The last recorded state stays after a transfer ends, whether it succeeded or failed, until the
// next one starts.
DownloadProgress download_progress() {
  std::lock_guard lock(progress_mutex);
  return progress_value;
}

// Looks at the directory entry without following links, so a symbolic link counts as present even
// if its target is gone. load() is stricter and requires regular files.
bool files_present(const fs::path& folder) {
  std::error_code ec;
  for (const auto& file : kRemoteFiles)
    if (!fs::exists(fs::symlink_status(folder / file.local, ec))) return false;
  return true;
}

// Stops at the first error but keeps the files already renamed into place, so a later call fetches
// only what is still missing.
std::expected<void, std::string> fetch_missing(const fs::path& folder, const DownloadSettings& s) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  std::string base = s.base_url;
  while (base.ends_with('/')) base.pop_back();
  for (const auto& file : kRemoteFiles) {
    const fs::path target = folder / file.local;
    // An existing entry of any kind, including a link placed by the user, is never replaced.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    // Runs only for a file about to be fetched, which clears leftovers before a new temporary file
    // is created.
    remove_stale_parts(folder, file.local, s);
    if (auto got = download(base + "/" + file.remote, target, s); !got)
      return std::unexpected(got.error());
  }
  return {};
}

}  // namespace onnx_model
