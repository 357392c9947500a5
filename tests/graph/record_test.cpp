#include "graph/record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "graph/capture.hpp"
#include "support/temp_home.hpp"

namespace record_test {
namespace {

using graph_record::Type;
using graph_record::Value;
using nlohmann::json;

// Type-exact equality: nlohmann's own == calls 1u and 1 equal, and the records must keep
// which of the two a line gave.
::testing::AssertionResult same_tree(const json& a, const json& b, const std::string& at = "$") {
  if (a.type() != b.type())
    return ::testing::AssertionFailure() << at << ": type " << a.type_name() << " vs " << b.type_name();
  if (a.is_object()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": member count";
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key()) return ::testing::AssertionFailure() << at << ": key " << ia.key() << " vs " << ib.key();
      if (auto r = same_tree(*ia, *ib, at + "." + ia.key()); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": element count";
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto r = same_tree(a[i], b[i], fmt::format("{}[{}]", at, i)); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    if (std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y) || (x != x && y != y))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << at << ": " << x << " vs " << y;
  }
  if (a != b) return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

// Everything a reader can see of a record through the new type, checked against the value
// the line parser gives: the tree, the compact text, the accessors.
::testing::AssertionResult reads_alike(Value v, const json& j) {
  if (auto r = same_tree(v.to_json(), j); !r) return r;
  if (v.dump() != j.dump()) return ::testing::AssertionFailure() << v.dump() << " vs " << j.dump();
  if (v.is_object() != j.is_object() || v.is_array() != j.is_array() ||
      v.is_string() != j.is_string() || v.is_null() != j.is_null() ||
      v.is_boolean() != j.is_boolean() || v.is_number_unsigned() != j.is_number_unsigned() ||
      v.is_number_integer() != j.is_number_integer() || v.is_number_float() != j.is_number_float())
    return ::testing::AssertionFailure() << "type tests differ for " << j.dump();
  if (j.is_object()) {
    if (v.size() != j.size()) return ::testing::AssertionFailure() << "size of " << j.dump();
    auto it = j.begin();
    for (const auto m : v.members()) {
      if (m.key() != it.key()) return ::testing::AssertionFailure() << "member order of " << j.dump();
      const auto found = v.find(it.key());
      if (!found || !found->same(m.value())) return ::testing::AssertionFailure() << "find " << it.key();
      if (auto r = reads_alike(m.value(), *it); !r) return r;
      ++it;
    }
    if (v.contains("\x01no such key")) return ::testing::AssertionFailure() << "phantom key";
    if (!v["\x01no such key"].is_null()) return ::testing::AssertionFailure() << "missing key not null";
  } else if (j.is_array()) {
    if (v.size() != j.size()) return ::testing::AssertionFailure() << "size of " << j.dump();
    std::size_t i = 0;
    for (const Value e : v.elements()) {
      if (!e.same(v[i])) return ::testing::AssertionFailure() << "index " << i;
      if (auto r = reads_alike(e, j[i]); !r) return r;
      ++i;
    }
    if (!v[j.size()].is_null()) return ::testing::AssertionFailure() << "index past the end";
  } else if (j.is_string()) {
    if (v.str() != j.get<std::string>()) return ::testing::AssertionFailure() << "str()";
  } else if (j.is_number_integer()) {
    if (j.is_number_unsigned() && v.uint64() != j.get<std::uint64_t>())
      return ::testing::AssertionFailure() << "uint64()";
    if (!j.is_number_unsigned() && v.int64() != j.get<std::int64_t>())
      return ::testing::AssertionFailure() << "int64()";
  } else if (j.is_boolean()) {
    if (v.boolean(!j.get<bool>()) != j.get<bool>()) return ::testing::AssertionFailure() << "boolean()";
  }
  return ::testing::AssertionSuccess();
}

std::string verdict(const graph_index::Result<std::string_view>& r) {
  return r ? "ok " + std::string(*r) : r.error().message();
}

// Lines of every shape a store file can hold, well-formed or not.
const std::vector<std::string>& varied_lines() {
  static const std::vector<std::string> lines = [] {
    const std::string n =
        R"("schema_version":1,"node_id":"acme/work_item/1","startup_id":"acme","node_type":"work_item","provenance":"inferred","created_at":"2024-05-01T10:00:00Z","title":"Ship it")";
    std::vector<std::string> v = {
        "{" + n + "}",
        "{" + n + R"(,"body":"h\u00e9llo \u65e5\u672c \ud83d\ude00 caf\u00e9 — “quotes” 😀"})",
        "{" + n + R"(,"body":"tab\there\nnew \"q\" back\\slash \/ \u0001\u001f\u007f\b\f\r"})",
        "{" + n + R"(,"count":0,"neg":-5,"big":18446744073709551615,"min":-9223372036854775808})",
        "{" + n + R"(,"huge":18446744073709551616,"tiny":-9223372036854775809})",
        "{" + n + R"(,"d":[1.0,0.1,-0.0,1e100,1.5e-7,3.141592653589793,2.5E3,-1e-300,123456789012345678901234567890])",
        "{" + n + R"(,"negzero":-0,"zero":0,"z2":[0,-0,0.0]})",
        "{" + n + R"(,"nested":{"a":{"b":{"c":[1,[2,[3,{"d":null}]]]}},"e":[],"f":{}},"t":true,"u":false})",
        R"({"title":"second","schema_version":1,"node_id":"acme/x/2","startup_id":"acme","node_type":"decision","provenance":"hypothesis","created_at":"x"})",
        "{" + n + R"(,"dup":1,"dup":"two","dup":[3]})",
        R"({"b":1,"a":2,"b":3,"c":{"y":1,"x":2,"y":{"z":0}}})",
        "{" + n + R"(,"evidence":{"source":"git","occurred_at":"2024-01-01","hash":"abc"},"provenance":"confirmed"})",
        "{" + n + R"(,"provenance":"confirmed","evidence":{}})",
        "{" + n + R"(,"provenance":"confirmed"})",
        "{" + n + R"(,"provenance":"confirmed","evidence":"text"})",
        "{" + n + R"(,"evidence":{"source":5}})",
        "{" + n + R"(,"domain":"0123456789012345678901234567890123456789x"})",
        "{" + n + R"(,"title":"   "})",
        "{" + n + R"(,"title":"\u3000"})",
        "{" + n + R"(,"schema_version":2})",
        "{" + n + R"(,"schema_version":-1})",
        "{" + n + R"(,"schema_version":1.0})",
        "{" + n + R"(,"node_type":"nope"})",
        "{" + n + R"(,"body":null,"domain":null,"evidence":null})",
        R"({"schema_version":1})",
        "{}",
        "[]",
        "[1,2,3]",
        R"("just a string")",
        "42",
        "null",
        "",
        "   ",
        "\t \xe3\x80\x80",
        "{" + n,  // torn
        "{" + n + R"(,"body":"cut)",
        "{\"a\":}",
        "{\"a\":1,}",
        "not json",
        "{\"s\":\"\\ud800\"}",
        "{\"s\":\"\\udc00\\ud800\"}",
        "{\"s\":\"bad \xff byte\"}",
        "{\"s\":\"raw\ttab\"}",
        "{\"s\":1E400}",
        "  {" + n + "}  ",
        "\xe3\x80\x80{" + n + "}\xe3\x80\x80",
        "{" + n + R"(,"k\u00e9y":1,"":"empty key","\u0000nul":2})",
        "{" + n + "} trailing",
        "{\"a\":1}{\"b\":2}",
        std::string(128, '[') + std::string(128, ']'),
        std::string(129, '[') + std::string(129, ']'),
        "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}",
        R"({"schema_version":1,"edge_id":"acme/a/1__relates__acme/b/2","from":"acme/a/1","to":"acme/b/2","kind":"relates","provenance":"inferred"})",
        R"({"schema_version":1,"edge_id":"e","from":"acme/a/1","to":"beta/b/2","kind":"relates","provenance":"inferred"})",
        R"({"schema_version":1,"edge_id":"e","from":"a","to":"b","kind":"links","provenance":"inferred","startup_id":"acme"})",
        R"({"schema_version":1,"edge_id":"e","from":"a","to":"b","kind":"supersedes","provenance":"confirmed","evidence":{"occurred_at":7},"startup_id":"acme"})",
        R"({"schema_version":1,"edge_id":"e","from":"a","to":"b","kind":"blocks","provenance":"inferred","startup_id":5})",
        R"({"schema_version":1,"edge_id":"e","from":"a","to":"b","kind":"blocks","provenance":"inferred","created_at":3,"startup_id":"s"})",
    };
    v.push_back("{" + n + ",\"long\":\"" + std::string(5000, 'x') + "\\n" + std::string(70000, 'y') + "\"}");
    return v;
  }();
  return lines;
}

