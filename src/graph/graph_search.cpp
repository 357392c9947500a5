#include "graph/graph_search.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

#include "support/hashing.hpp"
#include "support/side_by_side.hpp"

namespace graph_search {
namespace {

using nlohmann::json;

const std::string kEmpty;

// ASCII letters of p[0, n) lower-cased eight bytes at a time (bytes from 0x80 up, UTF-8's,
// left alone).
void lower_in_place(char* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    memcpy(&w, p + i, 8);
    const std::uint64_t low = w & ~kHigh;                  // each byte's low seven bits
    const std::uint64_t ge_a = low + kOnes * (0x80 - 'A');  // high bit set where >= 'A'
    const std::uint64_t gt_z = low + kOnes * (0x80 - 'Z' - 1);  // high bit set where > 'Z'
    const std::uint64_t upper = (ge_a ^ gt_z) & ~w & kHigh;  // 'A'..'Z' and below 0x80
    w |= upper >> 2;                                       // 0x80 >> 2 is the case bit 0x20
    memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
}

void append_lower(std::string& out, std::string_view s) {
  const auto at = out.size();
  out.append(s);
  lower_in_place(out.data() + at, s.size());
}

// The cores this process may run on (its affinity, not the machine's count).
std::size_t usable_cores() {
  static const std::size_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::size_t{1};
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  }();
  return cores;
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
// Whether the bytes between the first and the last of `needle` match at `at` (both ends are
// known to): a call to memcmp for the two or three bytes of a short term was a seventh of a
// query whose term occurs in every node.
inline bool same_middle(const char* at, std::string_view needle) {
  const std::size_t k = needle.size();
  if (k <= 2) return true;
  if (k <= 18) {
    for (std::size_t j = 1; j + 1 < k; ++j)
      if (at[j] != needle[j]) return false;
    return true;
  }
  return memcmp(at + 1, needle.data() + 1, k - 2) == 0;
}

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
      if (same_middle(hay + i + bit, needle)) return hay + i + bit;
      mask &= mask - 1;
    }
  }
  *scanned = i;
  return nullptr;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// Every occurrence of `needle` (two bytes or more) in [pos, to) of `base`, in order, handed to
// on_match(offset), which answers the offset to search on from (past the match). The search
// goes on inside the same 32 places instead of starting over at each match, which a term that
// occurs in every node did a million times. Returns where it stopped: the last places, fewer
// than 32 past the needle, are the caller's.
template <class OnMatch>
__attribute__((target("avx2"))) std::size_t scan_avx2(const char* base, std::size_t pos, std::size_t to,
                                                      std::string_view needle, OnMatch& on_match) {
  const std::size_t k = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[k - 1]);
  std::size_t i = pos;
  while (i + k - 1 + 32 <= to) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + k - 1));
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(first, a), _mm256_cmpeq_epi8(last, b))));
    std::size_t next = i + 32;
    while (mask) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (!same_middle(base + i + bit, needle)) {
        mask &= mask - 1;
        continue;
      }
      const std::size_t resume = on_match(i + bit);
      if (resume >= i + 32) {
        next = resume;
        break;
      }
      mask &= ~((1u << (resume - i)) - 1u);  // places before where the search goes on
    }
    i = next;
  }
  return i;
}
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
      if (same_middle(hay + i + bit, needle)) return hay + i + bit;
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

namespace {

// Grows `v` to hold `need` without giving up the doubling that keeps small appends cheap, with
// an eighth to spare: a build sized exactly copied every array of the index (a quarter of a GB
// at a million nodes) on the first append after it. Room past what is written is never
// touched and takes no memory (large blocks are mappings of their own).
template <class Buffer>
void grow_to(Buffer& v, std::size_t need) {
  if (need > v.capacity()) v.reserve(std::max(need + need / 8 + 1024, v.capacity() + v.capacity() / 2));
}

}  // namespace

void Column::reserve(std::size_t nodes) { grow_to(codes_, codes_.size() + nodes); }

