// The in-process sentence-embedding model: ONNX Runtime, loaded with dlopen at run time (never
// linked, so a newer library can be dropped in), and the model's own SentencePiece tokenizer.
//
// A model folder holds two files: kModelFile, an ONNX graph with int64 inputs `input_ids` and
// `attention_mask` (and optionally `token_type_ids`), all [batch, seq], and a float output
// `last_hidden_state` [batch, seq, memory::kDimensions]; and kTokenizerFile, the SentencePiece
// model whose pieces the graph's ids follow with the XLM-R mapping. Texts become one unit-length
// vector each: the hidden states averaged over the attention mask, then L2-normalised.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graph/memory.hpp"

namespace onnx_model {

inline constexpr const char* kModelFile = "model.onnx";
inline constexpr const char* kTokenizerFile = "sentencepiece.bpe.model";
// Token ids fed per text, <s> and </s> included; longer texts are cut.
inline constexpr std::size_t kMaxTokens = 512;
// Texts per inference run; a larger call is split (into runs of similar length, so little
// is padded).
inline constexpr std::size_t kRunBatch = 32;

// XLM-R's ids around the SentencePiece pieces.
inline constexpr std::int64_t kBosId = 0;  // <s>
inline constexpr std::int64_t kPadId = 1;  // <pad>
inline constexpr std::int64_t kEosId = 2;  // </s>
inline constexpr std::int64_t kUnkId = 3;  // <unk>

// The variable naming the ONNX Runtime library file to load instead of the default ones.
inline constexpr const char* kRuntimeLibEnv = "PLORIN_ONNXRUNTIME_LIB";

// The library files tried, in order: $PLORIN_ONNXRUNTIME_LIB alone when set and non-empty;
// else <executable's folder>/../lib/plorin/libonnxruntime.so (the build tree and the
// installation lay it out the same way).
std::vector<std::filesystem::path> runtime_candidates();

// The ONNX Runtime API version this program is built against (its headers' ORT_API_VERSION);
// a library must serve it, as every release from 1.<that version> on does.
std::uint32_t api_version() noexcept;

// Opens one library file and checks that it is ONNX Runtime serving the API version these
// headers were written for; its version string ("1.29.0") on success, when the library stays
// loaded. What load_runtime does with each candidate.
std::expected<std::string, std::string> probe_runtime(const std::filesystem::path& file);

// Loads ONNX Runtime once per process (dlopen, OrtGetApiBase, the API version these headers
// were written for) and creates the process's one runtime environment. Thread-safe; after a
// failure the next call tries again. Errors name the file and the loader's reason, or the
// versions when the library is older than the API we need.
std::expected<void, std::string> load_runtime();

// SentencePiece with XLM-R ids: <s>=0, <pad>=1, </s>=2, <unk>=3, every other piece its
// SentencePiece id + 1.
class Tokenizer {
 public:
  static std::expected<Tokenizer, std::string> load(const std::filesystem::path& file);
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // <s>, the pieces of `text` (invalid UTF-8 is replaced first), </s>; at most kMaxTokens ids,
  // the cut falling on the pieces so that </s> always ends the list.
  std::vector<std::int64_t> encode(std::string_view text) const;
  // The largest id encode can return.
  std::int64_t max_id() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Loads the runtime (load_runtime) and the model in `folder` (kModelFile, kTokenizerFile); reads
// nothing from the network. Errors name the file that failed and why: missing, not a model, or
// a graph without the inputs and output above. The model's embed may be called from any
// thread, one call at a time.
std::expected<std::unique_ptr<memory::LocalModel>, std::string> load(
    const std::filesystem::path& folder);

// --- model files ---------------------------------------------------------------------------

// A file of the model: where it lies under the download base URL, and its name in the folder.
struct RemoteFile {
  const char* remote;
  const char* local;
};
inline constexpr RemoteFile kRemoteFiles[] = {
    {"onnx/model.onnx", kModelFile},
    {"sentencepiece.bpe.model", kTokenizerFile},
};

struct DownloadSettings {
  // The model's files are fetched from "{base_url}/{remote}".
  std::string base_url =
      "https://huggingface.co/sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2/resolve/main";
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds file_timeout{3'600'000};  // one whole file, the model ~470 MB
  std::chrono::seconds stall_timeout{60};             // under 1 KiB/s for this long aborts
  std::uint64_t max_file_bytes = std::uint64_t{2} << 30;
};

// The variable that overrides DownloadSettings::base_url (tests point it at 127.0.0.1).
inline constexpr const char* kModelUrlEnv = "PLORIN_EMBEDDING_MODEL_URL";

// The process-wide settings, with $PLORIN_EMBEDDING_MODEL_URL (when set and non-empty) in
// base_url; set_download_settings is meant for start-up and tests.
DownloadSettings download_settings();
void set_download_settings(DownloadSettings value);

// Downloads every kRemoteFiles entry missing from `folder` (created when missing), each written
// to a temporary file beside it, synced and renamed into place, so a file that exists is whole;
// existing files are kept as they are. Only https is fetched (plain http only to 127.0.0.1),
// redirects included; an answer other than 200 fails. Progress is logged. Errors name the file
// and URL and say why.
std::expected<void, std::string> fetch_missing(const std::filesystem::path& folder,
                                               const DownloadSettings& settings);

// The transfer in progress (or the last one): the file's name, the bytes received and the
// size the server announced (0 while unknown). Read by the model's status for the setup check.
struct DownloadProgress {
  std::string file;
  std::uint64_t received_bytes = 0;
  std::uint64_t total_bytes = 0;
};
DownloadProgress download_progress();

// Aborts every transfer running now (the next progress tick ends it); later ones run.
void cancel_downloads();

// True when every kRemoteFiles entry lies in `folder`, so loading reads no network.
bool files_present(const std::filesystem::path& folder);

}  // namespace onnx_model
