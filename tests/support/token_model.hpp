// A token-table embedding model for recall tests and benchmarks: each word (ASCII letters and
// digits lower-cased; other bytes kept) maps to a fixed pseudo-random 384-vector, a text to the
// normalised mean of its words. Texts sharing words are similar; unrelated texts are nearly
// orthogonal. Deterministic across runs.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/hashing.hpp"
#include "graph/memory.hpp"

namespace test_support {

inline memory::Vector word_vector(const std::string& word) {
  std::uint64_t state = hashing::fnv1a64(word);
  memory::Vector v(memory::kDimensions);
  for (auto& x : v) {
    // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    x = static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
  }
  return v;
}

inline memory::Vector token_embedding(const std::string& text) {
  memory::Vector sum(memory::kDimensions, 0.0f);
  std::size_t words = 0;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    const auto v = word_vector(word);
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += v[i];
    ++words;
    word.clear();
  };
  for (unsigned char c : text) {
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) word += static_cast<char>(c);
    else if (c >= 'A' && c <= 'Z') word += static_cast<char>(c + 32);
    else flush();
  }
  flush();
  if (words == 0) return sum;
  double norm = 0;
  for (float x : sum) norm += double(x) * x;
  norm = std::sqrt(norm);
  for (auto& x : sum) x = static_cast<float>(x / norm);
  return sum;
}

// The model; texts listed in `fixed` get their given vector instead. Counts the texts embedded.
class TokenModel : public memory::LocalModel {
 public:
  explicit TokenModel(std::shared_ptr<std::atomic<std::size_t>> embedded,
                      std::map<std::string, memory::Vector> fixed = {})
      : embedded_(std::move(embedded)), fixed_(std::move(fixed)) {}
  std::expected<std::vector<memory::Vector>, std::string> embed(
      const std::vector<std::string>& texts) override {
    if (embedded_) *embedded_ += texts.size();
    std::vector<memory::Vector> out;
    for (const auto& t : texts) {
      const auto it = fixed_.find(t);
      out.push_back(it != fixed_.end() ? it->second : token_embedding(t));
    }
    return out;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> embedded_;
  std::map<std::string, memory::Vector> fixed_;
};

inline memory::ModelLoader token_loader(std::shared_ptr<std::atomic<std::size_t>> embedded = nullptr,
                                        std::map<std::string, memory::Vector> fixed = {}) {
  return [embedded, fixed](const std::filesystem::path&)
             -> std::expected<std::unique_ptr<memory::LocalModel>, std::string> {
    return std::make_unique<TokenModel>(embedded, fixed);
  };
}

}  // namespace test_support
