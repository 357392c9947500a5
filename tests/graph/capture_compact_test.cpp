// The store's compact snapshots: the records of the nlohmann snapshots, in the same order,
// through appends, torn and completed lines, rewrites and held snapshots.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "graph/capture.hpp"
#include "support/temp_home.hpp"

namespace capture_compact_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json node(const std::string& startup, std::size_t i, const std::string& title = {}) {
  return json{{"schema_version", 1},
              {"node_id", fmt::format("{}/work_item/{}", startup, i)},
              {"startup_id", startup},
              {"node_type", "work_item"},
              {"provenance", "inferred"},
              {"created_at", "2024-05-01T10:00:00Z"},
              {"title", title.empty() ? fmt::format("Item {} — “ü” \\ \"q\"", i) : title},
              {"n", static_cast<std::int64_t>(i) - 3},
              {"f", 0.5 * static_cast<double>(i)}};
}

json edge(const std::string& startup, std::size_t i) {
  return json{{"schema_version", 1},
              {"edge_id", fmt::format("{}/a/{}__relates__{}/b/{}", startup, i, startup, i)},
              {"from", fmt::format("{}/a/{}", startup, i)},
              {"to", fmt::format("{}/b/{}", startup, i)},
              {"kind", "relates"},
              {"provenance", "inferred"}};
}

