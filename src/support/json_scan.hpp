// A JSON reader over one line that builds no tree: the caller walks the value, reads the
// members it wants and skips the rest. It accepts exactly what the JSON library's strict parser
// accepts: RFC 8259 values, duplicate keys (the caller sees each; the last wins as in the parsed
// value), and numbers only when they are finite as doubles. The line is taken as UTF-8 already
// checked, so raw bytes in strings need no test beyond control characters. Nesting deeper than
// kMaxDepth stops the reader with `too_deep` set, for the caller to hand the line to the library.
//
// Everything on the per-byte road is inline here; a string that is only skipped is checked 64
// bytes at a time with AVX2 when the processor has it (json_scan.cpp).
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/text.hpp"

namespace json_scan {

inline constexpr int kMaxDepth = 256;

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p.
inline bool read_codepoint(const char* p, const char* end, unsigned& cp) {
  if (end - p < 4) return false;
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_digit(p[i]);
    if (h < 0) return false;
    cp = cp * 16 + static_cast<unsigned>(h);
  }
  return true;
}

// A "\u" escape whose "u" is at p: its digits, and a high surrogate's low half. Answers the
// byte after the whole escape, or nullptr when it is not one the JSON grammar allows.
inline const char* u_escape(const char* p, const char* end) {
  unsigned cp;
  if (!read_codepoint(p + 1, end, cp)) return nullptr;
  p += 5;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    unsigned low;
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
    if (!read_codepoint(p + 2, end, low) || low < 0xDC00 || low > 0xDFFF) return nullptr;
    return p + 6;
  }
  if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
  return p;
}

inline bool simple_escape(char e) {
  switch (e) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    default: return false;
  }
}

// A string body from p (after its opening quote): p ends after the closing quote. Eight bytes
// at a time while none stops the run, then byte by byte.
inline bool skip_body_scalar(const char*& p, const char* end) {
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
      const std::uint64_t hit =
          ((q - ones) & ~q & highs) | ((b - ones) & ~b & highs) | ((w - ones * 0x20) & ~w & highs);
      if (hit) break;
      p += 8;
    }
    if (p == end) return false;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c != '\\') {
      ++p;
      continue;
    }
    if (++p == end) return false;
    if (*p == 'u') {
      const char* after = u_escape(p, end);
      if (!after) return false;
      p = after;
    } else if (simple_escape(*p)) {
      ++p;
    } else {
      return false;
    }
  }
}

namespace detail {
#if defined(__x86_64__)
extern std::atomic<bool> vector_reads;
// Whole blocks of 64 bytes of a string body at p. Answers 1 when the string ended (p after its
// quote), -1 when it is not valid, 0 when fewer than 64 bytes are left: p is then where the
// byte-by-byte reader goes on (never inside an escape).
int skip_body_avx2(const char*& p, const char* end);
#endif
}  // namespace detail

// Whether the AVX2 roads are taken: the processor has AVX2 and no one turned them off.
inline bool vector_reads() {
#if defined(__x86_64__)
  return detail::vector_reads.load(std::memory_order_relaxed);
#else
  return false;
#endif
}
// Off: byte by byte everywhere (tests compare the two); on takes effect only with AVX2.
void use_vector_reads(bool on);

inline bool skip_body(const char*& p, const char* end) {
#if defined(__x86_64__)
  if (vector_reads()) {
    const int r = detail::skip_body_avx2(p, end);
    if (r != 0) return r > 0;
  }
#endif
  return skip_body_scalar(p, end);
}

// A member name against a fixed text, as a plain equality the compiler can inline.
template <std::size_t N>
inline bool is(std::string_view key, const char (&text)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), text, N - 1) == 0;
}

struct Scanner {
  const char* p;
  const char* end;
  bool too_deep = false;

