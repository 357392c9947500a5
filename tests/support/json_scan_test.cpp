// The line scanner against the JSON library's strict parser on the same bytes: what it accepts,
// the text it decodes and the integers it reads, with the 64-byte vector road on and off. Each
// input sits in a buffer of exactly its size, so a read past the end shows under the sanitizer.
#include "support/json_scan.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace json_scan_test {
namespace {

using json_scan::Scanner;
using nlohmann::json;

// The bytes of `s` alone on the heap.
struct Exact {
  explicit Exact(std::string_view s) : size(s.size()), bytes(std::make_unique<char[]>(s.size())) {
    if (!s.empty()) std::memcpy(bytes.get(), s.data(), s.size());
  }
  Scanner scanner() const { return Scanner{bytes.get(), bytes.get() + size}; }
  std::size_t size;
  std::unique_ptr<char[]> bytes;
};

enum class Verdict { Accepted, Refused, TooDeep };

Verdict scan_whole(std::string_view s) {
  const Exact in(s);
  Scanner sc = in.scanner();
  const bool ok = sc.skip_value(0);
  if (sc.too_deep) return Verdict::TooDeep;
  sc.ws();
  return ok && sc.at_end() ? Verdict::Accepted : Verdict::Refused;
}

bool library_accepts(std::string_view s) {
  return !json::parse(s.begin(), s.end(), nullptr, false).is_discarded();
}

// Both roads: the AVX2 one (where the processor has it) and byte by byte.
template <class F>
void each_road(F&& check) {
  for (bool vectors : {true, false}) {
    SCOPED_TRACE(vectors ? "vector reads" : "byte by byte");
    json_scan::use_vector_reads(vectors);
    check();
  }
  json_scan::use_vector_reads(true);
}

std::string pad(std::size_t n) { return std::string(n, 'a'); }

TEST(JsonScan, StringsDecodeAndRefuseAsTheLibraryDoes) {
  struct Case {
    std::string literal;                   // the JSON text, quotes included
    std::optional<std::string> decoded;    // nothing: refused
  };
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},            // a surrogate pair
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},            // the last code point
      {"\"\xE2\x82\xAC raw UTF-8\"", "\xE2\x82\xAC raw UTF-8"},
      {R"("\uD83D")", std::nullopt},                        // a high half alone
      {R"("\uD83Dx")", std::nullopt},
      {R"("\uD83D\u0041")", std::nullopt},                  // a high half, then no low one
      {R"("\uDE00")", std::nullopt},                        // a low half alone
      {R"("\u12G4")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\x")", std::nullopt},
      {R"("\')", std::nullopt},
      {"\"tab\there\"", std::nullopt},                     // a raw control character
      {"\"new\nline\"", std::nullopt},
      {"\"\x1f\"", std::nullopt},
      {"\"\x7f\"", "\x7f"},                                // DEL is not a control character here
      {R"("unterminated)", std::nullopt},
      {R"("ends in a backslash\")", std::nullopt},
      // Around the 16- and 64-byte blocks the vector roads read.
      {"\"" + pad(15) + "\\n" + pad(40) + "\"", pad(15) + "\n" + pad(40)},
      {"\"" + pad(62) + "\\\"" + pad(70) + "\"", pad(62) + "\"" + pad(70)},
      {"\"" + pad(63) + "\\\\\"", pad(63) + "\\"},
      {"\"" + pad(61) + "\\uD83D\\uDE00" + pad(64) + "\"", pad(61) + "\xF0\x9F\x98\x80" + pad(64)},
      {"\"" + pad(58) + "\\u00e9" + pad(64) + "\"", pad(58) + "\xC3\xA9" + pad(64)},
      {"\"" + pad(59) + "\\u00e9" + pad(64) + "\"", pad(59) + "\xC3\xA9" + pad(64)},
      {"\"" + pad(60) + "\\uD83D" + pad(64) + "\"", std::nullopt},
      {"\"" + pad(61) + "\\u00G9" + pad(64) + "\"", std::nullopt},
      {"\"" + pad(100) + "\t" + pad(100) + "\"", std::nullopt},
      {"\"" + pad(127) + "\\q" + pad(3) + "\"", std::nullopt},
      {"\"" + pad(200), std::nullopt},
      {"\"" + pad(64) + "\\", std::nullopt},
  };
  each_road([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.literal);
      ASSERT_EQ(library_accepts(c.literal), c.decoded.has_value());
      if (c.decoded) {
        EXPECT_EQ(json::parse(c.literal).get<std::string>(), *c.decoded);
      }
      const Exact in(c.literal);
      Scanner read = in.scanner();
      std::string out;
      EXPECT_EQ(read.string(&out), c.decoded.has_value());
      if (c.decoded) {
        EXPECT_EQ(out, *c.decoded);
        EXPECT_TRUE(read.at_end());
      }
      Scanner skip = in.scanner();
      EXPECT_EQ(skip.string(nullptr), c.decoded.has_value());
      if (c.decoded) {
        EXPECT_TRUE(skip.at_end());
      }
      // The same text as a member name, and the value after it found.
      const std::string object = "{" + c.literal + ":7}";
      const Exact obj(object);
      Scanner keyed = obj.scanner();
      std::optional<std::string> key;
      const bool ok = keyed.object(0, [&](std::string_view k) {
        key = std::string(k);
        std::optional<std::uint64_t> n;
        return keyed.number(&n) && n == 7u;
      });
      EXPECT_EQ(ok, c.decoded.has_value());
      if (c.decoded) {
        EXPECT_EQ(key, c.decoded);
      }
    }
  });
}