void append_raw(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Equal records, equal order, byte-equal text.
::testing::AssertionResult same_records(const capture::RecordList& trees, const graph_record::List& compact) {
  if (trees.size() != compact.size())
    return ::testing::AssertionFailure() << trees.size() << " records vs " << compact.size();
  std::size_t i = 0;
  for (const graph_record::Value v : compact) {
    if (v.dump() != trees[i].dump())
      return ::testing::AssertionFailure() << "record " << i << ": " << v.dump() << " vs " << trees[i].dump();
    if (compact.index_of(v) != i) return ::testing::AssertionFailure() << "index_of " << i;
    if (!compact[i].same(v)) return ::testing::AssertionFailure() << "operator[] " << i;
    ++i;
  }
  return ::testing::AssertionSuccess();
}

struct Graph {
  test_support::TempDir dir;
  fs::path root = dir.path() / "graph";
  capture::GraphStore store{[&] {
    capture::GraphStoreOptions o;
    o.root = root;
    return o;
  }()};
  void check() {
    const auto trees = store.read_all();
    const auto compact = store.records();
    EXPECT_TRUE(same_records(*trees, *compact));
    EXPECT_TRUE(same_records(*store.read_edges_all(), *store.edge_records()));
    // A second read with nothing written hands out the same snapshot.
    EXPECT_EQ(store.records(), compact);
  }
};

TEST(CompactSnapshots, FollowTheTreeSnapshotsThroughEveryKindOfChange) {
  Graph g;
  g.check();  // empty folders
  std::string lines;
  for (std::size_t i = 0; i < 300; ++i) lines += node("acme", i).dump() + "\n";
  lines += "not json\n\n{\"schema_version\":2}\n";
  append_raw(g.root / "acme.jsonl", lines);
  g.check();

  // Appends through the store, one and many.
  ASSERT_TRUE(g.store.append("acme", node("acme", 1000)));
  g.check();
  capture::Records batch;
  for (std::size_t i = 0; i < 40; ++i) batch.push_back(node("beta", i));
  g.store.append_batch("beta", batch);
  ASSERT_TRUE(g.store.append_edge("acme", edge("acme", 1)));
  g.check();

  // A torn last line, then its completion.
  const std::string whole = node("acme", 2000).dump();
  append_raw(g.root / "acme.jsonl", whole.substr(0, 30));
  g.check();
  append_raw(g.root / "acme.jsonl", whole.substr(30) + "\n");
  g.check();

  // Many small appends (blocks are merged as they grow).
  for (std::size_t i = 0; i < 60; ++i) ASSERT_TRUE(g.store.append("acme", node("acme", 3000 + i)));
  g.check();
  EXPECT_LT(g.store.records()->runs().size(), 20u);

  // A file rewritten in place with other bytes, and a file replaced by a shorter one.
  {
    std::ofstream(g.root / "beta.jsonl", std::ios::binary | std::ios::trunc) << node("beta", 7, "rewritten").dump() << "\n";
  }
  g.check();
  fs::remove(g.root / "beta.jsonl");
  g.check();

  // An edge without startup_id in acme's edge file, and a file that is not UTF-8.
  append_raw(g.root / "edges" / "acme.jsonl",
             R"({"schema_version":1,"edge_id":"x","from":"beta/a","to":"beta/b","kind":"blocks","provenance":"inferred"})"
             "\n");
  append_raw(g.root / "gamma.jsonl", node("gamma", 1).dump() + "\n\xff\n");
  g.check();
}

// A file large enough to be read and checked in ranges side by side (tens of MiB) gives the
// records a plain reading of its bytes gives, with multi-byte characters wherever a range may
// be cut and a torn last line; one ill-formed byte anywhere, a sequence cut short in the
// middle included, leaves the whole file out as before.
TEST(CompactSnapshots, ALargeFileReadInRangesGivesThePlainReadsRecords) {
  std::string text;
  for (std::size_t i = 0; text.size() < (std::size_t{20} << 20); ++i)
    text += node("acme", i, fmt::format("€ item {} {}", i, std::string(i % 50, 'x'))).dump() + "\n";
  const std::string torn = node("acme", 999999).dump().substr(0, 40);
  struct Case {
    const char* name;
    std::size_t at;     // where the bytes are put, as a share of the file in eighths (0: none)
    std::string bytes;  // written over the file there
    bool valid;
  };
  const Case cases[] = {{"valid", 0, "", true},
                        {"a stray continuation byte in the middle", 4, "\x80", false},
                        {"a sequence cut short at a quarter", 2, "\xe2\x82x", false},
                        {"an ill-formed byte near the end", 7, "\xff", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    std::string bytes = text;
    if (c.at) {
      // Inside a title, so the line stays JSON but for the bytes.
      const std::size_t title = bytes.find("\"title\":\"", bytes.size() * c.at / 8) + 9;
      bytes.replace(title, c.bytes.size(), c.bytes);
    }
    append_raw(g.root / "acme.jsonl", bytes + torn);
    const auto records = g.store.records();
    if (!c.valid) {
      EXPECT_EQ(records->size(), 0u);
      continue;
    }
    graph_record::List plain;
    for (auto& block : graph_record::read_valid(false, bytes)) plain.append_run(std::move(block));
    ASSERT_EQ(records->size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_EQ((*records)[i].dump(), plain[i].dump()) << "record " << i;
    g.check();
  }
}

TEST(CompactSnapshots, AHeldSnapshotStaysAsItWasAndSharesItsBlocks) {
  Graph g;
  std::string lines;
  for (std::size_t i = 0; i < 5000; ++i) lines += node("acme", i).dump() + "\n";
  append_raw(g.root / "acme.jsonl", lines);
  const auto held = g.store.records();
  const std::string first = (*held)[0].dump();
  ASSERT_TRUE(g.store.append("acme", node("acme", 99999)));
  const auto next = g.store.records();
  EXPECT_EQ(held->size(), 5000u);
  EXPECT_EQ(next->size(), 5001u);
  EXPECT_EQ((*held)[0].dump(), first);
  EXPECT_EQ(next->shared_prefix(*held), 5000u);
  EXPECT_EQ((*next)[0].block(), (*held)[0].block());
}

TEST(CompactSnapshots, ALargeFileReadInStretchesKeepsLineOrder) {
  Graph g;
  std::string lines;
  // Past the size that is read in parallel stretches, with invalid lines among the valid ones.
  for (std::size_t i = 0; i < 12000; ++i) {
    lines += node("acme", i, fmt::format("{} {}", i, std::string(i % 97, 'x'))).dump() + "\n";
    if (i % 1000 == 999) lines += "{\"torn\":\n";
  }
  ASSERT_GT(lines.size(), 2u << 20);
  append_raw(g.root / "acme.jsonl", lines);
  g.check();
  EXPECT_EQ(g.store.records()->size(), 12000u);
}

TEST(CompactSnapshots, ConcurrentReadersGetCompleteSnapshots) {
  Graph g;
  std::string lines;
  for (std::size_t i = 0; i < 2000; ++i) lines += node("acme", i).dump() + "\n";
  append_raw(g.root / "acme.jsonl", lines);
  std::vector<std::thread> readers;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        const auto snap = g.store.records();
        if (snap->size() < 2000) bad = true;
        for (std::size_t i = 0; i < snap->size(); i += 97)
          if (!(*snap)[i].is_object()) bad = true;
      }
    });
  for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(g.store.append("acme", node("acme", 5000 + i)));
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad.load());
  g.check();
}

}  // namespace
}  // namespace capture_compact_test
