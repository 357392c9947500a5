/*
 * Reads and writes the mission state as JSON: a strict text parser with typed decoders for file
 * contents, a second set of decoders for values that are already parsed, and a pretty writer. The
 * parser works on one position in the text; each step returns false on failure, and the first
 * failure is the one kept, so callers just pass false upward and ask error() for its line and
 * column at the end. Typed decoders skip white space, look at the next byte and either read the
 * value or let invalid_type() describe what stands there instead. The writer likewise keeps its
 * first fault and goes on, so its text counts only while the fault is empty.
 */
#include "missions/state_codec.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "support/text.hpp"

namespace parallel_mission::codec {
namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Offset of the first byte that starts no well-formed UTF-8 sequence, or npos.
std::size_t invalid_utf8_at(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII in words of eight, the common case of state files.
    while (i + 8 <= n) {
      // memcpy reads the eight bytes at any alignment. A set top bit in any of them means a byte
      // outside ASCII, and the code below then goes forward one character at a time before it
      // tries whole words again.
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 could only start overlong forms and F5 and above would pass U+10FFFF, so they get
    // no length. The remaining rules, such as surrogates written as three bytes, are left to the
    // check of the whole sequence.
    const std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > n || !text::is_valid_utf8(s.substr(i, len))) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Decimal text to double in the C locale, whatever the process's locale is.
double c_strtod(const std::string& s, bool& overflow) {
  // Made once on first use and kept for the life of the process. Plain strtod would follow the
  // process's locale, and under one with a decimal comma it would stop at the "." of "1.5" and
  // give 1.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  errno = 0;
  const double d = ::strtod_l(s.c_str(), nullptr, c_locale);
  // Only a result too large counts: 1e400 becomes infinity and is reported, while 1e-400 quietly
  // rounds to zero.
  overflow = std::isinf(d);
  return d;
}

std::string float_found(double d) {
  const nlohmann::json v(d);
  return json_words::describe_found(v);
}

}  // namespace

std::string Number::found() const {
  switch (kind) {
    case Unsigned: return fmt::format("integer `{}`", u);
    case Negative: return fmt::format("integer `{}`", i);
    case Float: return float_found(f);
  }
  return {};
}

bool TextReader::at_end_after_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ >= text_.size();
}

bool TextReader::syntax(std::string_view message) {
  // The offending byte is counted in, so its column comes out 1-based. At the end of the text
  // there is no such byte and the whole text is the prefix.
  return fail_at(std::string(message), pos_ >= text_.size() ? text_.size() : pos_ + 1);
}

bool TextReader::fail_at(std::string message, std::size_t prefix) {
  // The first failure wins. Returning false in every case lets callers write "return fail_at(...)"
  // and lets an outer decoder report again without hiding the innermost cause.
  if (message_.empty()) {
    message_ = std::move(message);
    prefix_ = std::min(prefix, text_.size());
  }
  return false;
}

bool TextReader::enter() {
  // The budget is lowered before the test, so a budget of 3 lets two containers be open at once
  // and refuses the third. The bracket is stepped over here, so callers must not skip it
  // themselves.
  if (--budget_ == 0) return syntax("recursion limit exceeded");
  ++pos_;
  return true;
}

DecodeError TextReader::error() const {
  DecodeError e;
  e.message = message_;
  const std::string_view prefix = text_.substr(0, prefix_);
  std::size_t line = 1, last_lf = std::string_view::npos;
  for (std::size_t at = prefix.find('\n'); at != std::string_view::npos; at = prefix.find('\n', at + 1)) {
    ++line;
    last_lf = at;
  }
  e.line = line;
  e.column = last_lf == std::string_view::npos ? prefix.size() : prefix.size() - last_lf - 1;
  return e;
}

