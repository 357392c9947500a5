// Keyword recall: what memory answers from while the embedding model is not on this machine.
// The graph query's own term matching (every term a substring, so a word also matches inside
// a longer one) and its recency order, limited to the active nodes memory readers see.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_set>

#include "graph/graph_commands.hpp"
#include "graph/memory_internal.hpp"
#include "graph/memory_recall.hpp"

namespace memory {
namespace {

using nlohmann::json;
using detail::str_field;
using detail::str_or_empty;

std::string key_of(std::string_view startup, std::string_view id) {
  std::string k;
  k.reserve(startup.size() + 1 + id.size());
  k.append(startup).push_back('\0');
  k.append(id);
  return k;
}

}  // namespace

capture::Records keyword_rank(capture::GraphStore& store, const SemanticQuery& query) {
  const auto terms = graph_commands::query_terms(query.text);
  const std::uint64_t k = query.k.value_or(10);
  if (terms.empty() || k == 0) return {};

  // Nodes a "supersedes" edge retired: graph_query lists every stored node, memory only the
  // active ones.
  std::unordered_set<std::string> retired;
  {
    const auto nodes = store.records();
    const auto edges = store.edge_records();
    for (const auto& m : detail::supersession_marks(*nodes, *edges))
      retired.insert(key_of(std::string((*nodes)[m.row]["startup_id"].str()),
                            std::string((*nodes)[m.row]["node_id"].str())));
  }
  // The best-scoring (then newest) nodes come first; ask for more than k, and again for more
  // when retired nodes or repeated lines ate into them.
  const double best_possible = 80.0 * static_cast<double>(terms.size()) + 10.0;
  std::uint64_t limit = std::min<std::uint64_t>(graph_commands::kQueryMaxLimit,
                                                k + retired.size() + 32);
  capture::Records out;
  for (;;) {
    graph_commands::GraphQuery q;
    q.startup_id = query.startup_id;
    q.text = query.text;
    q.limit = limit;
    auto hits = graph_commands::graph_query(store, q);
    const std::size_t got = hits.size();
    out.clear();
    std::unordered_set<std::string> seen;
    for (auto& hit : hits) {
      if (out.size() >= k) break;
      if (!is_active(hit)) continue;
      const std::string id = str_or_empty(hit, "node_id");
      const std::string key = key_of(str_or_empty(hit, "startup_id"), id);
      if (retired.contains(key) || !seen.insert(key).second) continue;
      const double score =
          static_cast<double>(graph_commands::graph_query_score(hit, terms)) / best_possible;
      hit["_score"] = detail::round_milli(static_cast<float>(std::min(1.0, score)));
      hit["_recall"] = "keyword";
      out.push_back(std::move(hit));
    }
    if (out.size() >= k || got < limit || limit >= graph_commands::kQueryMaxLimit) break;
    limit = std::min<std::uint64_t>(graph_commands::kQueryMaxLimit, limit * 4);
  }
  return out;
}

namespace {

// The distinct words, not their counts: a memory's title restates words of its body, so counting
// them would weigh the one word two restatements differ in twice (a twelve-word pair that differs
// in its subject, named in the title and the body, fell under the threshold). Words are compared by
// their 64-bit hash, so two words never share a slot as they would in a fixed-size vector.
KeywordSet keyword_set_of(const std::string& node_text) {
  KeywordSet words;
  const std::string text = unicode_lower(node_text);
  std::size_t i = 0;
  auto word_byte = [](unsigned char c) { return c >= 0x80 || std::isalnum(c); };
  while (i < text.size()) {
    while (i < text.size() && !word_byte(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && word_byte(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text_hash(std::string_view(text).substr(start, i - start)));
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

}  // namespace

KeywordSet keyword_set(const json& node) { return keyword_set_of(node_text(node)); }
KeywordSet keyword_set(graph_record::Value node) { return keyword_set_of(node_text(node)); }

float keyword_similarity(const KeywordSet& a, const KeywordSet& b) noexcept {
  if (a.empty() || b.empty()) return 0.0f;
  std::size_t shared = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) ++i;
    else if (b[j] < a[i]) ++j;
    else ++shared, ++i, ++j;
  }
  return static_cast<float>(shared) /
         std::sqrt(static_cast<float>(a.size()) * static_cast<float>(b.size()));
}

}  // namespace memory
