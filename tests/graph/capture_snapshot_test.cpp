// Snapshots of the read cache: shared runs, never copied for a holder, and read like a vector.
#include "graph/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <numeric>

#include "support/temp_home.hpp"

namespace capture_snapshot_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json node(const std::string& startup, std::size_t i) {
  return json{{"schema_version", 1},
              {"node_id", fmt::format("{}/work_item/{}", startup, i)},
              {"startup_id", startup},
              {"node_type", "work_item"},
              {"provenance", "inferred"},
              {"created_at", "2024-05-01T10:00:00Z"},
              {"title", fmt::format("Item {}", i)}};
}

void append_raw(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

capture::GraphStoreOptions at(const fs::path& root) {
  capture::GraphStoreOptions o;
  o.root = root;
  return o;
}

struct Graph {
  test_support::TempHome home;
  fs::path root = home.path() / "graph";
  Graph() { fs::create_directories(root / "edges"); }
  capture::Records full_read() const {
    capture::GraphStore fresh(at(root));
    return fresh.read_all_with_report().records;
  }
};

// The fault this guards against: a refresh that deep-copied every record whenever a reader
// still held the previous snapshot (seconds at a million nodes).
TEST(Snapshots, AHeldSnapshotSharesItsRecordsWithTheNextOne) {
  Graph g;
  std::string lines;
  for (std::size_t i = 0; i < 500; ++i) lines += node("acme", i).dump() + "\n";
  append_raw(g.root / "acme.jsonl", lines);
  append_raw(g.root / "beta.jsonl", node("beta", 0).dump() + "\n");
  capture::GraphStore store(at(g.root));
  const auto held = store.read_all();
  const capture::Records before = held->to_records();

  struct Step {
    const char* what;
    std::string file, bytes;
  } steps[] = {
      {"one line", "acme.jsonl", node("acme", 500).dump() + "\n"},
      {"a torn line", "acme.jsonl", node("acme", 501).dump().substr(0, 20)},
      {"the torn line's rest", "acme.jsonl", node("acme", 501).dump().substr(20) + "\n"},
      {"another file", "beta.jsonl", node("beta", 1).dump() + "\n"},
      {"an invalid line", "beta.jsonl", "{\"schema_version\":2}\n"},
  };
  auto previous = held;
  for (const auto& step : steps) {
    append_raw(g.root / step.file, step.bytes);
    const auto next = store.read_all();
    ASSERT_NE(next, previous) << step.what;
    EXPECT_EQ(*next, g.full_read()) << step.what;
    // The records of the held snapshot are the very objects the new one hands out; only a
    // few from small runs, merged as appends accumulate, may have been copied once.
    std::size_t copied = 0;
    for (const auto& r : *held) {
      const std::size_t at = next->index_of(&r);
      if (at == capture::RecordList::npos) {
        ++copied;
        continue;
      }
      EXPECT_EQ(&(*next)[at], &r);
    }
    EXPECT_LE(copied, 2u) << step.what;
    previous = next;
  }
  EXPECT_EQ(*held, before);  // and it never changed under its holder
}

TEST(Snapshots, ManySmallAppendsKeepFewRunsAndTheFullReadsRecords) {
  Graph g;
  capture::GraphStore store(at(g.root));
  std::vector<capture::RecordsSnapshot> kept;  // some held, as views do, some dropped
  std::size_t most_runs = 0;
  for (std::size_t i = 0; i < 3000; ++i) {
    append_raw(g.root / (i % 5 ? "acme.jsonl" : "beta.jsonl"), node(i % 5 ? "acme" : "beta", i).dump() + "\n");
    const auto snap = store.read_all();
    ASSERT_EQ(snap->size(), i + 1);
    most_runs = std::max(most_runs, snap->runs().size());
    if (i % 97 == 0) kept.push_back(snap);
    if (i % 500 == 499) {
      EXPECT_EQ(*snap, g.full_read()) << "after " << i + 1;
    }
  }
  // Logarithmic per file, well under one run per append.
  EXPECT_LE(most_runs, 40u);
  for (std::size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(kept[k]->size(), k * 97 + 1);
}

// What a reader keeping an index of the last snapshot may keep of it after each change.
TEST(Snapshots, SharedPrefixCountsTheRecordsANewSnapshotKeepsInPlace) {
  Graph g;
  std::string lines;
  for (std::size_t i = 0; i < 5000; ++i) lines += node("acme", i).dump() + "\n";
  append_raw(g.root / "acme.jsonl", lines);
  capture::GraphStore store(at(g.root));
  auto previous = store.read_all();
  EXPECT_EQ(previous->shared_prefix(*previous), previous->size());
  EXPECT_EQ(previous->shared_prefix(capture::RecordList{}), 0u);
  std::size_t next_id = 5000;
  for (int k = 0; k < 50; ++k) {
    append_raw(g.root / "acme.jsonl", node("acme", next_id++).dump() + "\n");
    const auto now = store.read_all();
    const std::size_t kept = now->shared_prefix(*previous);
    // The cold read's run is never merged again; only small runs after it may be.
    EXPECT_GE(kept, 5000u) << "append " << k;
    EXPECT_LE(kept, previous->size()) << "append " << k;
    for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(&(*now)[i], &(*previous)[i]) << "append " << k;
    previous = now;
  }
  // A file replaced shares nothing with what was read of it before.
  const fs::path part = g.root / "acme.part";
  {
    std::ofstream out(part, std::ios::binary);
    out << node("acme", 0).dump() << "\n";
  }
  fs::rename(part, g.root / "acme.jsonl");
  EXPECT_EQ(store.read_all()->shared_prefix(*previous), 0u);
}

// The list reads as the vector of its records would, whatever its runs.
TEST(Snapshots, ARecordListReadsLikeTheVectorOfItsRecords) {
  const std::vector<std::vector<std::size_t>> layouts = {
      {}, {0}, {1}, {4}, {0, 0}, {1, 0, 2}, {3, 1, 1, 0, 5}, {1, 1, 1, 1, 1, 1}};
  for (const auto& layout : layouts) {
    const std::string name = fmt::format("runs {}", fmt::join(layout, ","));
    capture::RecordList list;
    capture::Records want;
    for (const auto n : layout) {
      capture::Records run;
      for (std::size_t k = 0; k < n; ++k) run.push_back(json{{"i", want.size() + k}});
      want.insert(want.end(), run.begin(), run.end());
      list.append_run(std::make_shared<const capture::Records>(std::move(run)));
    }
    ASSERT_EQ(list.size(), want.size()) << name;
    EXPECT_EQ(list.empty(), want.empty()) << name;
    EXPECT_EQ(list, want) << name;
    EXPECT_TRUE(std::equal(list.rbegin(), list.rend(), want.rbegin(), want.rend())) << name;
    EXPECT_EQ(list.end() - list.begin(), static_cast<std::ptrdiff_t>(want.size())) << name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(list[i], want[i]) << name << " at " << i;
      EXPECT_EQ(*(list.begin() + static_cast<std::ptrdiff_t>(i)), want[i]) << name << " at " << i;
      EXPECT_EQ(*(list.end() - static_cast<std::ptrdiff_t>(want.size() - i)), want[i]) << name;
      EXPECT_EQ(list.index_of(&list[i]), i) << name;
    }
    if (!want.empty()) {
      EXPECT_EQ(list.front(), want.front()) << name;
      EXPECT_EQ(list.back(), want.back()) << name;
      auto it = list.end();
      --it;
      EXPECT_EQ(*it, want.back()) << name;
    }
    // Sorted by "i", so a binary search over the list's iterators finds each record.
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto found = std::lower_bound(list.begin(), list.end(), i, [](const json& r, std::size_t v) {
        return r["i"].get<std::size_t>() < v;
      });
      EXPECT_EQ(found - list.begin(), static_cast<std::ptrdiff_t>(i)) << name;
    }
    const json foreign{{"i", 0}};
    EXPECT_EQ(list.index_of(&foreign), capture::RecordList::npos) << name;
    EXPECT_THROW((void)list.at(want.size()), std::out_of_range) << name;
  }
}

}  // namespace
}  // namespace capture_snapshot_test
