#include "support/json_scan.hpp"

namespace json_scan {

#if defined(__x86_64__)
// Set while static objects are made: the detection is run first, whatever the order of
// initialisation.
namespace {

const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

namespace detail {
std::atomic<bool> vector_reads{kHaveAvx2};
}  // namespace detail

namespace {

__attribute__((target("avx2"))) inline std::uint64_t eq_mask(__m256i lo, __m256i hi, char c) {
  const __m256i v = _mm256_set1_epi8(c);
  const auto a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, v)));
  const auto b = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, v)));
  return a | (static_cast<std::uint64_t>(b) << 32);
}

// Bytes from `a` to `b`: those whose distance above `a` is at most b − a (unsigned).
__attribute__((target("avx2"))) inline std::uint64_t range_mask(__m256i lo, __m256i hi, char a, char b) {
  const __m256i base = _mm256_set1_epi8(a), span = _mm256_set1_epi8(static_cast<char>(b - a));
  const __m256i x = _mm256_sub_epi8(lo, base), y = _mm256_sub_epi8(hi, base);
  const auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(x, span), x)));
  const auto n = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(y, span), y)));
  return m | (static_cast<std::uint64_t>(n) << 32);
}

// Bytes below 0x20: those equal to their minimum with 0x1F.
__attribute__((target("avx2"))) inline std::uint64_t control_mask(__m256i lo, __m256i hi) {
  const __m256i top = _mm256_set1_epi8(0x1F);
  const auto a = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(lo, top), lo)));
  const auto b = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(hi, top), hi)));
  return a | (static_cast<std::uint64_t>(b) << 32);
}

// The bytes escaped by a backslash in a block: those after an odd run of backslashes. `carry`
// in: the block's first byte is escaped; out: the next block's is. (The branch-free form of
// simdjson's string scanner.)
inline std::uint64_t escaped_bytes(std::uint64_t backslash, std::uint64_t& carry) {
  backslash &= ~carry;
  const std::uint64_t follows = backslash << 1 | carry;
  constexpr std::uint64_t even = 0x5555555555555555ULL;
  const std::uint64_t odd_starts = backslash & ~even & ~follows;
  std::uint64_t even_starts;
  carry = __builtin_add_overflow(odd_starts, backslash, &even_starts) ? 1 : 0;
  return (even ^ (even_starts << 1)) & follows;
}

}  // namespace

namespace detail {

__attribute__((target("avx2"))) int skip_body_avx2(const char*& p, const char* end) {
  std::uint64_t carry = 0;        // the block's first byte is escaped
  const char* done_to = nullptr;  // the "\u" escapes read so far end here
  while (end - p >= 64) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const std::uint64_t slash = eq_mask(lo, hi, '\\');
    const std::uint64_t quote = eq_mask(lo, hi, '"'), control = control_mask(lo, hi);
    if ((slash | quote | control | carry) == 0) {
      p += 64;
      continue;
    }
    const std::uint64_t escaped = escaped_bytes(slash, carry);
    const std::uint64_t closing = quote & ~escaped;
    const std::uint64_t before = closing ? (closing & (0 - closing)) - 1 : ~std::uint64_t{0};
    if (control & before) return -1;
    if (const std::uint64_t esc = escaped & before) {
      const std::uint64_t u = eq_mask(lo, hi, 'u');
      const std::uint64_t simple = eq_mask(lo, hi, '"') | slash | eq_mask(lo, hi, '/') | eq_mask(lo, hi, 'b') |
                                   eq_mask(lo, hi, 'f') | eq_mask(lo, hi, 'n') | eq_mask(lo, hi, 'r') |
                                   eq_mask(lo, hi, 't');
      // A pair's low half was read with its high half.
      std::uint64_t read = 0;
      if (done_to && done_to > p) read = done_to - p >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (done_to - p)) - 1;
      if (esc & ~(simple | u) & ~read) return -1;
      std::uint64_t unicode = esc & u & ~read;
      if (unicode) {
        // Four hex digits after each "u" checked as masks; a surrogate half ("d" first) or
        // digits past the block go through the byte-by-byte check, pairs being read whole.
        const std::uint64_t hex = range_mask(lo, hi, '0', '9') | range_mask(lo, hi, 'a', 'f') | range_mask(lo, hi, 'A', 'F');
        const std::uint64_t d = eq_mask(lo, hi, 'd') | eq_mask(lo, hi, 'D');
        constexpr std::uint64_t within = (std::uint64_t{1} << 60) - 1;  // digits in this block
        const std::uint64_t plain = unicode & within & ~(d >> 1);
        if (((plain << 1) | (plain << 2) | (plain << 3) | (plain << 4)) & ~hex) return -1;
        unicode &= ~plain;
      }
      for (std::uint64_t e = unicode; e;) {
        const int j = __builtin_ctzll(e);
        e &= e - 1;
        const char* at = p + j;
        if (done_to && at < done_to) continue;
        done_to = u_escape(at, end);
        if (!done_to) return -1;
      }
    }
    if (closing) {
      p += __builtin_ctzll(closing) + 1;
      return 1;
    }
    p += 64;
  }
  if (carry) --p;  // the tail reader starts at the escaping backslash
  if (done_to && done_to > p) p = done_to;
  return 0;
}

}  // namespace detail
#endif

void use_vector_reads(bool on) {
#if defined(__x86_64__)
  detail::vector_reads.store(on && kHaveAvx2);
#else
  (void)on;
#endif
}

}  // namespace json_scan