// Expects the position on the opening quote, which it skips without looking, and leaves it just
// behind the closing one. The text is appended to out, so a caller that reuses a buffer clears it
// first. On failure out may hold part of the string.
bool TextReader::read_string(std::string& out) {
  ++pos_;  // the opening quote
  const std::size_t n = text_.size();
  for (;;) {
    // The plain run up to the next quote, backslash or control byte, in one append.
    std::size_t run = pos_;
    while (run < n) {
      const unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    // Text handed in may hold any bytes; a string holds UTF-8 alone, so what is decoded can
    // always be written back.
    if (const std::size_t bad = invalid_utf8_at(text_.substr(pos_, run - pos_)); bad != std::string_view::npos) {
      // Moves onto the bad byte itself, so that the error names its column and not the start of
      // the run.
      pos_ += bad;
      return syntax("invalid unicode code point");
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) return syntax("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    // The run stops at a quote, a backslash or a byte below 0x20, so what is left here is a raw
    // control byte; JSON allows those in a string only as escapes.
    if (c != '\\') return syntax("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (pos_ >= n) return syntax("EOF while parsing a string");
    const char e = text_[pos_];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Starts on the "u", or on the digit before, and steps ahead of each read, so it ends on
        // the fourth digit and not behind it. The shared step at the bottom of the loop then
        // passes that last digit, as it passes the letter of a short escape.
        auto hex4 = [&](std::uint32_t& v) {
          v = 0;
          for (int k = 0; k < 4; ++k) {
            ++pos_;
            if (pos_ >= n) return syntax("EOF while parsing a string");
            const int h = hex_value(text_[pos_]);
            if (h < 0) return syntax("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone leading surrogate in hex escape");
        // A high surrogate is half a character and must be followed at once by an escaped low one.
        // Writing it out alone would put ill-formed UTF-8 into the string.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          ++pos_;
          if (pos_ >= n) return syntax("EOF while parsing a string");
          if (text_[pos_] != '\\') return syntax("unexpected end of hex escape");
          ++pos_;
          if (pos_ >= n) return syntax("EOF while parsing a string");
          if (text_[pos_] != 'u') return syntax("unexpected end of hex escape");
          std::uint32_t low = 0;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return syntax("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default: return syntax("invalid escape");
    }
    ++pos_;
  }
}

// Takes the rest of a literal whose first letter the caller has already passed, such as "ull" for
// null. It does not look at what follows: in "nullx" the x is left for the enclosing form to
// refuse.
bool TextReader::read_ident(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return syntax("EOF while parsing a value");
    if (text_[pos_] != word[k]) return syntax("expected ident");
    ++pos_;
  }
  return true;
}

// Expects the position on a "-" or a digit and checks the JSON grammar by hand before anything is
// converted, since strtod would also take forms such as "0x1F" or "inf". The position ends behind
// the last byte of the number.
bool TextReader::read_number(Number& out) {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ >= n) return syntax("EOF while parsing a value");
  }
  if (!is_digit(text_[pos_])) return syntax("invalid number");
  const std::size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone, so 01 is refused and 0, 0.5 and 0e1 go on.
    if (pos_ < n && is_digit(text_[pos_])) return syntax("invalid number");
  } else {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return syntax("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return syntax("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return syntax("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return syntax("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (!is_float) {
    // An integer when it fits: up to 2^64 - 1, down to -2^63; -0 is a float.
    const std::string_view digits = text_.substr(int_start, int_end - int_start);
    std::uint64_t v = 0;
    // The largest value, 18446744073709551615, has 20 digits. Leading zeros were refused above, so
    // a longer run cannot fit.
    bool fits = digits.size() <= 20;
    for (char d : digits) {
      if (!fits) break;
      const std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
      // Tests before multiplying, as the product itself could wrap. With v = 1844674407370955161 a
      // digit 5 still fits, since (max - 5) / 10 is that same number; for a digit 6 the quotient
      // is one less and the value no longer fits.
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
      else v = v * 10 + digit;
    }
    if (fits && !negative) {
      out.kind = Number::Unsigned;
      out.u = v;
      return true;
    }
    // Zero is left out so that -0 goes on to the float path and keeps its sign, which an integer
    // cannot hold.
    if (fits && negative && v != 0 && v <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Negative;
      // The magnitude 2^63 has no positive int64 form, so it cannot be converted and then negated
      // like the others.
      out.i = v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(v);
      return true;
    }
  }
  bool overflow = false;
  out.kind = Number::Float;
  // Integers too wide for 64 bits arrive here too and lose precision as doubles. The copy gives
  // strtod the terminating zero that a view into the text lacks.
  out.f = c_strtod(std::string(text_.substr(start, pos_ - start)), overflow);
  if (overflow) return fail_at("number out of range", pos_);
  return true;
}

// Builds the "invalid type" message by finding out what stands at the position. Scalars are read
// to their end first, so the error points behind them, and a malformed one reports its own syntax
// error instead. For arrays and objects the position stays before the bracket and the content is
// not looked at. The result is false on every path.
bool TextReader::invalid_type(std::string_view expected) {
  if (at_end_after_ws()) return syntax("EOF while parsing a value");
  const char c = peek();
  auto fail = [&](const std::string& found, std::size_t prefix) {
    return fail_at(fmt::format("invalid type: {}, expected {}", found, expected), prefix);
  };
  switch (c) {
    case '[': return fail("sequence", pos_);
    case '{': return fail("map", pos_);
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      return fail(json_words::describe_found(nlohmann::json(std::move(s))), pos_);
    }
    case 'n':
      ++pos_;
      if (!read_ident("ull")) return false;
      return fail("null", pos_);
    case 't':
      ++pos_;
      if (!read_ident("rue")) return false;
      return fail("boolean `true`", pos_);
    case 'f':
      ++pos_;
      if (!read_ident("alse")) return false;
      return fail("boolean `false`", pos_);
    default:
      if (c == '-' || is_digit(c)) {
        Number num;
        if (!read_number(num)) return false;
        return fail(num.found(), pos_);
      }
      return syntax("expected value");
  }
}

// Reads an object key and its colon and stops right behind the colon. The callers in this file
// check for the quote first, because read_string() skips that byte unseen.
bool TextReader::read_key_colon(std::string& key) {
  key.clear();
  if (!read_string(key)) return false;
  if (at_end_after_ws()) return syntax("EOF while parsing an object");
  if (peek() != ':') return syntax("expected `:`");
  ++pos_;
  return true;
}

bool TextReader::skip_value() {
  // Open containers as a bit stack: true for an array, false for an object. Nothing recurses,
  // so nesting is bounded by memory alone.
  std::vector<bool> open;
  // Skipped strings and keys are still decoded into this buffer, so a bad escape or bad UTF-8
  // fails even in a value that nobody wants.
  std::string scratch;
  for (;;) {
    // A value is due.
    if (at_end_after_ws()) return syntax("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      scratch.clear();
      if (!read_string(scratch)) return false;
    } else if (c == '-' || is_digit(c)) {
      // Syntax only: a skipped number is not converted.
      const std::size_t n = text_.size();
      // Follows the same grammar as read_number() but has no range check, so a skipped 1e999
      // passes where a read one fails.
      if (c == '-') {
        ++pos_;
        if (pos_ >= n) return syntax("EOF while parsing a value");
      }
      if (!is_digit(text_[pos_])) return syntax("invalid number");
      if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < n && is_digit(text_[pos_])) return syntax("invalid number");
      } else {
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
      }
      if (pos_ < n && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return syntax("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return syntax("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
      }
      if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= n) return syntax("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return syntax("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
      }
    } else if (c == 'n' || c == 't' || c == 'f') {
      ++pos_;
      if (!read_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
    } else if (c == '[') {
      ++pos_;
      if (at_end_after_ws()) return syntax("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
      } else {
        // Only containers with content are pushed; the outer loop then reads the first element. An
        // empty one was closed on the spot and counts as a finished value like a scalar.
        open.push_back(true);
        continue;
      }
    } else if (c == '{') {
      ++pos_;
      if (at_end_after_ws()) return syntax("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
      } else {
        if (peek() != '"') return syntax("key must be a string");
        // The first key is taken before the push, so that the outer loop finds the position at a
        // value for objects and arrays alike.
        if (!read_key_colon(scratch)) return false;
        open.push_back(false);
        continue;
      }
    } else {
      return syntax("expected value");
    }
    // A value has ended: close what it ends, or move to the next element or entry.
    for (;;) {
      // Nothing is open any more, so the value that just ended is the one to skip, and the
      // position is right behind it.
      if (open.empty()) return true;
      const bool array = open.back();
      if (at_end_after_ws())
        return syntax(array ? "EOF while parsing a list" : "EOF while parsing an object");
      const char d = peek();
      if (d == (array ? ']' : '}')) {
        ++pos_;
        // Closing a container ends a value of its parent, hence another round: in [[1]] the first
        // "]" closes the inner array, the second the outer one, and the next round returns.
        open.pop_back();
        continue;
      }
      if (d != ',') return syntax(array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      if (at_end_after_ws()) return syntax("EOF while parsing a value");
      if (array) {
        if (peek() == ']') return syntax("trailing comma");
      } else {
        if (peek() == '}') return syntax("trailing comma");
        if (peek() != '"') return syntax("key must be a string");
        if (!read_key_colon(scratch)) return false;
      }
      // After a comma, and for objects the next key, a value is due again, which is the outer
      // loop's work.
      break;
    }
  }
}

// Reads one value of any kind into a JSON tree, calling itself for elements and entries. enter()
// charges each open container to the depth budget and leave() gives it back on success, so
// siblings do not add up and hostile nesting ends in an error instead of a stack overflow. After a
// failure the budget is not restored and out may be half filled.
bool TextReader::read_any(nlohmann::json& out) {
  if (at_end_after_ws()) return syntax("EOF while parsing a value");
  const char c = peek();
  if (c == '"') {
    std::string s;
    if (!read_string(s)) return false;
    out = std::move(s);
    return true;
  }
  if (c == '-' || is_digit(c)) {
    Number num;
    if (!read_number(num)) return false;
    // The three kinds stay apart in the tree, so a large unsigned integer does not pass through a
    // double and lose digits.
    if (num.kind == Number::Unsigned) out = num.u;
    else if (num.kind == Number::Negative) out = num.i;
    else out = num.f;
    return true;
  }
  if (c == 'n' || c == 't' || c == 'f') {
    ++pos_;
    if (!read_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
    if (c == 'n') out = nullptr;
    else out = c == 't';
    return true;
  }
  if (c == '[') {
    if (!enter()) return false;
    out = nlohmann::json::array();
    if (at_end_after_ws()) return syntax("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      leave();
      return true;
    }
    for (;;) {
      nlohmann::json element;
      if (!read_any(element)) return false;
      out.push_back(std::move(element));
      if (at_end_after_ws()) return syntax("EOF while parsing a list");
      const char d = peek();
      if (d == ']') {
        ++pos_;
        leave();
        return true;
      }
      if (d != ',') return syntax("expected `,` or `]`");
      ++pos_;
      if (at_end_after_ws()) return syntax("EOF while parsing a value");
      // The comma has promised another element. Without this test, "[1,]" would fail in the
      // recursive call as "expected value".
      if (peek() == ']') return syntax("trailing comma");
    }
  }
  if (c == '{') {
    if (!enter()) return false;
    out = nlohmann::json::object();
    if (at_end_after_ws()) return syntax("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      leave();
      return true;
    }
    if (peek() != '"') return syntax("key must be a string");
    std::string key;
    for (;;) {
      if (!read_key_colon(key)) return false;
      nlohmann::json value;
      if (!read_any(value)) return false;
      // A key given twice keeps its later value.
      out[key] = std::move(value);
      if (at_end_after_ws()) return syntax("EOF while parsing an object");
      const char d = peek();
      if (d == '}') {
        ++pos_;
        leave();
        return true;
      }
      if (d != ',') return syntax("expected `,` or `}`");
      ++pos_;
      if (at_end_after_ws()) return syntax("EOF while parsing a value");
      if (peek() == '}') return syntax("trailing comma");
      if (peek() != '"') return syntax("key must be a string");
    }
  }
  return syntax("expected value");
}

// ---- Scalars from text -------------------------------------------------------------------------

bool decode(TextReader& r, std::string& out) {
  if (r.at_end_after_ws()) return r.syntax("EOF while parsing a value");
  // The call for the end of the text above also skipped the white space, so this looks at the
  // first byte of the value.
  if (r.peek() != '"') return r.invalid_type("a string");
  return r.read_string(out);
}

bool decode(TextReader& r, bool& out) {
  if (r.at_end_after_ws()) return r.syntax("EOF while parsing a value");
  const char c = r.peek();
  if (c == 't' || c == 'f') {
    r.bump();
    if (!r.read_ident(c == 't' ? "rue" : "alse")) return false;
    out = c == 't';
    return true;
  }
  return r.invalid_type("a boolean");
}

namespace {

// An integer of [lo, hi] named `expected`: wider integers are invalid values, everything else
// an invalid type.
bool decode_integer(TextReader& r, std::int64_t lo, std::uint64_t hi, std::string_view expected,
                    Number& num) {
  if (r.at_end_after_ws()) return r.syntax("EOF while parsing a value");
  const char c = r.peek();
  // Anything that does not start like a number is described by type; from here on a number is
  // certain to be tried.
  if (c != '-' && !is_digit(c)) return r.invalid_type(expected);
  if (!r.read_number(num)) return false;
  // Called after the number was read, so the error points behind its last digit and found() can
  // quote the value.
  auto fail = [&](std::string_view what) {
    return r.fail_at(fmt::format("{}: {}, expected {}", what, num.found(), expected), r.pos());
  };
  // Each kind is held against one bound only: an unsigned number cannot be below a lo of zero or
  // less, and a negative one cannot be above hi. 1.0 and -0 are floats and count as a wrong type,
  // not as a wrong value.
  switch (num.kind) {
    case Number::Unsigned:
      if (num.u > hi) return fail("invalid value");
      return true;
    case Number::Negative:
      if (num.i < lo) return fail("invalid value");
      return true;
    case Number::Float: return fail("invalid type");
  }
  return true;
}

}  // namespace

bool decode(TextReader& r, std::uint32_t& out) {
  Number num;
  // With a lower bound of 0 each negative number is refused, so num.u is the member that was set.
  if (!decode_integer(r, 0, std::numeric_limits<std::uint32_t>::max(), "u32", num)) return false;
  out = static_cast<std::uint32_t>(num.u);
  return true;
}

bool decode(TextReader& r, std::int32_t& out) {
  Number num;
  if (!decode_integer(r, std::numeric_limits<std::int32_t>::min(),
                      static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), "i32", num))
    return false;
  // Only the member that belongs to the kind was set by read_number(), so the kind decides which
  // one to read.
  out = num.kind == Number::Unsigned ? static_cast<std::int32_t>(num.u) : static_cast<std::int32_t>(num.i);
  return true;
}

bool decode(TextReader& r, std::int64_t& out) {
  Number num;
  if (!decode_integer(r, std::numeric_limits<std::int64_t>::min(),
                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "i64", num))
    return false;
  out = num.kind == Number::Unsigned ? static_cast<std::int64_t>(num.u) : num.i;
  return true;
}

bool decode(TextReader& r, U128& out) {
  // A run of decimal digits and nothing else: no sign, no leading zero, no fraction (a "." or
  // an exponent after the digits is left to the enclosing form, which refuses it).
  if (r.at_end_after_ws()) return r.syntax("EOF while parsing a value");
  const char c = r.peek();
  // Signs are refused before any digit is read, so even -0 fails here.
  if (c == '-') return r.syntax("number out of range");
  if (!is_digit(c)) return r.syntax("invalid number");
  r.bump();
  if (c == '0') {
    if (const int d = r.raw(); d >= '0' && d <= '9') return r.syntax("invalid number");
    out.value = 0;
    return true;
  }
  // All 128 bits set, that is 2^128 - 1.
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  unsigned __int128 v = static_cast<unsigned __int128>(c - '0');
  bool overflow = false;
  for (int d = r.raw(); d >= '0' && d <= '9'; d = r.raw()) {
    r.bump();
    const unsigned digit = static_cast<unsigned>(d - '0');
    // The same test before multiplying as in read_number(). Once it fails, the loop keeps taking
    // digits without adding them, so that the error points behind the whole number.
    if (overflow || v > (max - digit) / 10) overflow = true;
    else v = v * 10 + digit;
  }
  if (overflow) return r.fail_at("number out of range", r.pos());
  out.value = v;
  return true;
}

bool decode(TextReader& r, nlohmann::json& out) { return r.read_any(out); }

// ---- Scalars from arguments ----------------------------------------------------------------------

ArgResult from_arg(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(json_words::type_error(v, "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

ArgResult from_arg(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(json_words::type_error(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

namespace {

ArgResult arg_integer(const nlohmann::json& v, std::int64_t lo, std::uint64_t hi,
                      std::string_view expected, std::int64_t& signed_out, std::uint64_t& unsigned_out,
                      bool& is_unsigned) {
  // This test must come first, because is_number_integer() is also true for unsigned values, and
  // reading one above 2^63 - 1 as int64 would change it.
  if (v.is_number_unsigned()) {
    unsigned_out = v.get<std::uint64_t>();
    is_unsigned = true;
    if (unsigned_out > hi)
      return std::unexpected(fmt::format("invalid value: {}, expected {}", json_words::describe_found(v), expected));
    return {};
  }
  if (v.is_number_integer()) {
    signed_out = v.get<std::int64_t>();
    is_unsigned = false;
    // The signed form can also hold numbers of zero and above, for instance when a value was built
    // from an int, so both bounds are checked. The cast is reached only for those and cannot wrap.
    if (signed_out < lo || (signed_out >= 0 && static_cast<std::uint64_t>(signed_out) > hi))
      return std::unexpected(fmt::format("invalid value: {}, expected {}", json_words::describe_found(v), expected));
    return {};
  }
  return std::unexpected(json_words::type_error(v, expected));
}

}  // namespace

ArgResult from_arg(const nlohmann::json& v, std::uint32_t& out) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool is_u = false;
  if (auto r = arg_integer(v, 0, std::numeric_limits<std::uint32_t>::max(), "u32", s, u, is_u); !r) return r;
  // is_u tells which of the two outputs was filled. The range was checked against this type, so
  // the narrowing keeps the value.
  out = static_cast<std::uint32_t>(is_u ? u : static_cast<std::uint64_t>(s));
  return {};
}

ArgResult from_arg(const nlohmann::json& v, std::int32_t& out) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool is_u = false;
  if (auto r = arg_integer(v, std::numeric_limits<std::int32_t>::min(),
                           static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), "i32", s, u, is_u);
      !r)
    return r;
  out = static_cast<std::int32_t>(is_u ? static_cast<std::int64_t>(u) : s);
  return {};
}

ArgResult from_arg(const nlohmann::json& v, std::int64_t& out) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool is_u = false;
  if (auto r = arg_integer(v, std::numeric_limits<std::int64_t>::min(),
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "i64", s, u, is_u);
      !r)
    return r;
  out = is_u ? static_cast<std::int64_t>(u) : s;
  return {};
}

ArgResult from_arg(const nlohmann::json& v, U128& out) {
  // A parsed JSON integer has at most 64 bits, so this path reaches 2^64 - 1. Larger numbers were
  // already turned into floats by the JSON library and are refused as a wrong type, while the text
  // decoder above takes the full 128 bits.
  if (v.is_number_unsigned()) {
    out.value = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out.value = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return {};
  }
  return std::unexpected(json_words::type_error(v, "u128"));
}

ArgResult from_arg(const nlohmann::json& v, nlohmann::json& out) {
  out = v;
  return {};
}

// ---- Writing --------------------------------------------------------------------------------------

void PrettyWriter::string(std::string_view s) {
  // Records the fault and writes on, so the write functions need no result to pass along. Whoever
  // uses out has to look at fault first.
  if (fault.empty() && !text::is_valid_utf8(s)) fault = "a text is not valid UTF-8";
  text::append_json_string(out, s);
}

void write(PrettyWriter& w, const std::string& v) { w.string(v); }
void write(PrettyWriter& w, bool v) { w.out += v ? "true" : "false"; }
void write(PrettyWriter& w, std::uint32_t v) { fmt::format_to(std::back_inserter(w.out), "{}", v); }
void write(PrettyWriter& w, std::int32_t v) { fmt::format_to(std::back_inserter(w.out), "{}", v); }
void write(PrettyWriter& w, std::int64_t v) { fmt::format_to(std::back_inserter(w.out), "{}", v); }
void write(PrettyWriter& w, const U128& v) { w.out += to_string(v); }

void write(PrettyWriter& w, const nlohmann::json& v) {
  // Payloads read from a file are within the depth budget and arguments are checked against it
  // before they are copied, so this recursion is bounded.
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        w.out += "{}";
        return;
      }
      w.out.push_back('{');
      // The depth is raised before the newlines of the entries and lowered before that of the
      // closing brace.
      ++w.depth;
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) w.out.push_back(',');
        first = false;
        w.newline();
        w.string(it.key());
        w.out += ": ";
        write(w, it.value());
      }
      --w.depth;
      w.newline();
      w.out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        w.out += "[]";
        return;
      }
      w.out.push_back('[');
      ++w.depth;
      bool first = true;
      for (const auto& e : v) {
        if (!first) w.out.push_back(',');
        first = false;
        w.newline();
        write(w, e);
      }
      --w.depth;
      w.newline();
      w.out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string: w.string(v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::binary:
      // JSON has no form for binary data. The null keeps the text well formed, and the fault marks
      // it as not to be used.
      if (w.fault.empty()) w.fault = "a payload holds binary data";
      w.out += "null";
      return;
    // Null, booleans and numbers are left for dump(). Strings must not come here, since dump()
    // throws on invalid UTF-8 where w.string() sets a fault.
    default: w.out += v.dump(); return;
  }
}

nlohmann::json wire(const std::string& v) { return v; }
nlohmann::json wire(bool v) { return v; }
nlohmann::json wire(std::uint32_t v) { return v; }
nlohmann::json wire(std::int32_t v) { return v; }
nlohmann::json wire(std::int64_t v) { return v; }
nlohmann::json wire(const U128& v) {
  // JSON numbers on the wire are read as doubles by the page anyway; beyond 64 bits a double
  // is what the page could hold.
  if (v.value <= std::numeric_limits<std::uint64_t>::max()) return static_cast<std::uint64_t>(v.value);
  return static_cast<double>(v.value);
}
nlohmann::json wire(const nlohmann::json& v) { return v; }

// Counts how deep arrays and objects are nested: a scalar gives 0, [] gives 1 and {"a":[1]} gives
// 2. It walks the tree with its own stack, so a value too deep for the recursive functions can
// still be measured before they are run on it.
std::size_t nesting_depth(const nlohmann::json& v) {
  struct Frame {
    const nlohmann::json* value;
    nlohmann::json::const_iterator next;
  };
  if (!v.is_structured()) return 0;
  std::vector<Frame> stack;
  stack.push_back({&v, v.cbegin()});
  std::size_t deepest = 1;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.value->cend()) {
      stack.pop_back();
      continue;
    }
    const nlohmann::json& child = *top.next;
    // Steps on before the push below, as push_back may move the frames and leave top dangling.
    // child points into the JSON value and not into the stack, so it stays valid.
    ++top.next;
    if (child.is_structured()) {
      stack.push_back({&child, child.cbegin()});
      // The stack holds one frame for each container on the path from the root, so its size is the
      // current depth.
      deepest = std::max(deepest, stack.size());
    }
  }
  return deepest;
}

}  // namespace parallel_mission::codec