TEST(Record, EveryLineReadsAsTheLineParserReadsIt) {
  graph_record::BlockBuilder builder;
  std::vector<std::pair<std::size_t, json>> kept;
  for (std::size_t i = 0; i < varied_lines().size(); ++i) {
    const std::string& line = varied_lines()[i];
    SCOPED_TRACE(fmt::format("line {}: {}", i, line.substr(0, 200)));
    const auto old = graph_index::parse_jsonl_value(line);
    const auto neu = builder.add_line(line);
    ASSERT_EQ(old.has_value(), neu.has_value()) << (old ? neu.error().message() : old.error().message());
    if (!old) {
      EXPECT_EQ(neu.error().message(), old.error().message());
      continue;
    }
    EXPECT_TRUE(reads_alike(*neu, *old));
    EXPECT_EQ(verdict(graph_record::check_node(*neu)), verdict(graph_index::check_node(*old)));
    EXPECT_EQ(verdict(graph_record::check_edge(*neu)), verdict(graph_index::check_edge(*old)));
    EXPECT_EQ(verdict(graph_record::check_edge(*neu, "acme")),
              verdict(graph_index::check_edge(*old, std::string_view("acme"))));
    kept.emplace_back(builder.size() - 1, *old);
  }
  // The finished block holds the same records: later lines did not disturb earlier ones.
  const auto block = builder.finish().front();
  ASSERT_EQ(block->size(), kept.size());
  for (const auto& [at, j] : kept) EXPECT_TRUE(reads_alike((*block)[at], j)) << j.dump();
}