  bool at_end() const { return p == end; }
  // Transcripts are written without white space between tokens: the usual test is one compare.
  [[gnu::always_inline]] void ws() {
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  [[gnu::always_inline]] bool eat(char c) {
    if (p != end && *p == c) {
      ++p;
      return true;
    }
    ws();
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  [[gnu::always_inline]] bool peek(char c) {
    if (p != end && *p == c) return true;
    ws();
    return p != end && *p == c;
  }

  // A string at p (after white space); its decoded text goes to `out` when given, else it is
  // only checked.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    if (!out) return skip_body(p, end);
    for (;;) {
      const char* run = p;
#if defined(__x86_64__)
      // Sixteen bytes at a time up to the quote, an escape or a control character.
      while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stop = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
            _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
        if (const int m = _mm_movemask_epi8(stop)) {
          p += __builtin_ctz(static_cast<unsigned>(m));
          break;
        }
        p += 16;
      }
#endif
      while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
      out->append(run, p);
      if (p == end) return false;
      const char c = *p;
      if (c == '"') {
        ++p;
        return true;
      }
      if (c != '\\') return false;  // a control character
      if (++p == end) return false;
      const char e = *p++;
      switch (e) {
        case '"': case '\\': case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!read_codepoint(p, end, cp)) return false;
          p += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
            p += 2;
            if (!read_codepoint(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
            p += 4;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          text::append_utf8(*out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // A number; `count` gets its value when it is a non-negative integer that fits 64 bits,
  // `as_signed` when it is an integer that fits a signed 64-bit one.
  bool number(std::optional<std::uint64_t>* count, std::optional<std::int64_t>* as_signed = nullptr) {
    if (as_signed) as_signed->reset();
    ws();
    const char* start = p;
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    if (p == end) return false;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p != end && *p >= '0' && *p <= '9') ++p;
    } else {
      return false;
    }
    const char* int_end = p;
    bool is_float = false;
    if (p != end && *p == '.') {
      is_float = true;
      if (++p == end || *p < '0' || *p > '9') return false;
      while (p != end && *p >= '0' && *p <= '9') ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      is_float = true;
      if (++p != end && (*p == '+' || *p == '-')) ++p;
      if (p == end || *p < '0' || *p > '9') return false;
      while (p != end && *p >= '0' && *p <= '9') ++p;
    }
    if (!is_float) {
      // Integers that fit stay integers; larger ones become doubles, as in the parsed value.
      std::uint64_t v = 0;
      bool fits = true;
      for (const char* d = start + negative; d != int_end; ++d) {
        const auto digit = static_cast<std::uint64_t>(*d - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          fits = false;
          break;
        }
        v = v * 10 + digit;
      }
      if (fits && negative) fits = v <= (std::uint64_t{1} << 63);
      if (fits) {
        if (count) *count = negative ? std::optional<std::uint64_t>(std::nullopt) : v;
        if (count && negative && v == 0) *count = 0;  // -0 is the integer 0
        if (as_signed && negative)
          *as_signed = v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(v);
        else if (as_signed && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          *as_signed = static_cast<std::int64_t>(v);
        return true;
      }
    }
    if (count) count->reset();
    const std::string text(start, p);
    return std::isfinite(std::strtod(text.c_str(), nullptr));
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
      return false;
    p += word.size();
    return true;
  }

  bool skip_value(int depth) {
    ws();
    if (p == end) return false;
    switch (*p) {
      case '{': return object(depth, [&](std::string_view) { return skip_value(depth + 1); });
      case '[': return array(depth, [&] { return skip_value(depth + 1); });
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  // An object whose members go to `member(key)`, which reads the value. The key is valid until
  // `member` returns.
  template <class F>
  bool object(int depth, F&& member) {
    if (depth > kMaxDepth) {
      too_deep = true;
      return false;
    }
    if (!eat('{')) return false;
    if (eat('}')) return true;
    std::string decoded;
    for (;;) {
      std::string_view key;
      if (!this->key(key, decoded) || !eat(':') || !member(key)) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }

  // A member's name: a view of the line when it has no escape, else decoded into `decoded`.
  bool key(std::string_view& out, std::string& decoded) {
    ws();
    if (p == end || *p != '"') return false;
    const char* start = p + 1;
    const char* q = start;
#if defined(__x86_64__)
    // Most names end within 16 bytes: one compare finds the quote, or what stops the fast road.
    if (end - start >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start));
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
          _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
      if (const int m = _mm_movemask_epi8(stop)) q = start + __builtin_ctz(static_cast<unsigned>(m));
      else q = start + 16;
    }
#endif
    while (q != end && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
    if (q != end && *q == '"') {
      out = std::string_view(start, static_cast<std::size_t>(q - start));
      p = q + 1;
      return true;
    }
    decoded.clear();
    if (!string(&decoded)) return false;
    out = decoded;
    return true;
  }

  template <class F>
  bool array(int depth, F&& item) {
    if (depth > kMaxDepth) {
      too_deep = true;
      return false;
    }
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      if (!item()) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  // A value that is compared with a few short texts: its decoded text when it is a string.
  bool text_or_skip(int depth, std::optional<std::string>& out) {
    out.reset();
    if (!peek('"')) return skip_value(depth);
    std::string s;
    if (!string(&s)) return false;
    out = std::move(s);
    return true;
  }
};

}  // namespace json_scan
