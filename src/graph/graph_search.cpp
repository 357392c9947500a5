#include "graph/graph_search.hpp"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

#include "support/hashing.hpp"

namespace graph_search {
namespace {

using nlohmann::json;

const std::string kEmpty;

void append_lower(std::string& out, std::string_view s) {
  const auto at = out.size();
  out.append(s);
  for (auto i = at; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
}

// value_text's fields, in its order.
constexpr std::string_view kKeys[] = {"node_id",   "title",         "body",
                                      "domain",    "node_type",     "artifact_type",
                                      "action_kind", "risk",        "status"};
constexpr std::uint8_t kFieldBits[] = {kInId,    kInTitle, kInOther, kInDomain, kInKinds,
                                       kInKinds, kInKinds, kInOther, kInStatus};
constexpr std::size_t kDomainField = 3;

// The first occurrence of `needle` (not empty) in `hay`, or null. glibc's memmem is a scalar
// loop; this tests sixteen places at once for the needle's first and last byte and compares
// only where both match, which is what a text query spends most of its time on.
#if defined(__x86_64__)
// The same test over 32 places, where the processor has AVX2. Returns where it stopped looking
// in `*scanned` when it found nothing.
__attribute__((target("avx2"))) const char* find_bytes_avx2(const char* hay, std::size_t n,
                                                              std::string_view needle,
                                                              std::size_t* scanned) {
  const std::size_t k = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[k - 1]);
  std::size_t i = 0;
  for (; i + k - 1 + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + k - 1));
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(first, a), _mm256_cmpeq_epi8(last, b))));
    while (mask) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (memcmp(hay + i + bit + 1, needle.data() + 1, k - 2) == 0) return hay + i + bit;
      mask &= mask - 1;
    }
  }
  *scanned = i;
  return nullptr;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

const char* find_bytes(const char* hay, std::size_t n, std::string_view needle) {
  const std::size_t k = needle.size();
  if (n < k) return nullptr;
  if (k == 1) return static_cast<const char*>(memchr(hay, needle[0], n));
  std::size_t i = 0;
#if defined(__x86_64__)
  if (kHasAvx2) {
    if (const char* hit = find_bytes_avx2(hay, n, needle, &i)) return hit;
  }
#endif
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[k - 1]);
  for (; i + k - 1 + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + k - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, a), _mm_cmpeq_epi8(last, b))));
    while (mask) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (memcmp(hay + i + bit + 1, needle.data() + 1, k - 2) == 0) return hay + i + bit;
      mask &= mask - 1;
    }
  }
#endif
  if (i + k > n) return nullptr;
  const void* hit = memmem(hay + i, n - i, needle.data(), k);
  return static_cast<const char*>(hit);
}

}  // namespace