TEST(Record, DroppedRecordsLeaveTheOthersWhole) {
  // Every other line is taken back, as a read does with lines that fail validation; the
  // strings shared between records must not point into the bytes dropped with them.
  graph_record::BlockBuilder builder;
  std::vector<json> expect;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < varied_lines().size(); ++i) {
      auto v = builder.add_line(varied_lines()[i]);
      if (!v) continue;
      if ((i + static_cast<std::size_t>(round)) % 2 == 0) {
        builder.drop_last();
      } else {
        expect.push_back(*graph_index::parse_jsonl_value(varied_lines()[i]));
      }
    }
  }
  const auto block = builder.finish().front();
  ASSERT_EQ(block->size(), expect.size());
  for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_TRUE(reads_alike((*block)[i], expect[i]));
}

// A random value with the shapes records have: strings with escapes and non-ASCII text,
// numbers of every kind, nesting.
json random_value(std::mt19937_64& rng, int depth) {
  static const std::vector<std::string> pieces = {"a", "b", "é", "日本", "😀", "\n", "\"", "\\", "\x01",
                                                  "/", " ", "\t", "title", "node_id", "\x7f", "z"};
  auto text = [&] {
    std::string s;
    const auto n = rng() % 8;
    for (std::uint64_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  const auto pick = rng() % (depth > 3 ? 7 : 9);
  switch (pick) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::uint64_t>(rng() >> (rng() % 64));
    case 3: return -static_cast<std::int64_t>(rng() >> (1 + rng() % 63)) - 1;
    case 4: return std::bit_cast<double>(rng() & 0x7FEFFFFFFFFFFFFFULL) * (rng() % 2 ? 1 : -1);
    case 5: return static_cast<double>(static_cast<std::int64_t>(rng() % 2000) - 1000) / 8.0;
    case 6: return text();
    case 7: {
      json a = json::array();
      for (auto n = rng() % 5; n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (auto n = rng() % 6; n > 0; --n) o[text()] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(Record, RandomValuesReadAsTheLineParserReadsThem) {
  std::mt19937_64 rng(60);
  graph_record::BlockBuilder builder;
  for (int i = 0; i < 3000; ++i) {
    const json original = random_value(rng, 0);
    const std::string line = original.dump();
    SCOPED_TRACE(line);
    const auto old = graph_index::parse_jsonl_value(line);
    ASSERT_TRUE(old.has_value());
    const auto neu = builder.add_line(line);
    ASSERT_TRUE(neu.has_value()) << neu.error().message();
    ASSERT_TRUE(reads_alike(*neu, *old));
    // Values made in the process read the same once stored.
    const auto own = graph_record::block_of(*old);
    ASSERT_EQ((*own)[0].dump(), old->dump());
  }
}

TEST(Record, TypedReadsFallBack) {
  const auto block = graph_record::block_of(
      json::parse(R"({"s":"x","n":-3,"u":7,"d":2.5,"b":true,"z":null,"o":{"k":"v"},"a":[1]})"));
  const Value r = (*block)[0];
  EXPECT_EQ(r.str("s", "-"), "x");
  EXPECT_EQ(r.str("n", "-"), "-");
  EXPECT_EQ(r.str("missing", "-"), "-");
  EXPECT_EQ(r["n"].int64(), -3);
  EXPECT_EQ(r["n"].uint64(), std::nullopt);
  EXPECT_EQ(r["u"].uint64(), 7u);
  EXPECT_EQ(r["u"].int64(), 7);
  EXPECT_EQ(r["d"].int64(), std::nullopt);
  EXPECT_EQ(r["d"].number(), 2.5);
  EXPECT_EQ(r["s"].number(), std::nullopt);
  EXPECT_TRUE(r["b"].boolean(false));
  EXPECT_TRUE(r["s"].boolean(true));
  EXPECT_TRUE(r["z"].is_null());
  EXPECT_TRUE(r.contains("z"));
  EXPECT_FALSE(r.contains("y"));
  EXPECT_EQ(r["o"]["k"].str(), "v");
  EXPECT_TRUE(r["o"]["k"]["deeper"].is_null());
  EXPECT_TRUE(r["a"][5].is_null());
  EXPECT_TRUE(r["s"][std::size_t{0}].is_null());
  EXPECT_EQ(Value().dump(), "null");
  EXPECT_EQ(Value().size(), 0u);
}

// The valid records of a store file, read the new way, are the records the store hands out.
TEST(Record, ValidRecordsOfAFileAreTheStoresRecords) {
  test_support::TempDir dir;
  const auto root = dir.path() / "graph";
  capture::GraphStore store{capture::GraphStoreOptions{.root = root}};
  std::string nodes, edges;
  for (const auto& line : varied_lines()) {
    if (line.find('\xff') != std::string::npos) continue;  // a file that is not UTF-8 is skipped whole
    nodes += line + "\n";
    edges += line + "\r\n";
  }
  nodes += varied_lines()[0].substr(0, 40);  // a torn last line
  {
    std::ofstream(root / "acme.jsonl", std::ios::binary) << nodes;
    std::ofstream(root / "edges" / "acme.jsonl", std::ios::binary) << edges;
  }
  const auto check = [](const capture::RecordList& old, const graph_record::Blocks& neu) {
    ASSERT_EQ(neu.size(), 1u);
    ASSERT_EQ(neu[0]->size(), old.size());
    for (std::size_t i = 0; i < old.size(); ++i) EXPECT_TRUE(reads_alike((*neu[0])[i], old[i]));
  };
  check(*store.read_all(), graph_record::read_valid(false, nodes));
  check(*store.read_edges_all(), graph_record::read_valid(true, edges, "acme"));
  EXPECT_FALSE(store.read_all()->empty());
  EXPECT_FALSE(store.read_edges_all()->empty());
}

}  // namespace
}  // namespace record_test
