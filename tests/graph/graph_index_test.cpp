#include "graph/graph_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "support/hashing.hpp"
#include "support/temp_home.hpp"

namespace graph_index_test {
namespace {

using graph_index::GraphIndexError;
using nlohmann::json;

json node() {
  return json{{"schema_version", 1},
              {"node_id", "acme/work_item/1"},
              {"startup_id", "acme"},
              {"node_type", "work_item"},
              {"provenance", "confirmed"},
              {"evidence", {{"source", "user"}, {"occurred_at", "2024-05-01T10:00:00Z"}}},
              {"created_at", "2024-05-01T10:00:00Z"},
              {"title", "Ship it"}};
}

json edge() {
  return json{{"schema_version", 1},
              {"edge_id", "acme/a/1__relates__acme/b/2"},
              {"from", "acme/a/1"},
              {"to", "acme/b/2"},
              {"kind", "relates"},
              {"provenance", "inferred"}};
}

// Applies `patch` (null values erase the key) to `base`.
json with(json base, const json& patch) {
  for (const auto& [k, v] : patch.items()) {
    if (v.is_null() && k.front() == '-') base.erase(k.substr(1));
    else base[k] = v;
  }
  return base;
}

std::string node_error(const json& record) {
  auto r = graph_index::normalize_node(record);
  return r ? "ok" : r.error().message();
}

std::string edge_error(const json& record, std::optional<std::string_view> startup = {}) {
  auto r = graph_index::normalize_edge(record, startup);
  return r ? "ok" : r.error().message();
}

TEST(Hashing, KnownVectors) {
  EXPECT_EQ(hashing::fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(hashing::fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(hashing::fnv1a64_hex("foobar"), "85944171f73967e8");
  // The reference SipHash-2-4 vector (key 00..0f, message 00..0e) checks the shared rounds.
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) {
    k0 |= static_cast<std::uint64_t>(i) << (8 * i);
    k1 |= static_cast<std::uint64_t>(i + 8) << (8 * i);
  }
  hashing::SipHasher24 h(k0, k1);
  for (int i = 0; i < 15; ++i) h.write_u8(static_cast<std::uint8_t>(i));
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);
  // Incremental writes equal one write.
  hashing::SipHasher13 a, b;
  a.write("hello ");
  a.write("world, and more than eight bytes");
  b.write("hello world, and more than eight bytes");
  EXPECT_EQ(a.finish(), b.finish());
}

TEST(NormalizeNode, AcceptsAValidRecordAndKeepsItWhole) {
  auto r = graph_index::normalize_node(with(node(), {{"status", "open"}, {"title", "  Ship  "}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->node_id, "acme/work_item/1");
  EXPECT_EQ(r->title, "  Ship  ");
  EXPECT_EQ(r->source, "user");
  EXPECT_EQ(r->occurred_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(r->evidence_json, R"({"occurred_at":"2024-05-01T10:00:00Z","source":"user"})");
  EXPECT_NE(r->raw_json.find(R"("status":"open")"), std::string::npos);
  EXPECT_EQ(r->raw_json.find(' '), r->raw_json.find("  Ship"));  // only the title's blanks
}

TEST(NormalizeNode, RejectsWithTheFirstFailingCheck) {
  const std::string d40(40, 'd'), d41(41, 'd');
  struct Case {
    json patch;
    std::string error;
  } cases[] = {
      {{{"-schema_version", nullptr}}, "schema_version missing"},
      {{{"schema_version", "1"}}, "schema_version has the wrong type"},
      {{{"schema_version", -1}}, "schema_version has the wrong type"},
      {{{"schema_version", 1.0}}, "schema_version has the wrong type"},
      {{{"schema_version", 2}}, "unsupported schema_version: 2"},
      {{{"schema_version", 0}}, "unsupported schema_version: 0"},
      {{{"-node_id", nullptr}, {"-title", nullptr}}, "node_id missing"},
      {{{"node_id", 5}}, "node_id has the wrong type"},
      {{{"node_id", ""}}, "ok"},
      {{{"-startup_id", nullptr}}, "startup_id missing"},
      {{{"node_type", "Change"}}, "bad node_type: Change"},
      {{{"node_type", 3}}, "node_type has the wrong type"},
      {{{"-provenance", nullptr}}, "provenance missing"},
      {{{"provenance", ""}}, "bad provenance: "},
      {{{"provenance", true}}, "provenance has the wrong type"},
      {{{"evidence", nullptr}}, "confirmed record lacks evidence"},
      {{{"-evidence", nullptr}}, "confirmed record lacks evidence"},
      {{{"evidence", json::object()}}, "ok"},
      {{{"evidence", "x"}}, "evidence has the wrong type"},
      {{{"provenance", "inferred"}, {"-evidence", nullptr}}, "ok"},
      {{{"domain", d41}}, "domain has the wrong type"},
      {{{"domain", d40}}, "ok"},
      {{{"domain", nullptr}}, "ok"},
      {{{"domain", 7}}, "domain has the wrong type"},
      {{{"-created_at", nullptr}}, "created_at missing"},
      {{{"created_at", 1}}, "created_at has the wrong type"},
      {{{"-title", nullptr}}, "title missing"},
      {{{"title", "   "}}, "title has the wrong type"},
      {{{"title", "\u3000\u00a0"}}, "title has the wrong type"},
      {{{"title", 3}}, "title has the wrong type"},
      {{{"body", 3}}, "body has the wrong type"},
      {{{"evidence", {{"source", 1}}}}, "source has the wrong type"},
      {{{"evidence", {{"occurred_at", false}}}}, "occurred_at has the wrong type"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_error(with(node(), c.patch)), c.error) << c.patch;
  EXPECT_EQ(node_error(json::array()), "record is not an object");
  EXPECT_EQ(node_error(json(1)), "record is not an object");
  // Parsed numbers arrive unsigned; built ones signed: both are the integer 1.
  EXPECT_EQ(node_error(json::parse(node().dump())), "ok");
}

TEST(NormalizeNode, EvidenceIsEmptyObjectText) {
  auto r = graph_index::normalize_node(with(node(), {{"evidence", json::object()}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->evidence_json, "{}");
  EXPECT_FALSE(r->source);
}

TEST(NormalizeNode, InvalidUtf8IsInvalidJsonWhenWritten) {
  auto r = graph_index::normalize_node(with(node(), {{"body", std::string("\xff\xfe")}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, graph_index::ErrorKind::InvalidJson);
}

TEST(NormalizeEdge, ResolvesTheStartupId) {
  struct Case {
    json patch;
    std::optional<std::string_view> caller;
    std::string result;  // the startup id, or the error
  } cases[] = {
      {{{"from", "acme/work_item/1"}, {"to", "acme/action/2"}}, {}, "acme"},
      {{{"from", "acme/x"}, {"to", "beta/y"}}, {}, "startup_id missing"},
      {{{"from", "acme"}, {"to", "acme"}}, {}, "acme"},
      {{{"from", "/acme/x"}, {"to", "/acme/y"}}, {}, "startup_id missing"},
      {{{"startup_id", "beta"}}, std::string_view("acme"), "acme"},
      {{{"startup_id", 5}}, std::string_view("acme"), "acme"},
      {{{"startup_id", 5}}, {}, "startup_id has the wrong type"},
      {{{"startup_id", nullptr}, {"from", "a/1"}, {"to", "a/2"}}, {}, "a"},
      {{{"startup_id", "gamma"}}, {}, "gamma"},
  };
  for (const auto& c : cases) {
    auto r = graph_index::normalize_edge(with(edge(), c.patch), c.caller);
    EXPECT_EQ(r ? r->startup_id : r.error().message(), c.result) << c.patch;
  }
}

TEST(NormalizeEdge, RejectsWithTheFirstFailingCheck) {
  struct Case {
    json patch;
    std::string error;
  } cases[] = {
      {{{"-edge_id", nullptr}}, "edge_id missing"},
      {{{"from", 1}}, "from has the wrong type"},
      {{{"-to", nullptr}}, "to missing"},
      {{{"kind", "Blocks"}}, "bad edge kind: Blocks"},
      {{{"kind", "blocks"}}, "ok"},
      {{{"kind", "blocked_by"}}, "ok"},
      {{{"provenance", "confirmed"}}, "confirmed record lacks evidence"},
      {{{"schema_version", 3}}, "unsupported schema_version: 3"},
      {{{"created_at", 3}}, "created_at has the wrong type"},
      {{{"evidence", {{"occurred_at", 3}}}}, "occurred_at has the wrong type"},
  };
  for (const auto& c : cases) EXPECT_EQ(edge_error(with(edge(), c.patch), "acme"), c.error) << c.patch;
}

TEST(NormalizeEdge, CreatedAtFallsBackToOccurredAt) {
  auto r = graph_index::normalize_edge(
      with(edge(), {{"evidence", {{"occurred_at", "2024-01-01T00:00:00Z"}}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->created_at, "2024-01-01T00:00:00Z");
  auto own = graph_index::normalize_edge(
      with(edge(), {{"created_at", "x"}, {"evidence", {{"occurred_at", "y"}}}}));
  EXPECT_EQ(own->created_at, "x");
}

TEST(CompactJson, EscapesOnlyWhatItMust) {
  json v = {{"b", "a/é\x01\n\"\\"}, {"a", {{"z", 1}, {"y", nullptr}}}};
  EXPECT_EQ(graph_index::compact_json(v).value(),
            "{\"a\":{\"y\":null,\"z\":1},\"b\":\"a/é\\u0001\\n\\\"\\\\\"}");
}

TEST(ParseJsonlValue, ParsesOneTrimmedValue) {
  EXPECT_EQ(graph_index::parse_jsonl_value(" \t\u3000").error(), GraphIndexError::empty_line());
  EXPECT_EQ(graph_index::parse_jsonl_value("").error().message(), "empty JSONL line");
  EXPECT_EQ(graph_index::parse_jsonl_value("\u00a0{\"a\":1}\u2028").value(), json({{"a", 1}}));
  for (const char* bad : {"{\"a\":1} x", "{\"a\":", "plain text", "{\"a\":1}{}", "[1,]"}) {
    auto r = graph_index::parse_jsonl_value(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, graph_index::ErrorKind::InvalidJson);
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: parse error at line 1")) << r.error().message();
  }
  // Nesting is capped before parsing so no later recursive walk overflows the stack.
  EXPECT_TRUE(graph_index::parse_jsonl_value(std::string(128, '[') + std::string(128, ']')));
  auto deep = graph_index::parse_jsonl_value(std::string(100000, '['));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("nesting deeper than 128"), std::string::npos);
}

TEST(SplitLines, FollowsTheLineRule) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(graph_index::split_lines(""), V{});
  EXPECT_EQ(graph_index::split_lines("a\n"), V{"a"});
  EXPECT_EQ(graph_index::split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(graph_index::split_lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(graph_index::split_lines("a\rb\n"), (V{"a\rb"}));
}

std::string line(const json& v) { return v.dump() + "\n"; }

TEST(Inspection, SortsLinesAndCountsThem) {
  const std::string text = line(node()) + "\n" +                                  // 1, 2 blank
                           line(with(node(), {{"-title", nullptr}})) +             // 3 missing
                           line(with(node(), {{"schema_version", 2}})) +           // 4 schema
                           "[1,2]\n" +                                             // 5 array
                           line(with(node(), {{"domain", std::string(41, 'x')}})) +  // 6 domain
                           line(with(node(), {{"node_id", "acme/x/2"}})) + "\r\n" +  // 7, 8
                           "{\"node_id\":\"acme/x/3\",\"title\":";                 // 9 torn
  const auto in = graph_index::inspect_node_jsonl_lines("/g/acme.jsonl", text);
  EXPECT_EQ(in.record_kind, "node");
  EXPECT_EQ(in.line_count, 9u);
  EXPECT_EQ(in.valid_count + in.quarantined_count, in.line_count);
  EXPECT_EQ(in.indexable_record_ids, (std::vector<std::string>{"acme/work_item/1", "acme/x/2"}));
  EXPECT_EQ(in.raw_record_ids,
            (std::vector<std::string>{"acme/work_item/1", "acme/work_item/1", "acme/work_item/1",
                                      "acme/work_item/1", "acme/x/2"}));
  EXPECT_EQ(in.raw_record_count, 5u);
  EXPECT_EQ(in.duplicate_record_ids, std::vector<std::string>{"acme/work_item/1"});
  EXPECT_EQ(in.unknown_schema_count, 1u);
  EXPECT_EQ(in.missing_required_count, 1u);
  EXPECT_EQ(in.partial_write_count, 1u);
  std::vector<std::pair<std::uint64_t, std::string>> q;
  for (const auto& r : in.quarantined_records) q.emplace_back(r.line_number, r.error);
  EXPECT_EQ(q[0], (std::pair<std::uint64_t, std::string>{2, "empty JSONL line"}));
  EXPECT_EQ(q[1], (std::pair<std::uint64_t, std::string>{3, "title missing"}));
  EXPECT_EQ(q[2], (std::pair<std::uint64_t, std::string>{4, "unsupported schema_version: 2"}));
  EXPECT_EQ(q[3], (std::pair<std::uint64_t, std::string>{5, "record is not an object"}));
  EXPECT_EQ(q[4], (std::pair<std::uint64_t, std::string>{6, "domain has the wrong type"}));
  EXPECT_EQ(q[5], (std::pair<std::uint64_t, std::string>{8, "empty JSONL line"}));
  EXPECT_EQ(q[6].first, 9u);
  EXPECT_TRUE(q[6].second.starts_with("invalid JSON: ")) << q[6].second;
  EXPECT_EQ(in.quarantined_records[6].redacted_excerpt, "{\"node_id\":\"acme/x/3\",\"title\":");
  EXPECT_EQ(in.quarantined_records[6].source_path, "/g/acme.jsonl");

  const auto j = in.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "record_kind");
  EXPECT_EQ(keys.back(), "quarantined_records");
  EXPECT_EQ(j["quarantined_records"][0].begin().key(), "record_kind");
}

TEST(Inspection, EmptyTextAndEdgeIds) {
  const auto empty = graph_index::inspect_node_jsonl_lines("p", "");
  EXPECT_EQ(empty.line_count, 0u);
  EXPECT_TRUE(empty.quarantined_records.empty());
  // Edge inspection reads edge_id, and the file's startup makes a bare edge valid.
  const std::string text =
      line(with(edge(), {{"from", "beta/a/1"}, {"to", "gamma/b"}, {"node_id", "n"}}));
  const auto for_acme = graph_index::inspect_edge_jsonl_lines_for_startup("e", text, "acme");
  EXPECT_EQ(for_acme.valid_count, 1u);
  EXPECT_EQ(for_acme.raw_record_ids, std::vector<std::string>{edge()["edge_id"]});
  const auto without = graph_index::inspect_edge_jsonl_lines_for_startup("e", text, std::nullopt);
  EXPECT_EQ(without.missing_required_count, 1u);
  EXPECT_EQ(graph_index::inspect_node_jsonl_lines("n", text).raw_record_ids,
            std::vector<std::string>{"n"});
}

TEST(Inspection, ExcerptIsRedactedBeforeItIsCut) {
  // A token straddling the 240th character: cutting first would show its first bytes.
  const std::string token = "ghp_" + std::string(36, 'A');
  const std::string long_line = std::string(235, 'x') + " " + token + " " + std::string(700, 'y');
  const auto in = graph_index::inspect_node_jsonl_lines("p", long_line);
  ASSERT_EQ(in.quarantined_records.size(), 1u);
  const auto& ex = in.quarantined_records[0].redacted_excerpt;
  EXPECT_EQ(ex, std::string(235, 'x') + " [RED");
  EXPECT_EQ(ex.find("ghp_"), std::string::npos);

  const std::string home_line = "{\"cwd_hint\":\"/Users/alice/work\"," + std::string(1000, 'z');
  const auto h = graph_index::inspect_node_jsonl_lines("p", home_line);
  EXPECT_EQ(h.quarantined_records[0].redacted_excerpt.substr(0, 24), "{\"cwd_hint\":\"[REDACTED]\"");
  // 240 characters, not bytes.
  const std::string wide(300, 'x');
  std::string korean;
  for (int i = 0; i < 300; ++i) korean += "\xed\x95\x9c";  // U+D55C
  EXPECT_EQ(graph_index::redacted_excerpt(korean).size(), 240u * 3);
  EXPECT_EQ(graph_index::redacted_excerpt(wide).size(), 240u);
}

struct RedactCase {
  std::string in, out;
};

TEST(Redaction, Text) {
  const std::string ghp40 = "ghp_" + std::string(36, 'a');
  const RedactCase cases[] = {
      {"", ""},
      {"nothing to see: here = there", "nothing to see: here = there"},
      {"use " + ghp40 + ", then (" + ghp40 + ")", "use [REDACTED], then ([REDACTED])"},
      {"ghp_1234567", "ghp_1234567"},  // 11 bytes: too short
      {"ghp_12345678", "[REDACTED]"},
      {"sk-ant-1234567", "sk-ant-1234567"},  // the Anthropic rule decides, not the generic one
      {"sk-ant-12345678", "[REDACTED]"},
      {"sk-12345678", "[REDACTED]"},
      {"task-12345678", "ta[REDACTED]"},  // the generic prefix inside a word
      {"github_pat_12345678", "[REDACTED]"},
      {"github_pat_1234567", "github_pat_1234567"},
      {"Authorization Bearer abcdefghijklmnopqrst.", "Authorization Bearer [REDACTED]"},
      {"BEARER abcdefgh", "BEARER [REDACTED]"},
      {"Bearer  abcdefghijklmnopqrst", "Bearer  abcdefghijklmnopqrst"},
      {"Bearer abcdefg", "Bearer abcdefg"},
      {"password=hunter22", "password=[REDACTED]"},
      {"api-key: abc", "api-key: [REDACTED]"},
      {"github_token=x1 tokens=abc", "github_token=[REDACTED] tokens=abc"},
      {"token='abc' rest", "token='[REDACTED]' rest"},
      {"Authorization: Bearer abc def; more", "Authorization: [REDACTED]; more"},
      {"password = x", "password = x"},
      {"password=", "password="},
      {"cwd=/tmp/x", "cwd=[REDACTED]"},
      {"path=/Users/x/work", "path=[REDACTED]"},
      {"at C:\\Users\\bob\\dir done", "at [REDACTED] done"},
      // Linux home folders.
      {"path=/home/alice/proj/x.rs,", "path=[REDACTED],"},
      {"/home/ alone", "/home/ alone"},
      {"/homes/x", "/homes/x"},
      // Quoted JSON keys: the value is the whole string literal, or the whole value.
      {R"({"password":"two words","x":1})", R"({"password":"[REDACTED]","x":1})"},
      {R"({"Api-Key" : "a\"b", "n": 2})", R"({"Api-Key" : "[REDACTED]", "n": 2})"},
      {R"({"secret_count":3,"b":true})", R"({"secret_count":[REDACTED],"b":true})"},
      {R"({"credentials":{"user":"u","pw":["x"]},"k":1})", R"({"credentials":[REDACTED],"k":1})"},
      {R"({"token":"")", R"({"token":"")"},
      {R"({"token":"cut off)", R"({"token":"[REDACTED])"},
      {R"({"title":"password","x":"y"})", R"({"title":"password","x":"y"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(graph_index::redact_graph_text(c.in, ""), c.out) << c.in;
}

TEST(Redaction, RunningHomeFolder) {
  EXPECT_EQ(graph_index::redact_graph_text("see /srv/u7/notes.md and /srv/u77", "/srv/u7"),
            "see [REDACTED] and /srv/u77");
  EXPECT_EQ(graph_index::redact_graph_text("in /srv/u7", "/srv/u7/"), "in [REDACTED]");
  EXPECT_EQ(graph_index::redact_graph_text("/etc/x", "/"), "/etc/x");
  test_support::ScopedEnv home("HOME", "/var/lib/someone");
  EXPECT_EQ(graph_index::redact_graph_text("f=/var/lib/someone/.ssh/id"), "f=[REDACTED]");
}

TEST(Redaction, SensitiveKeys) {
  for (const char* k : {"cwd", "URI", "Set-Cookie", "cookie", "transcript_path", "x_authorization",
                        "db_password", "passwd", "client_secret", "credentials", "API_KEY",
                        "apikey", "private_key", "token", "github_token", "refresh-token"})
    EXPECT_TRUE(graph_index::is_sensitive_graph_key(k)) << k;
  for (const char* k : {"tokens", "title", "cwd2", "uris", "path", ""})
    EXPECT_FALSE(graph_index::is_sensitive_graph_key(k)) << k;
  for (char32_t c : {U' ', U'\t', U'"', U'\'', U'(', U')', U',', U';', U'<', U'>', U'[', U']',
                     U'`', U'{', U'}', U'\u3000', U'\u00a0'})
    EXPECT_TRUE(graph_index::is_token_boundary(c));
  for (char32_t c : {U'/', U'.', U'-', U'_', U':', U'=', U'+', U'a', U'\u00e9'})
    EXPECT_FALSE(graph_index::is_token_boundary(c));
}

TEST(Redaction, Values) {
  const json v = {{"api_key", {{"nested", "x"}}},
                  {"secret_count", 3},
                  {"list", {"ghp_" + std::string(36, 'b'), "plain"}},
                  {"n", 1},
                  {"meta", {{"Authorization", nullptr}, {"ok", true}}}};
  const json r = graph_index::redact_graph_value(v);
  EXPECT_EQ(r["api_key"], "[REDACTED]");
  EXPECT_EQ(r["secret_count"], "[REDACTED]");
  EXPECT_EQ(r["list"], json({"[REDACTED]", "plain"}));
  EXPECT_EQ(r["n"], 1);
  EXPECT_EQ(r["meta"], json({{"Authorization", "[REDACTED]"}, {"ok", true}}));
}

}  // namespace

namespace {

// Equal as trees and as types: nlohmann's == calls 1 and 1.0, or 0 and -0, the same value, but
// a reader asking is_number_unsigned() or printing a float would see the difference.
bool identical(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i.key() != j.key() || !identical(*i, *j)) return false;
      return true;
    }
    case json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k)
        if (!identical(a[k], b[k])) return false;
      return true;
    case json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default: return a == b;
  }
}

// The fast parser must give what nlohmann alone gives: the same value of the same types, or
// the same error.
void expect_same_parse(std::string_view line) {
  const auto fast = graph_index::parse_jsonl_value(line);
  const auto exact = graph_index::parse_jsonl_value_exact(line);
  ASSERT_EQ(fast.has_value(), exact.has_value()) << line;
  if (exact) EXPECT_TRUE(identical(*fast, *exact)) << line << "\n" << fast->dump() << "\n" << exact->dump();
  else EXPECT_EQ(fast.error(), exact.error()) << line;
}

TEST(FastParse, MatchesTheExactParserOnEdgeCases) {
  const char* cases[] = {
      // numbers: the sign of zero, the integer/unsigned split, the limits of both, floats
      // nlohmann rounds with strtod, values past the integer range and past double's range
      "0", "-0", "-0.0", "0.0", "1", "-1", "[0,-0,0.0,-0.0]", "{\"n\":0}", "{\"n\":-0}",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616",
      "123456789012345678901234567890", "1e2", "1E+2", "1.5e-3", "0.1", "5e-324", "1e-400",
      "2.2250738585072011e-308", "1.7976931348623157e308", "1e309", "-1e310",
      "3.141592653589793238462643383279", "0.30000000000000004", "1.", ".5", "01", "-", "+1",
      // strings: escapes, surrogate pairs and lone halves, raw and broken UTF-8, control bytes
      R"({"s":"a\"b\\c\/d\b\f\n\r\t"})", R"({"s":"\u0000\u001b\u00e9\u4e2d"})",
      R"({"s":"\ud83d\ude00"})", R"({"s":"\ud83d"})", R"({"s":"\ude00"})", R"({"s":"\ud83dx"})",
      R"({"s":"\u12"})", R"({"s":"\x"})", "{\"s\":\"é中😀\"}", "{\"s\":\"\xff\"}",
      "{\"s\":\"\xc3\"}", "{\"s\":\"\xed\xa0\x80\"}", "{\"s\":\"a\x01\"}", "{\"s\":\"tab\there\"}",
      "{\"s\":\"\x7f\"}",
      // structure: duplicate keys (the last wins), key order, nesting, empty containers
      R"({"a":1,"a":2})", R"({"a":{"x":1},"a":[2]})", R"({"b":1,"a":2,"c":{"z":[],"y":{}}})",
      R"([[],[{}],[[[1,2,[3]]]]])", R"({"":""})", "{}", "[]",
      // literals and what surrounds the value: white space inside, a BOM, trailing text, NUL
      "true", "false", "null", "tru", "nul", "[true,false,null]", " \t{ \"a\" : [ 1 , 2 ] }\r",
      "\xef\xbb\xbf{\"a\":1}", "{\"a\":1} x", "{\"a\":1}{}", "{\"a\":1}\x0c", "[1,]", "{\"a\"}",
      "{'a':1}", "{\"a\":1,}", "\"just a string\"", "NaN", "Infinity"};
  for (const std::string_view line : cases) {
    SCOPED_TRACE(std::string(line));
    expect_same_parse(line);
  }
  // An embedded NUL ends nlohmann's input early; simdjson refuses it, and the exact path decides.
  expect_same_parse(std::string_view("{\"a\":1}\0junk", 12));
  expect_same_parse(std::string_view("{\"a\":\"x\0y\"}", 11));
}

// A varied corpus of lines, most well formed, some torn, some corrupted, from a fixed seed.
std::vector<std::string> generated_lines(std::size_t count) {
  std::mt19937_64 rng(20241217);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> strings = {
      "", "plain", "with \"quotes\" and \\ backslash", "line\nfeed\ttab", "\x1b[31mred\x1b[0m",
      "é中😀", "2024-05-01T10:00:00Z", "-0", "0", "sk-ant-abcdefghijklmnop",
      std::string(300, 'x'), "\u2028sep\u2029", std::string("nul\0inside", 10)};
  const std::vector<std::string> numbers = {
      "0", "-0", "1", "-1", "42", "-42", "1.5", "-0.0", "1e10", "2.5E-7", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "9223372036854775807", "0.1", "1e-320",
      "123456789.123456789e-5", "7E+300"};
  std::function<json(int)> value = [&](int depth) -> json {
    switch (pick(depth > 3 ? 4 : 7)) {
      case 0: return strings[pick(strings.size())];
      case 1: return json::parse(numbers[pick(numbers.size())]);
      case 2: return pick(2) ? json(true) : json(nullptr);
      case 3: return static_cast<double>(rng()) / 3.0 * (pick(2) ? 1 : -1);
      case 4: {
        json a = json::array();
        for (std::size_t k = pick(4); k > 0; --k) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        for (std::size_t k = pick(5); k > 0; --k) o[strings[pick(strings.size())]] = value(depth + 1);
        return o;
      }
    }
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    json rec = with(node(), {{"node_id", fmt::format("acme/work_item/{}", i)}});
    for (std::size_t k = pick(4); k > 0; --k) rec[strings[pick(strings.size())]] = value(0);
    if (pick(3) == 0) rec["evidence"]["extra"] = value(1);
    std::string line = rec.dump();
    switch (pick(12)) {
      case 0: line.resize(pick(line.size() + 1)); break;                      // torn write
      case 1: line[pick(line.size())] = static_cast<char>(pick(256)); break;  // one byte corrupted
      case 2: line.insert(line.size() - 1, ",\"node_id\":\"dup\""); break;      // duplicate key
      case 3: line = " \t" + line + "\u00a0"; break;                          // trimmed spaces
      case 4: line.insert(pick(line.size() + 1), "\xc3"); break;              // broken UTF-8
      case 5: line = numbers[pick(numbers.size())]; break;                    // not an object
      default: break;
    }
    lines.push_back(std::move(line));
  }
  // Raw number texts straight in a record, where dump() would have normalised them.
  for (const auto& n : numbers) lines.push_back("{\"schema_version\":1,\"v\":" + n + "}");
  return lines;
}

TEST(FastParse, MatchesTheExactParserOnAGeneratedCorpus) {
  for (const auto& line : generated_lines(4000)) expect_same_parse(line);
}

// Over whole texts the store reads: the fixtures and the generated corpus, each inspected and
// collected; the records handed out must be the ones the exact parser gives for those lines.
TEST(FastParse, CollectedRecordsMatchTheExactParser) {
  std::vector<std::string> texts;
  const auto root = std::filesystem::path(PLORIN_TEST_SOURCE_DIR) / "fixtures";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".jsonl")
      texts.push_back(test_support::read_file(e.path()));
  std::string corpus;
  for (const auto& line : generated_lines(2000)) corpus += line + "\n";
  texts.push_back(std::move(corpus));
  ASSERT_GT(texts.size(), 1u);
  for (const auto& text : texts) {
    for (const auto line : graph_index::split_lines(text)) expect_same_parse(line);
    const auto collected = graph_index::inspect_and_collect(false, "t.jsonl", text, std::nullopt, true);
    std::vector<json> expected;
    for (const auto line : graph_index::split_lines(text))
      if (auto v = graph_index::parse_jsonl_value_exact(line); v && graph_index::check_node(*v))
        expected.push_back(std::move(*v));
    ASSERT_EQ(collected.records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_TRUE(identical(collected.records[i], expected[i])) << expected[i].dump();
  }
}

// A text large enough to be inspected in stretches side by side must give what its pieces
// give one after another: the records in file order, every id list in line order, the line
// numbers of quarantined lines counted over the whole text, duplicates found across pieces.
TEST(Inspection, LargeTextGivesWhatItsPiecesGiveInOrder) {
  std::vector<std::string> pieces;
  std::size_t bytes = 0;
  for (std::size_t k = 0; bytes < (9u << 20); ++k) {
    std::string piece;
    // A run of good lines with ids of their own, and now and then one seen in a far piece.
    for (std::size_t i = 0; i < 400; ++i)
      piece += line(with(node(), {{"node_id", fmt::format("acme/work_item/{}-{}", k, i)},
                                  {"body", std::string(40 + (k * 7 + i) % 90, 'b')}}));
    if (k % 9 == 4) piece += line(with(node(), {{"node_id", "acme/work_item/again"}}));
    piece += "\n";                                                   // blank
    piece += line(with(node(), {{"-title", nullptr}}));               // missing
    piece += line(with(node(), {{"schema_version", 2}}));             // unknown schema
    piece += "{\"node_id\":\"acme/x/torn\",\"title\":\n";      // torn, mid-file
    piece += line(with(node(), {{"node_id", fmt::format("acme/x/{}", k)}})) + "\r\n";
    bytes += piece.size();
    pieces.push_back(std::move(piece));
  }
  std::string text;
  for (const auto& p : pieces) text += p;

  std::vector<json> records;
  graph_index::GraphJsonlInspection want;
  std::vector<std::pair<std::uint64_t, std::string>> want_q;
  for (const auto& p : pieces) {
    auto one = graph_index::inspect_and_collect(false, "t.jsonl", p, std::nullopt, true);
    for (auto& r : one.records) records.push_back(std::move(r));
    const auto& in = one.inspection;
    for (const auto& q : in.quarantined_records)
      want_q.emplace_back(want.line_count + q.line_number, q.error);
    want.line_count += in.line_count;
    want.valid_count += in.valid_count;
    want.unknown_schema_count += in.unknown_schema_count;
    want.missing_required_count += in.missing_required_count;
    want.partial_write_count += in.partial_write_count;
    want.raw_record_ids.insert(want.raw_record_ids.end(), in.raw_record_ids.begin(),
                               in.raw_record_ids.end());
    want.indexable_record_ids.insert(want.indexable_record_ids.end(),
                                     in.indexable_record_ids.begin(), in.indexable_record_ids.end());
  }

  const auto whole = graph_index::inspect_and_collect(false, "t.jsonl", text, std::nullopt, true);
  const auto& got = whole.inspection;
  EXPECT_EQ(got.line_count, want.line_count);
  EXPECT_EQ(got.valid_count, want.valid_count);
  EXPECT_EQ(got.unknown_schema_count, want.unknown_schema_count);
  EXPECT_EQ(got.missing_required_count, want.missing_required_count);
  EXPECT_EQ(got.partial_write_count, want.partial_write_count);
  EXPECT_EQ(got.raw_record_ids, want.raw_record_ids);
  EXPECT_EQ(got.indexable_record_ids, want.indexable_record_ids);
  EXPECT_EQ(got.raw_record_count, want.raw_record_ids.size());
  EXPECT_EQ(got.duplicate_record_ids,
            (std::vector<std::string>{"acme/work_item/1", "acme/work_item/again"}));
  std::vector<std::pair<std::uint64_t, std::string>> got_q;
  for (const auto& q : got.quarantined_records) {
    got_q.emplace_back(q.line_number, q.error);
    EXPECT_EQ(q.source_path, "t.jsonl");
    EXPECT_EQ(q.record_kind, "node");
  }
  EXPECT_EQ(got_q, want_q);
  EXPECT_EQ(got.quarantined_count, want_q.size());
  ASSERT_EQ(whole.records.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    ASSERT_TRUE(identical(whole.records[i], records[i])) << i;

  // The report alone over the same text: the same verdicts, no records kept.
  const auto report = graph_index::inspect_and_collect(false, "t.jsonl", text, std::nullopt,
                                                       true, false);
  EXPECT_TRUE(report.records.empty());
  EXPECT_EQ(report.inspection.indexable_record_ids, want.indexable_record_ids);
}

}  // namespace

}  // namespace graph_index_test

// The fuzz target's entry point, replayed over every input it ever found troublesome.
#include "../fuzz/graph_line_fuzz.cpp"

namespace graph_index_test {

namespace {

TEST(FuzzRegressions, ReplayCorpus) {
  const auto dir = std::filesystem::path(PLORIN_TEST_SOURCE_DIR) / "fixtures/graph/fuzz_regressions";
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string data = test_support::read_file(e.path());
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    ++n;
  }
  EXPECT_GT(n, 0u);
}

}  // namespace

namespace {

TEST(ProjectionDivergence, ComparesTheFourIdListsAndFindsDanglingEdges) {
  using graph_index::detect_graph_projection_divergence;
  using V = std::vector<std::string>;
  const auto clean = detect_graph_projection_divergence({"a", "b"}, {"b", "a"}, {"a", "b"}, {},
                                                        {{"e", "a", "b"}});
  EXPECT_EQ(clean.status, "pass");
  EXPECT_EQ(clean.raw_node_count, 2u);

  const auto r = detect_graph_projection_divergence(
      {"c", "a", "b", "a", "c", "a"}, {"a", "b", "b"}, {"a"}, {"r", "a"},
      {{"e1", "a", "zz"}, {"e2", "a", "a"}, {"e1", "a", "zz"}, {"e3", "q", "a"}});
  EXPECT_EQ(r.status, "review");
  EXPECT_EQ(r.duplicate_raw_node_ids, (V{"a", "c"}));
  EXPECT_EQ(r.raw_ids_missing_from_indexed_projection, (V{"c"}));
  EXPECT_EQ(r.raw_ids_missing_from_read_model, (V{"b", "c"}));
  EXPECT_EQ(r.registry_state_ids_missing_from_graph, (V{"r"}));
  EXPECT_EQ(r.dangling_edges, (V{"e1", "e1", "e3"}));
  EXPECT_EQ(r.raw_node_count, 3u);
  EXPECT_EQ(r.indexed_node_count, 2u);
  EXPECT_EQ(r.read_model_node_count, 1u);
  EXPECT_EQ(r.registry_state_record_count, 2u);

  // With nothing in the read model every edge dangles; a registry id alone is enough for review.
  EXPECT_EQ(detect_graph_projection_divergence({}, {}, {}, {}, {{"e", "a", "b"}}).dangling_edges,
            (V{"e"}));
  EXPECT_EQ(detect_graph_projection_divergence({}, {}, {}, {"x"}, {}).status, "review");
  const auto j = r.to_json();
  EXPECT_EQ(j.begin().key(), "status");
  EXPECT_EQ(j.size(), 10u);
}

}  // namespace
}  // namespace graph_index_test