const std::string& str_of(const json& v, std::string_view key) {
  if (!v.is_object()) return kEmpty;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

std::string_view str_of(graph_record::Value v, std::string_view key) { return v[key].str(); }

std::optional<std::uint32_t> Column::find(const std::string& value) const {
  auto it = values_.find(value);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t Column::code_of(std::string_view value) {
  if (const auto it = values_.find(value); it != values_.end()) return it->second;
  const auto code = static_cast<std::uint32_t>(values_.size() + 1);
  values_.emplace(std::string(value), code);
  return code;
}

void Column::push(const json& record, std::string_view key, bool lower) {
  std::uint32_t code = 0;
  if (record.is_object())
    if (auto it = record.find(key); it != record.end() && it->is_string()) {
      const std::string& v = it->get_ref<const std::string&>();
      if (lower) {
        scratch_.clear();
        append_lower(scratch_, v);
        code = code_of(scratch_);
      } else {
        code = code_of(v);
      }
    }
  codes_.push_back(code);
}

void Column::push(graph_record::Value record, std::string_view key, bool lower) {
  std::uint32_t code = 0;
  if (const auto v = record[key]; v.is_string()) {
    if (lower) {
      scratch_.clear();
      append_lower(scratch_, v.str());
      code = code_of(scratch_);
    } else {
      code = code_of(v.str());
    }
  }
  codes_.push_back(code);
}

void SearchIndex::add(const json& r) { add_record(r); }
void SearchIndex::add(graph_record::Value r) { add_record(r); }

template <class Record>
void SearchIndex::add_record(const Record& r) {
  const std::size_t start = arena_.size();
  for (std::size_t f = 0; f < kFields; ++f) {
    if (f) arena_ += ' ';
    append_lower(arena_, str_of(r, kKeys[f]));
    ends_.push_back(static_cast<std::uint32_t>(arena_.size() - start));
  }
  arena_ += '\n';
  starts_.push_back(arena_.size());
  created_ += str_of(r, "created_at");
  created_starts_.push_back(created_.size());
  work_item_.push_back(str_of(r, "node_type") == "work_item");
  id_hash_.push_back(hashing::fnv1a64(str_of(r, "node_id")));
  startup_.push(r, "startup_id", false);
  node_type_.push(r, "node_type", false);
  provenance_.push(r, "provenance", false);
  domain_.push(r, "domain", true);
  domain_exact_.push(r, "domain", false);
}

std::vector<std::uint32_t> SearchIndex::with_id_hash(std::uint64_t hash) const {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < id_hash_.size(); ++i)
    if (id_hash_[i] == hash) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

void SearchIndex::sort_tail(std::size_t from) {
  auto created = [this](std::uint32_t i) {
    return std::string_view(created_).substr(created_starts_[i],
                                              created_starts_[i + 1] - created_starts_[i]);
  };
  auto newer = [&](std::uint32_t a, std::uint32_t b) {
    const auto ca = created(a), cb = created(b);
    if (ca != cb) return ca > cb;
    return a < b;
  };
  // The new tail is ordered on its own and merged, so growing costs its own order plus one
  // pass. A comparison sort of the tail grew faster than the tail (n log n, and at a million
  // nodes every comparison a cache miss), so the tail is ordered by its distinct times: nodes
  // appended in time order need one pass, others a sort of the distinct times only.
  const auto old_size = static_cast<std::ptrdiff_t>(order_.size());
  const auto first = static_cast<std::uint32_t>(from);
  const auto last = static_cast<std::uint32_t>(size());
  bool in_time_order = true;
  for (std::uint32_t i = first + 1; i < last && in_time_order; ++i)
    in_time_order = !(created(i) < created(i - 1));
  if (in_time_order) {
    // Newest first is the list backwards, a run of equal times kept in list order.
    std::uint32_t end = last;
    while (end > first) {
      std::uint32_t begin = end - 1;
      while (begin > first && created(begin - 1) == created(end - 1)) --begin;
      for (std::uint32_t i = begin; i < end; ++i) order_.push_back(i);
      end = begin;
    }
  } else {
    // Each node's time as a group; the groups sorted newest first; the nodes placed by group,
    // in list order within one.
    std::unordered_map<std::string_view, std::uint32_t> groups;
    groups.reserve(last - first);
    std::vector<std::string_view> times;
    std::vector<std::uint32_t> group_of(last - first);
    for (std::uint32_t i = first; i < last; ++i) {
      const auto [it, added] = groups.try_emplace(created(i), static_cast<std::uint32_t>(times.size()));
      if (added) times.push_back(it->first);
      group_of[i - first] = it->second;
    }
    std::vector<std::uint32_t> by_time(times.size());
    for (std::uint32_t g = 0; g < by_time.size(); ++g) by_time[g] = g;
    std::sort(by_time.begin(), by_time.end(),
              [&](std::uint32_t a, std::uint32_t b) { return times[a] > times[b]; });
    std::vector<std::uint32_t> place(times.size() + 1, 0);  // each group's first slot, then its next
    for (std::uint32_t k = 0; k < by_time.size(); ++k) place[by_time[k]] = k;
    std::vector<std::uint32_t> counts(times.size() + 1, 0);
    for (const auto g : group_of) ++counts[place[g] + 1];
    for (std::size_t k = 1; k < counts.size(); ++k) counts[k] += counts[k - 1];
    order_.resize(order_.size() + (last - first));
    for (std::uint32_t i = first; i < last; ++i)
      order_[static_cast<std::size_t>(old_size) + counts[place[group_of[i - first]]]++] = i;
  }
  std::inplace_merge(order_.begin(), order_.begin() + old_size, order_.end(), newer);
  rank_.resize(order_.size());
  for (std::size_t k = 0; k < order_.size(); ++k) rank_[order_[k]] = static_cast<std::uint32_t>(k);
}

std::size_t SearchIndex::node_at(std::size_t at, std::size_t node) const {
  // A common term hits node after node: look a few ahead before searching the bounds.
  for (int step = 0; step < 4 && starts_[node + 1] <= at; ++step) ++node;
  if (starts_[node + 1] <= at)
    node = static_cast<std::size_t>(
               std::upper_bound(starts_.begin() + static_cast<std::ptrdiff_t>(node + 1),
                                starts_.end(), at) -
               starts_.begin()) -
           1;
  return node;
}

template <class OnHit>
void SearchIndex::each_hit(std::string_view term, OnHit on_hit) const {
  const char* base = arena_.data();
  const std::size_t total = arena_.size();
  std::size_t pos = 0;
  std::size_t node = 0;
  while (pos + term.size() <= total) {
    const char* hit = find_bytes(base + pos, total - pos, term);
    if (!hit) break;
    const auto at = static_cast<std::size_t>(hit - base);
    node = node_at(at, node);
    pos = on_hit(node, at);
  }
}

void SearchIndex::find(std::string_view term, std::vector<std::uint8_t>& masks) const {
  masks.assign(size(), 0);
  if (term.empty()) return;
  each_hit(term, [&](std::size_t node, std::size_t at) {
    const std::size_t off = at - starts_[node];
    const std::uint32_t* ends = &ends_[node * kFields];
    std::size_t f = 0;
    while (off >= ends[f]) ++f;  // the term holds no blank, so it ends inside this field
    std::uint8_t bits = kFieldBits[f];
    if (f == kDomainField && off == ends[f - 1] + 1 && ends[f] - off == term.size())
      bits |= kDomainEqual;
    masks[node] |= bits;
    // Later matches in the same field add nothing.
    return starts_[node] + ends[f];
  });
}

void SearchIndex::occurs(std::string_view term, std::vector<std::uint8_t>& hits) const {
  hits.assign(size(), 0);
  if (term.empty()) return;
  each_hit(term, [&](std::size_t node, std::size_t) {
    hits[node] = 1;
    return starts_[node + 1];
  });
}

std::string_view SearchIndex::text(std::size_t node) const {
  return std::string_view(arena_).substr(starts_[node], starts_[node + 1] - 1 - starts_[node]);
}

std::string_view SearchIndex::text_before_status(std::size_t node) const {
  return std::string_view(arena_).substr(starts_[node], ends_[node * kFields + kFields - 2] + 1);
}

}  // namespace graph_search