TEST(JsonScan, NumbersAtTheSixtyFourBitEdges) {
  struct Case {
    std::string text;
    bool accepted;
    std::optional<std::uint64_t> count;
    std::optional<std::int64_t> as_signed;
  };
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {"0", true, 0, 0},
      {"-0", true, 0, 0},
      {"42", true, 42, 42},
      {"-42", true, std::nullopt, -42},
      {"9223372036854775807", true, static_cast<std::uint64_t>(i64max), i64max},
      {"9223372036854775808", true, std::uint64_t{1} << 63, std::nullopt},
      {"18446744073709551615", true, u64max, std::nullopt},
      {"18446744073709551616", true, std::nullopt, std::nullopt},  // a double now
      {"99999999999999999999999", true, std::nullopt, std::nullopt},
      {"-9223372036854775807", true, std::nullopt, -i64max},
      {"-9223372036854775808", true, std::nullopt, i64min},
      {"-9223372036854775809", true, std::nullopt, std::nullopt},
      {"-18446744073709551616", true, std::nullopt, std::nullopt},
      {"1.0", true, std::nullopt, std::nullopt},
      {"1e2", true, std::nullopt, std::nullopt},
      {"1E+2", true, std::nullopt, std::nullopt},
      {"-1.5e-3", true, std::nullopt, std::nullopt},
      {"1.7976931348623157e308", true, std::nullopt, std::nullopt},
      {"1e309", false, std::nullopt, std::nullopt},  // not finite as a double
      {"-1e400", false, std::nullopt, std::nullopt},
      {"1e-400", true, std::nullopt, std::nullopt},  // underflows to zero, which is finite
      {"-", false, std::nullopt, std::nullopt},
      {"1.", false, std::nullopt, std::nullopt},
      {".5", false, std::nullopt, std::nullopt},
      {"1e", false, std::nullopt, std::nullopt},
      {"1e+", false, std::nullopt, std::nullopt},
      {"01", false, std::nullopt, std::nullopt},
      {"+1", false, std::nullopt, std::nullopt},
      {"0x10", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(library_accepts(c.text), c.accepted);
    EXPECT_EQ(scan_whole(c.text), c.accepted ? Verdict::Accepted : Verdict::Refused);
    if (!c.accepted) continue;
    const Exact in(c.text);
    Scanner sc = in.scanner();
    std::optional<std::uint64_t> count = 12345;
    std::optional<std::int64_t> as_signed = 12345;
    ASSERT_TRUE(sc.number(&count, &as_signed));
    EXPECT_TRUE(sc.at_end());
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(as_signed, c.as_signed);
    // Where the library keeps an integer, it is the one read.
    const json parsed = json::parse(c.text);
    if (c.count) {
      EXPECT_EQ(parsed.get<std::uint64_t>(), *c.count);
    }
    if (c.as_signed) {
      EXPECT_EQ(parsed.get<std::int64_t>(), *c.as_signed);
    }
    if (!c.count && !c.as_signed) {
      EXPECT_TRUE(parsed.is_number_float());
    }
  }
}

