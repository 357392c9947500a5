// A tiny stand-in for the sentence-embedding model, for tests and benchmarks that embed in
// process: the real model cannot be had here.
//
// The files have the real model's layout and interface (model.onnx with input_ids,
// attention_mask, token_type_ids -> last_hidden_state [batch, seq, 384]; a SentencePiece
// sentencepiece.bpe.model), built by tests/fixtures/make_tiny_embedding_model.py as a fixed
// random table of token embeddings. After the loader's mean pooling, texts that share most
// words have a high cosine and texts without a common word a low one: "the graph store keeps
// nodes" / "graph store nodes" 0.86, "memory recall compares texts by meaning" / "recall memory
// by meaning" 0.82, "graph store nodes" / "bake the banana bread" 0.07, "bake the banana bread"
// / "snow covers the valleys" 0.23 (they share "the"). Words of
// tests/fixtures/tiny_embedding_corpus.txt are mostly single tokens; other words fall apart into
// letters, which unrelated texts then share (about 0.2). The vectors are deterministic.
//
//   tiny_model::install()         // the built-in loader then finds the model, downloads nothing
//   tiny_model::generate(folder)  // the two files in a folder of your choice
//
// Needs /usr/bin/python3 with python3-onnx and python3-numpy, and spm_train (Debian package
// sentencepiece). The first call in a process runs the generator (about half a second); later
// calls copy its files.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/env_support.hpp"
#include "graph/memory.hpp"
#include "graph/onnx_model.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace tiny_model {

struct Options {
  bool token_type_ids = true;  // false: a model that does not declare that input
};

namespace detail {

// From the tests' source folder, not __FILE__: a compiler cache with a base folder compiles with
// paths relative to the build folder, which the test programs do not run in.
inline std::filesystem::path generator_script() {
  return std::filesystem::path(PLORIN_TEST_SOURCE_DIR) / "fixtures" /
         "make_tiny_embedding_model.py";
}

// One generated copy per variant for the life of the process.
inline std::expected<std::filesystem::path, std::string> generated(const Options& options) {
  static std::mutex mutex;
  static std::map<bool, std::unique_ptr<test_support::TempDir>> made;
  std::lock_guard lock(mutex);
  auto& dir = made[options.token_type_ids];
  if (dir) return dir->path();
  auto tmp = std::make_unique<test_support::TempDir>();
  std::vector<std::string> argv{"/usr/bin/python3", generator_script().string(), tmp->path().string()};
  if (!options.token_type_ids) argv.push_back("--no-token-type-ids");
  auto run = env_support::run(env_support::child_spec(std::move(argv)));
  if (!run) return std::unexpected("cannot run the tiny model generator: " + run.error());
  if (!run->success())
    return std::unexpected("the tiny model generator failed: " + run->err + run->out);
  dir = std::move(tmp);
  return dir->path();
}

}  // namespace detail

// Writes onnx_model::kModelFile and onnx_model::kTokenizerFile into `folder` (created when
// missing), replacing files of those names. Errors carry the generator's output.
inline std::expected<void, std::string> generate(const std::filesystem::path& folder,
                                                 Options options = {}) {
  auto source = detail::generated(options);
  if (!source) return std::unexpected(source.error());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (const char* name : {onnx_model::kModelFile, onnx_model::kTokenizerFile}) {
    std::filesystem::copy_file(*source / name, folder / name,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("cannot copy " + std::string(name) + ": " + ec.message());
  }
  return {};
}

// generate() into memory::model_folder(<application folder>/models), where
// memory::load_default_model (and so memory::embed_batch) looks first. Call it after pointing
// HOME at a temp folder.
inline std::expected<void, std::string> install(Options options = {}) {
  return generate(memory::model_folder(paths::app_dir() / "models"), options);
}

}  // namespace tiny_model