void Column::push(std::optional<std::string_view> value, bool lower) {
  std::uint32_t code = 0;
  if (value) {
    if (last_code_ != 0 && *value == last_) {
      code = last_code_;
    } else {
      if (lower) {
        scratch_.clear();
        append_lower(scratch_, *value);
        code = code_of(scratch_);
      } else {
        code = code_of(*value);
      }
      last_.assign(*value);
      last_code_ = code;
    }
  }
  codes_.push_back(code);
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

SearchIndex::Fields SearchIndex::fields_of(const json& r, KeySlots&) {
  Fields f;
  auto at = [&](std::string_view key) -> std::optional<std::string_view> {
    if (!r.is_object()) return std::nullopt;
    const auto it = r.find(key);
    if (it == r.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  for (std::size_t k = 0; k < kFields; ++k) f.text[k] = at(kKeys[k]);
  f.created_at = at("created_at");
  f.startup_id = at("startup_id");
  f.provenance = at("provenance");
  return f;
}

// One walk over the record's members (stored in key order, one a key) instead of a look-up
// per field: the members sit together on the tape, where a look-up each searched them again.
namespace {

// `key` (of the literal's length, as the caller's switch ensures) is the literal: a compare of
// a known size is inlined, where string_view's == called memcmp for every member of a build.
template <std::size_t N>
inline bool is(std::string_view key, const char (&literal)[N]) {
  return memcmp(key.data(), literal, N - 1) == 0;
}

// The field slot a key names: 0 to kFields - 1 for value_text's, then created_at, startup_id
// and provenance; -1 for any other key.
constexpr std::int8_t kCreatedSlot = 9, kStartupSlot = kCreatedSlot + 1,
                      kProvenanceSlot = kCreatedSlot + 2;

std::int8_t slot_of_key(std::string_view key) {
  switch (key.size()) {
    case 4:
      if (is(key, "body")) return 2;
      if (is(key, "risk")) return 7;
      break;
    case 5:
      if (is(key, "title")) return 1;
      break;
    case 6:
      if (is(key, "domain")) return 3;
      if (is(key, "status")) return 8;
      break;
    case 7:
      if (is(key, "node_id")) return 0;
      break;
    case 9:
      if (is(key, "node_type")) return 4;
      break;
    case 10:
      if (is(key, "created_at")) return kCreatedSlot;
      if (is(key, "startup_id")) return kStartupSlot;
      if (is(key, "provenance")) return kProvenanceSlot;
      break;
    case 11:
      if (is(key, "action_kind")) return 6;
      break;
    case 13:
      if (is(key, "artifact_type")) return 5;
      break;
    default:
      break;
  }
  return -1;
}

}  // namespace

SearchIndex::Fields SearchIndex::fields_of(graph_record::Value r, KeySlots& keys) {
  static_assert(kFields == kCreatedSlot);
  Fields f;
  const void* block = r.block();
  const auto block_bits = reinterpret_cast<std::uintptr_t>(block) >> 4;
  for (const auto m : r.members()) {
    const std::uint64_t place = m.key_place();
    auto& e = keys.entries[(place ^ block_bits) % KeySlots::kWays];
    if (e.block != block || e.place != place) e = {block, place, slot_of_key(m.key())};
    if (e.slot < 0) continue;
    std::optional<std::string_view>* slot = e.slot < static_cast<std::int8_t>(kFields) ? &f.text[e.slot]
                                            : e.slot == kCreatedSlot                   ? &f.created_at
                                            : e.slot == kStartupSlot                   ? &f.startup_id
                                                                                       : &f.provenance;
    const graph_record::Value v = m.value();
    if (v.is_string()) *slot = v.str();
    else slot->reset();
  }
  return f;
}

void SearchIndex::add_fields(const Fields& f) {
  const std::size_t start = arena_.size();
  FieldEnds ends{};
  for (std::size_t k = 0; k < kFields; ++k) {
    if (k) arena_ += ' ';
    if (f.text[k]) append_lower(arena_, *f.text[k]);
    ends[k] = static_cast<std::uint32_t>(arena_.size() - start);
  }
  if (ends[kFields - 1] < kLongText) {
    for (const auto e : ends) ends_.push_back(static_cast<std::uint16_t>(e));
  } else {
    ends_.insert(ends_.end(), kFields, kLongText);
    long_ends_.emplace(static_cast<std::uint32_t>(size()), ends);
  }
  arena_ += '\n';
  starts_.push_back(arena_.size());
  if (f.created_at) created_ += *f.created_at;
  created_starts_.push_back(created_.size());
  const std::string_view type = f.text[4].value_or(std::string_view());
  work_item_.push_back(type == "work_item");
  id_hash_.push_back(hashing::fnv1a64(f.text[0].value_or(std::string_view())));
  startup_.push(f.startup_id, false);
  node_type_.push(f.text[4], false);
  provenance_.push(f.provenance, false);
  domain_.push(f.text[kDomainField], true);
  domain_exact_.push(f.text[kDomainField], false);
}

void SearchIndex::reserve_nodes(std::size_t tail) {
  const std::size_t n = size() + tail;
  grow_to(starts_, n + 1);
  grow_to(ends_, n * kFields);
  grow_to(created_starts_, n + 1);
  grow_to(work_item_, n);
  grow_to(id_hash_, n);
  grow_to(order_, order_front_ + n);
  grow_to(rank_, n);
  for (Column* c : {&startup_, &node_type_, &provenance_, &domain_, &domain_exact_}) c->reserve(tail);
}

void SearchIndex::reserve_text(std::size_t tail, std::size_t probed) {
  if (probed == 0 || probed >= tail) return;
  const std::size_t rest = tail - probed;
  const std::size_t text = arena_.size() - starts_[size() - probed];
  const std::size_t times = created_.size() - created_starts_[size() - probed];
  // An eighth over the measured rate, so a tail a little richer than its start still fits.
  auto room = [&](std::size_t bytes) { return bytes / probed * rest + bytes / probed * rest / 8 + rest; };
  grow_to(arena_, arena_.size() + room(text));
  grow_to(created_, created_.size() + room(times));
}

void Column::absorb(const Column& part) {
  std::vector<const std::string*> value_of(part.code_count(), nullptr);
  for (const auto& [value, code] : part.values_) value_of[code] = &value;
  std::vector<std::uint32_t> code(part.code_count(), 0);
  for (std::size_t c = 1; c < value_of.size(); ++c) code[c] = code_of(*value_of[c]);
  grow_to(codes_, codes_.size() + part.codes_.size());
  for (const auto c : part.codes_) codes_.push_back(code[c]);
  last_code_ = 0;  // the last value pushed is the part's
}

namespace {

// Below this many records a tail is indexed in one thread: starting threads costs more.
constexpr std::size_t kNodesPerPart = std::size_t{1} << 15;

}  // namespace

std::size_t SearchIndex::build_parts(std::size_t tail, std::size_t threads) {
  if (threads == 0) {
    if (tail < 2 * kNodesPerPart) return 1;
    return std::min({usable_cores(), std::size_t{4}, tail / kNodesPerPart});
  }
  return std::max<std::size_t>(1, std::min(threads, tail));
}

namespace {

// A node's text takes its fields' bytes, a blank between each two and a line feed (lower-casing
// keeps every byte count).
template <class Fields>
std::size_t text_bytes(const Fields& f, std::size_t fields) {
  std::size_t bytes = fields;
  for (const auto& t : f.text)
    if (t) bytes += t->size();
  return bytes;
}

// Hands the whole pages of [from, to) back to the kernel: room a build touched and no longer
// uses reads as zeros if it is ever used again.
void release_pages(char* from, char* to) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
  const auto last = reinterpret_cast<std::uintptr_t>(to) / page * page;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

void SearchIndex::add_in_ranges(const void* list, FieldsAt at, std::size_t tail, std::size_t parts) {
  const std::size_t first = size();
  const std::size_t n = first + tail;
  struct Part {
    std::size_t begin = 0, end = 0;   // nodes, from `first`
    std::size_t text = 0, times = 0;  // where its bytes go
    std::size_t text_room = 0, times_room = 0;
    std::size_t text_end = 0, times_end = 0;  // where they ended
    bool overflow = false;
    Column startup, node_type, provenance, domain, domain_exact;
    std::unordered_map<std::uint32_t, FieldEnds> long_ends;
  };
  std::vector<Part> part(parts);
  for (std::size_t k = 0; k < parts; ++k) {
    part[k].begin = tail * k / parts;
    part[k].end = tail * (k + 1) / parts;
  }
  // Each range writes its texts straight into its own place of arrays sized once. The places
  // come from the bytes of each range's first nodes, with room to spare, so no walk over all
  // records counts them first (a tenth of a cold build); a range that outgrows its room stops,
  // and then every range's bytes are counted and the ranges written again.
  auto place = [&](bool exact) {
    side_by_side::run(parts, [&](std::size_t k) {
      Part& p = part[k];
      KeySlots keys;
      const std::size_t count = exact ? p.end - p.begin : std::min(p.end - p.begin, kProbeNodes);
      std::size_t text = 0, times = 0;
      for (std::size_t i = p.begin; i < p.begin + count; ++i) {
        const Fields f = at(list, first + i, keys);
        text += text_bytes(f, kFields);
        if (f.created_at) times += f.created_at->size();
      }
      const std::size_t nodes = p.end - p.begin;
      auto room = [&](std::size_t bytes) {
        if (exact || count == 0) return bytes;
        const std::size_t rate = bytes / count + 1;
        return rate * nodes + rate * nodes / 8 + 4096;
      };
      p.text_room = room(text);
      p.times_room = room(times);
    });
    std::size_t text_at = arena_.size(), times_at = created_.size();
    for (Part& p : part) {
      p.text = text_at;
      text_at += p.text_room;
      p.times = times_at;
      times_at += p.times_room;
    }
    return std::pair{text_at, times_at};
  };
  reserve_nodes(tail);
  starts_.resize(n + 1);
  ends_.resize(n * kFields);
  created_starts_.resize(n + 1);
  work_item_.resize(n);
  id_hash_.resize(n);
  const std::size_t text_before = arena_.size(), times_before = created_.size();
  // The writers' failure is rethrown after both strings are whole again (an exception may not
  // leave resize_and_overwrite's operation).
  std::exception_ptr failed;
  auto write = [&](char* text, char* times) {
    try {
      side_by_side::run(parts, [&](std::size_t k) {
        Part& p = part[k];
        KeySlots keys;
        for (Column* c : {&p.startup, &p.node_type, &p.provenance, &p.domain, &p.domain_exact})
          c->reserve(p.end - p.begin);
        std::size_t pos = p.text, tpos = p.times;
        const std::size_t text_limit = p.text + p.text_room, times_limit = p.times + p.times_room;
        for (std::size_t i = p.begin; i < p.end; ++i) {
          const std::size_t node = first + i;
          const Fields f = at(list, node, keys);
          if (pos + text_bytes(f, kFields) > text_limit ||
              tpos + (f.created_at ? f.created_at->size() : 0) > times_limit) {
            p.overflow = true;
            return;
          }
          const std::size_t start = pos;
          FieldEnds ends{};
          for (std::size_t field = 0; field < kFields; ++field) {
            if (field) text[pos++] = ' ';
            if (const auto& t = f.text[field]) {
              memcpy(text + pos, t->data(), t->size());
              lower_in_place(text + pos, t->size());
              pos += t->size();
            }
            ends[field] = static_cast<std::uint32_t>(pos - start);
          }
          std::uint16_t* out = &ends_[node * kFields];
          if (ends[kFields - 1] < kLongText) {
            for (std::size_t field = 0; field < kFields; ++field) out[field] = static_cast<std::uint16_t>(ends[field]);
          } else {
            std::fill(out, out + kFields, kLongText);
            p.long_ends.emplace(static_cast<std::uint32_t>(node), ends);
          }
          text[pos++] = '\n';
          starts_[node + 1] = pos;
          if (f.created_at) {
            memcpy(times + tpos, f.created_at->data(), f.created_at->size());
            tpos += f.created_at->size();
          }
          created_starts_[node + 1] = tpos;
          work_item_[node] = f.text[4].value_or(std::string_view()) == "work_item";
          id_hash_[node] = hashing::fnv1a64(f.text[0].value_or(std::string_view()));
          p.startup.push(f.startup_id, false);
          p.node_type.push(f.text[4], false);
          p.provenance.push(f.provenance, false);
          p.domain.push(f.text[kDomainField], true);
          p.domain_exact.push(f.text[kDomainField], false);
        }
        p.text_end = pos;
        p.times_end = tpos;
      });
    } catch (...) {
      failed = std::current_exception();
    }
  };
  for (bool exact : {false, true}) {
    const auto [text_at, times_at] = place(exact);
    for (Part& p : part) {
      p.overflow = false;
      p.startup = {};
      p.node_type = {};
      p.provenance = {};
      p.domain = {};
      p.domain_exact = {};
      p.long_ends.clear();
    }
    grow_to(arena_, text_at);
    grow_to(created_, times_at);
    bool overflow = false;
    arena_.resize_and_overwrite(text_at, [&](char* text, std::size_t) {
      created_.resize_and_overwrite(times_at, [&](char* times, std::size_t) {
        write(text, times);
        overflow = std::any_of(part.begin(), part.end(), [](const Part& p) { return p.overflow; });
        if (failed || overflow) return times_before;
        // The ranges closed up in order, each moved down to where the one before it ended.
        std::size_t to = part[0].times_end;
        for (std::size_t k = 1; k < parts; ++k) {
          const std::size_t len = part[k].times_end - part[k].times;
          memmove(times + to, times + part[k].times, len);
          to += len;
        }
        release_pages(times + to + 1, times + times_at);
        return to;
      });
      if (failed || overflow) return text_before;
      std::size_t to = part[0].text_end;
      for (std::size_t k = 1; k < parts; ++k) {
        const std::size_t len = part[k].text_end - part[k].text;
        memmove(text + to, text + part[k].text, len);
        to += len;
      }
      release_pages(text + to + 1, text + text_at);
      return to;
    });
    if (failed) std::rethrow_exception(failed);
    if (overflow) continue;
    // Each range's bounds shifted down by the room left before it.
    side_by_side::run(parts, [&](std::size_t k) {
      std::size_t text_gap = 0, times_gap = 0;
      for (std::size_t j = 1; j <= k; ++j) {
        text_gap += part[j].text - part[j - 1].text_end;
        times_gap += part[j].times - part[j - 1].times_end;
      }
      if (text_gap == 0 && times_gap == 0) return;
      for (std::size_t i = part[k].begin; i < part[k].end; ++i) {
        starts_[first + i + 1] -= text_gap;
        created_starts_[first + i + 1] -= times_gap;
      }
    });
    break;
  }
  // Codes in the order the nodes met their values, as one pass gives them.
  for (Part& p : part) {
    startup_.absorb(p.startup);
    node_type_.absorb(p.node_type);
    provenance_.absorb(p.provenance);
    domain_.absorb(p.domain);
    domain_exact_.absorb(p.domain_exact);
    long_ends_.merge(p.long_ends);
  }
}

std::vector<std::uint32_t> SearchIndex::with_id_hash(std::uint64_t hash) const {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < id_hash_.size(); ++i)
    if (id_hash_[i] == hash) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

std::string_view SearchIndex::created(std::size_t node) const {
  return std::string_view(created_).substr(created_starts_[node], created_starts_[node + 1] - created_starts_[node]);
}

void SearchIndex::group_by_text(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t>& group_of,
                                std::vector<std::uint32_t>& by_time) const {
  // Sized as it fills: times repeat often, and a table sized for every node would spread the
  // few distinct ones over megabytes of buckets, a cache miss a node.
  std::unordered_map<std::string_view, std::uint32_t> groups;
  groups.reserve(std::min<std::size_t>(last - first, 4096));
  std::vector<std::string_view> times;
  for (std::uint32_t i = first; i < last; ++i) {
    const auto [it, added] = groups.try_emplace(created(i), static_cast<std::uint32_t>(times.size()));
    if (added) times.push_back(it->first);
    group_of[i - first] = it->second;
  }
  by_time.resize(times.size());
  for (std::uint32_t g = 0; g < by_time.size(); ++g) by_time[g] = g;
  std::sort(by_time.begin(), by_time.end(), [&](std::uint32_t a, std::uint32_t b) { return times[a] > times[b]; });
}

namespace {

// A time of at most 23 bytes as three words that compare as its bytes do: the bytes big-endian,
// zeros after them and the length in the last byte (a prefix sorts first, also before itself
// followed by zero bytes).
struct PackedTime {
  std::uint64_t w[3];
  bool operator==(const PackedTime&) const = default;
  bool operator<(const PackedTime& o) const {
    if (w[0] != o.w[0]) return w[0] < o.w[0];
    if (w[1] != o.w[1]) return w[1] < o.w[1];
    return w[2] < o.w[2];
  }
};
constexpr std::size_t kPackedBytes = 23;

PackedTime pack_time(std::string_view s) {
  unsigned char b[24] = {};
  memcpy(b, s.data(), s.size());
  b[23] = static_cast<unsigned char>(s.size());
  PackedTime t;
  for (int j = 0; j < 3; ++j) {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = v << 8 | b[j * 8 + k];
    t.w[j] = v;
  }
  return t;
}

}  // namespace

bool SearchIndex::group_packed(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t>& group_of,
                               std::vector<std::uint32_t>& by_time) const {
  // Times as short as a timestamp are grouped in an open table of their packed words: a
  // table of strings hashed every time's bytes and chased a node per look-up, most of a cold
  // build's order at a million nodes.
  for (std::uint32_t i = first; i < last; ++i)
    if (created_starts_[i + 1] - created_starts_[i] > kPackedBytes) return false;
  constexpr std::uint32_t kFree = 0xFFFFFFFF;
  std::vector<PackedTime> times;
  std::vector<std::uint32_t> slots(1024, kFree);
  std::size_t mask = slots.size() - 1;
  auto slot_of = [&](const PackedTime& t) {
    const std::uint64_t h = (t.w[0] * 0x9E3779B97F4A7C15ull) ^ (t.w[1] * 0xC2B2AE3D27D4EB4Full) ^
                            (t.w[2] * 0x165667B19E3779F9ull);
    return static_cast<std::size_t>(h ^ (h >> 29)) & mask;
  };
  for (std::uint32_t i = first; i < last; ++i) {
    const PackedTime t = pack_time(created(i));
    std::size_t s = slot_of(t);
    while (slots[s] != kFree && !(times[slots[s]] == t)) s = (s + 1) & mask;
    if (slots[s] == kFree) {
      slots[s] = static_cast<std::uint32_t>(times.size());
      times.push_back(t);
      if (times.size() * 2 > slots.size()) {  // at most half full
        slots.assign(slots.size() * 2, kFree);
        mask = slots.size() - 1;
        for (std::uint32_t g = 0; g < times.size(); ++g) {
          std::size_t r = slot_of(times[g]);
          while (slots[r] != kFree) r = (r + 1) & mask;
          slots[r] = g;
        }
        s = 0;  // not used again for this node
      }
      group_of[i - first] = static_cast<std::uint32_t>(times.size() - 1);
    } else {
      group_of[i - first] = slots[s];
    }
  }
  by_time.resize(times.size());
  for (std::uint32_t g = 0; g < by_time.size(); ++g) by_time[g] = g;
  std::sort(by_time.begin(), by_time.end(), [&](std::uint32_t a, std::uint32_t b) { return times[b] < times[a]; });
  return true;
}

void SearchIndex::sort_tail_beside(std::size_t from, const Beside& beside) {
  if (!beside) return sort_tail(from);
  // Ordering a large tail runs on one core; what the caller builds from the rest of the index
  // takes the other.
  side_by_side::run(2, [&](std::size_t k) {
    if (k == 0) sort_tail(from);
    else beside(*this);
  });
}

void SearchIndex::sort_tail(std::size_t from) {
  auto newer = [&](std::uint32_t a, std::uint32_t b) {
    const auto ca = created(a), cb = created(b);
    if (ca != cb) return ca > cb;
    return a < b;
  };
  // The new tail is ordered on its own and merged, so growing costs its own order plus one
  // pass. A comparison sort of the tail grew faster than the tail (n log n, and at a million
  // nodes every comparison a cache miss), so the tail is ordered by its distinct times: nodes
  // appended in time order need one pass, others a sort of the distinct times only.
  // The order starts past the room kept in front of it (order_front_).
  const std::size_t front = order_front_;
  const auto begin_of = [&] { return order_.begin() + static_cast<std::ptrdiff_t>(front); };
  const auto old_size = static_cast<std::ptrdiff_t>(order_.size() - front);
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
    std::vector<std::uint32_t> group_of(last - first);
    std::vector<std::uint32_t> by_time;  // groups, newest first
    if (!group_packed(first, last, group_of, by_time)) group_by_text(first, last, group_of, by_time);
    std::vector<std::uint32_t> place(by_time.size() + 1, 0);  // each group's first slot, then its next
    for (std::uint32_t k = 0; k < by_time.size(); ++k) place[by_time[k]] = k;
    std::vector<std::uint32_t> counts(by_time.size() + 1, 0);
    for (const auto g : group_of) ++counts[place[g] + 1];
    for (std::size_t k = 1; k < counts.size(); ++k) counts[k] += counts[k - 1];
    order_.resize(order_.size() + (last - first));
    for (std::uint32_t i = first; i < last; ++i)
      order_[front + static_cast<std::size_t>(old_size) + counts[place[group_of[i - first]]]++] = i;
  }
  // Only the places from the first one the tail took have a new rank.
  std::size_t moved_from = 0;
  const auto n_old = static_cast<std::size_t>(old_size);
  const std::size_t added = order_.size() - front - n_old;
  if (n_old > 0 && added <= n_old / 64) {
    // A few appended nodes (one agent's record): each is placed by a binary search and the old
    // order shifted once. Merging compared every old node's time, a cache miss each at a
    // million nodes, and a new node is the newest, so it went in front of all of them.
    const std::vector<std::uint32_t> tail(begin_of() + old_size, order_.end());
    std::vector<std::size_t> at(added);
    for (std::size_t j = 0; j < added; ++j)
      at[j] = static_cast<std::size_t>(std::upper_bound(begin_of(), begin_of() + old_size, tail[j], newer) - begin_of());
    if (at.back() < n_old / 2) {
      // They go in the front half, as a new record usually does (the newest, or just after a
      // few newer ones): the places before them move into the room kept in front of the order
      // (shifting the million after them by one was a few milliseconds of every query after
      // an append). Every old rank grows by the same count, which the shift carries, so only
      // the ranks of the places moved and of the new nodes are written (rewriting a million
      // ranks, scattered, was most of a query after an append).
      order_.resize(order_.size() - added);
      if (order_front_ < added) {
        // The room runs out once in many appends: the order moves once, with room again.
        const std::size_t room = added + 4096 + n_old / 64;
        std::vector<std::uint32_t> moved;
        moved.reserve(room + n_old + n_old / 8);
        moved.resize(room);
        moved.insert(moved.end(), begin_of(), order_.end());
        order_.swap(moved);
        order_front_ = room;
      }
      const std::size_t was = order_front_, now = order_front_ - added;
      std::size_t dst = now, src = was;
      for (std::size_t j = 0; j < added; ++j) {
        const std::size_t upto = was + at[j];
        std::move(order_.begin() + static_cast<std::ptrdiff_t>(src), order_.begin() + static_cast<std::ptrdiff_t>(upto),
                  order_.begin() + static_cast<std::ptrdiff_t>(dst));
        dst += upto - src;
        src = upto;
        order_[dst++] = tail[j];
      }
      order_front_ = now;
      shift_ += static_cast<std::uint32_t>(added);
      rank_.resize(n_old + added);
      for (std::size_t k = 0; k < at.back() + added; ++k)
        rank_[order_[now + k]] = static_cast<std::uint32_t>(k) - shift_;
      return;
    }
    std::size_t src_end = n_old, dst_end = n_old + added;
    for (std::size_t j = added; j-- > 0;) {
      const auto from_it = begin_of() + static_cast<std::ptrdiff_t>(at[j]);
      std::move_backward(from_it, begin_of() + static_cast<std::ptrdiff_t>(src_end),
                         begin_of() + static_cast<std::ptrdiff_t>(dst_end));
      dst_end -= src_end - at[j];
      order_[front + --dst_end] = tail[j];
      src_end = at[j];
    }
    moved_from = at.front();
  } else if (n_old > 0) {
    // A first build has nothing to merge with (inplace_merge would still take a buffer of n).
    std::inplace_merge(begin_of(), begin_of() + old_size, order_.end(), newer);
  }
  const std::size_t total = order_.size() - front;
  rank_.resize(total);
  for (std::size_t k = moved_from; k < total; ++k)
    rank_[order_[front + k]] = static_cast<std::uint32_t>(k) - shift_;
}

std::size_t SearchIndex::node_at(std::size_t at, std::size_t node) const {
  // A common term hits node after node: look a few ahead first. A rarer one hits some nodes
  // on: the bound is found by galloping from the last hit's node, near it in memory, where a
  // binary search over all the bounds took a cache miss a step (a sixth of a query's time).
  for (int step = 0; step < 4 && starts_[node + 1] <= at; ++step) ++node;
  if (starts_[node + 1] > at) return node;
  std::size_t lo = node + 1, span = 8;  // starts_[lo] <= at
  while (lo + span < starts_.size() && starts_[lo + span] <= at) {
    lo += span;
    span *= 2;
  }
  const std::size_t hi = std::min(lo + span, starts_.size());
  return static_cast<std::size_t>(std::upper_bound(starts_.begin() + static_cast<std::ptrdiff_t>(lo),
                                                   starts_.begin() + static_cast<std::ptrdiff_t>(hi), at) -
                                  starts_.begin()) -
         1;
}

namespace {

// How many threads a scan of `bytes` of text is split over: one per core this process may run
// on (its affinity, not the machine's count), at most four, and none for a small index, where
// starting a thread costs more than the scan.
std::size_t scan_parts(std::size_t bytes) {
  constexpr std::size_t kBytesPerPart = std::size_t{16} << 20;
  if (bytes < 2 * kBytesPerPart) return 1;
  return std::min({usable_cores(), std::size_t{4}, bytes / kBytesPerPart});
}

}  // namespace

template <class Scan>
void SearchIndex::in_ranges(Scan scan) const {
  // Nodes in ranges scanned side by side: a term holds no line feed, so no match crosses the
  // end of a node, and each range writes only its own nodes' entries.
  const std::size_t parts = std::min(scan_parts(arena_.size()), size());
  if (parts <= 1) return scan(0, size());
  std::vector<std::size_t> cuts{0};
  for (std::size_t k = 1; k < parts; ++k) {
    // Cut where the text's k-th share begins, so each range holds about as many bytes.
    const std::size_t at = arena_.size() * k / parts;
    const auto node = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin()) - 1;
    if (node > cuts.back() && node < size()) cuts.push_back(node);
  }
  cuts.push_back(size());
  side_by_side::run(cuts.size() - 1, [&](std::size_t k) { scan(cuts[k], cuts[k + 1]); });
}

template <class OnHit>
void SearchIndex::each_hit(std::string_view term, OnHit on_hit) const {
  in_ranges([&](std::size_t first, std::size_t last) {
    const char* base = arena_.data();
    const std::size_t total = starts_[last];
    std::size_t pos = starts_[first];
    std::size_t node = first;
    auto hit_at = [&](std::size_t at) {
      node = node_at(at, node);
      return on_hit(node, at);
    };
#if defined(__x86_64__)
    if (kHasAvx2 && term.size() >= 2) pos = scan_avx2(base, pos, total, term, hit_at);
#endif
    while (pos + term.size() <= total) {
      const char* hit = find_bytes(base + pos, total - pos, term);
      if (!hit) break;
      pos = hit_at(static_cast<std::size_t>(hit - base));
    }
  });
}

std::size_t SearchIndex::mark(std::size_t node, std::size_t at, std::size_t term_size,
                              std::uint8_t* masks) const {
  const std::size_t off = at - starts_[node];
  const FieldEnds ends = field_ends(node);
  std::size_t f = 0;
  while (off >= ends[f]) ++f;  // the term holds no blank, so it ends inside this field
  std::uint8_t bits = kFieldBits[f];
  if (f == kDomainField && off == ends[f - 1] + 1 && ends[f] - off == term_size) bits |= kDomainEqual;
  masks[node] |= bits;
  // Later matches in the same field add nothing.
  return starts_[node] + ends[f];
}

void SearchIndex::clear_marks(std::vector<std::uint8_t>& marks) const {
  // With room to spare: a query's arrays are kept for the next one, and one sized exactly was
  // mapped afresh after every append (its pages first touched again inside the scan).
  if (marks.capacity() < size()) marks.reserve(size() + size() / 8 + 1024);
  marks.assign(size(), 0);
}

void SearchIndex::find(std::string_view term, std::vector<std::uint8_t>& masks) const {
  clear_marks(masks);
  if (term.empty()) return;
  each_hit(term, [&](std::size_t node, std::size_t at) { return mark(node, at, term.size(), masks.data()); });
}

void SearchIndex::find_all(const std::vector<std::string>& terms,
                           std::vector<std::vector<std::uint8_t>>& masks) const {
  masks.resize(terms.size());
  for (auto& m : masks) clear_marks(m);
#if defined(__x86_64__)
  const bool together = kHasAvx2 && terms.size() >= 2 && terms.size() <= kTogether &&
                        std::all_of(terms.begin(), terms.end(), [](const std::string& t) { return t.size() >= 2; });
#else
  const bool together = false;
#endif
  if (!together) {
    for (std::size_t k = 0; k < terms.size(); ++k)
      if (!terms[k].empty()) find(terms[k], masks[k]);
    return;
  }
#if defined(__x86_64__)
  std::vector<std::uint8_t*> out;
  for (auto& m : masks) out.push_back(m.data());
  in_ranges([&](std::size_t first, std::size_t last) { scan_together(terms, out, first, last); });
#endif
}

#if defined(__x86_64__)
// The terms of a query in one pass over the texts: each 32 bytes are loaded once and tested
// for every term, where a pass per term read the whole text once per term.
__attribute__((target("avx2"))) void SearchIndex::scan_together(const std::vector<std::string>& terms,
                                                                const std::vector<std::uint8_t*>& out,
                                                                std::size_t first_node,
                                                                std::size_t last_node) const {
  struct Term {
    std::string_view needle;
    __m256i first, last;
    std::size_t resume, node;
  };
  const char* base = arena_.data();
  const std::size_t total = starts_[last_node];
  std::array<Term, kTogether> ts;
  std::size_t longest = 0;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    ts[t] = {terms[t], _mm256_set1_epi8(terms[t][0]), _mm256_set1_epi8(terms[t].back()), starts_[first_node],
             first_node};
    longest = std::max(longest, terms[t].size());
  }
  std::size_t i = starts_[first_node];
  for (; i + longest - 1 + 32 <= total; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
    for (std::size_t t = 0; t < terms.size(); ++t) {
      Term& term = ts[t];
      if (term.resume >= i + 32) continue;
      const std::size_t k = term.needle.size();
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + k - 1));
      auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
          _mm256_and_si256(_mm256_cmpeq_epi8(term.first, a), _mm256_cmpeq_epi8(term.last, b))));
      if (term.resume > i) mask &= ~((1u << (term.resume - i)) - 1u);
      while (mask) {
        const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
        if (!same_middle(base + i + bit, term.needle)) {
          mask &= mask - 1;
          continue;
        }
        term.node = node_at(i + bit, term.node);
        term.resume = mark(term.node, i + bit, k, out[t]);
        if (term.resume >= i + 32) break;
        mask &= ~((1u << (term.resume - i)) - 1u);
      }
    }
  }
  // The last bytes, term by term.
  for (std::size_t t = 0; t < terms.size(); ++t) {
    Term& term = ts[t];
    std::size_t pos = std::max(term.resume, i);
    while (pos + term.needle.size() <= total) {
      const char* hit = find_bytes(base + pos, total - pos, term.needle);
      if (!hit) break;
      const auto at = static_cast<std::size_t>(hit - base);
      term.node = node_at(at, term.node);
      pos = mark(term.node, at, term.needle.size(), out[t]);
    }
  }
}
#endif

void SearchIndex::occurs(std::string_view term, std::vector<std::uint8_t>& hits) const {
  clear_marks(hits);
  if (term.empty()) return;
  each_hit(term, [&](std::size_t node, std::size_t) {
    hits[node] = 1;
    return starts_[node + 1];
  });
}

SearchIndex::FieldEnds SearchIndex::field_ends(std::size_t node) const {
  FieldEnds out;
  const std::uint16_t* at = &ends_[node * kFields];
  if (at[0] == kLongText) return long_ends_.at(static_cast<std::uint32_t>(node));
  for (std::size_t k = 0; k < kFields; ++k) out[k] = at[k];
  return out;
}

std::string_view SearchIndex::text(std::size_t node) const {
  return std::string_view(arena_).substr(starts_[node], starts_[node + 1] - 1 - starts_[node]);
}

std::string_view SearchIndex::text_before_status(std::size_t node) const {
  return std::string_view(arena_).substr(starts_[node], field_ends(node)[kFields - 2] + 1);
}

}  // namespace graph_search