TEST(JsonScan, NestingStopsPastTheLimit) {
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"k\":";
    s += "1";
    s += std::string(n, '}');
    return s;
  };
  const auto mixed = [](int n) {
    std::string s, close;
    for (int i = 0; i < n; ++i) {
      s += i % 2 ? "[" : "{\"a\":";
      close.insert(close.begin(), i % 2 ? ']' : '}');
    }
    return s + "null" + close;
  };
  // The outermost value is at depth 0, so kMaxDepth + 1 levels are read.
  constexpr int kLevels = json_scan::kMaxDepth + 1;
  for (const auto& make : {std::function<std::string(int)>(arrays), std::function<std::string(int)>(objects),
                           std::function<std::string(int)>(mixed)}) {
    for (int n : {1, kLevels - 1, kLevels}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(scan_whole(make(n)), Verdict::Accepted);
    }
    for (int n : {kLevels + 1, 5000}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(scan_whole(make(n)), Verdict::TooDeep);
    }
  }
  // Too deep is told apart from malformed: a fault before the limit is just a refusal.
  EXPECT_EQ(scan_whole("[[[}" + std::string(400, '[')), Verdict::Refused);
}

TEST(JsonScan, TornAndDamagedLinesAsTheLibraryReadsThem) {
  const std::vector<std::string> documents = {
      R"({"type":"assistant","message":{"usage":{"input_tokens":12,"output_tokens":-3}},"ok":true})",
      R"( [ 1 , -2.5e3 , "x\u00e9\uD83D\uDE00" , null , false , { } , [ ] ] )",
      R"({"a":{"b":[{"c":"\\\"\/"}]},"a":0,"\u006bey":"v"})",
      "{\"long\":\"" + pad(70) + "\\n" + pad(70) + "\",\"n\":18446744073709551615}",
      R"("just a string")",
      "\t\r\n 0 \n",
  };
  each_road([&] {
    for (const auto& doc : documents) {
      // Every prefix, and the document with each one byte changed to a few that matter.
      for (std::size_t n = 0; n <= doc.size(); ++n) {
        const std::string_view torn(doc.data(), n);
        SCOPED_TRACE(std::string(torn));
        EXPECT_EQ(scan_whole(torn), library_accepts(torn) ? Verdict::Accepted : Verdict::Refused);
      }
      for (std::size_t i = 0; i < doc.size(); ++i) {
        for (char c : {'"', '\\', '}', ']', ',', ':', '0', 'x', '\x01'}) {
          std::string damaged = doc;
          damaged[i] = c;
          SCOPED_TRACE(damaged);
          EXPECT_EQ(scan_whole(damaged), library_accepts(damaged) ? Verdict::Accepted : Verdict::Refused);
        }
      }
      EXPECT_EQ(scan_whole(doc + " x"), Verdict::Refused);
      EXPECT_EQ(scan_whole(doc + doc), Verdict::Refused);
    }
  });
}

TEST(JsonScan, MembersArriveInOrderWithDuplicates) {
  const std::string line = R"({"a":1,"b":{"c":"d"},"a":2,"e\"q":[true,false,null]})";
  const Exact in(line);
  Scanner sc = in.scanner();
  std::vector<std::string> keys;
  std::vector<std::uint64_t> as;
  ASSERT_TRUE(sc.object(0, [&](std::string_view k) {
    keys.emplace_back(k);
    if (json_scan::is(k, "a")) {
      std::optional<std::uint64_t> n;
      if (!sc.number(&n) || !n) return false;
      as.push_back(*n);
      return true;
    }
    return sc.skip_value(1);
  }));
  EXPECT_TRUE(sc.at_end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a", "e\"q"}));
  EXPECT_EQ(as, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace json_scan_test
