#include "graph/capture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <functional>
#include <set>
#include <thread>

#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace capture_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

json node(const std::string& startup, const std::string& id, std::string title = "A title") {
  return json{{"schema_version", 1},        {"node_id", id},
              {"startup_id", startup},      {"node_type", "work_item"},
              {"provenance", "inferred"},   {"created_at", "2024-05-01T10:00:00Z"},
              {"title", std::move(title)}};
}

json edge(const std::string& from, const std::string& to) {
  return json{{"schema_version", 1}, {"edge_id", from + "__relates__" + to},
              {"from", from},        {"to", to},
              {"kind", "relates"},   {"provenance", "inferred"}};
}

json with_kind(json e) {
  e["kind"] = "Blocks";
  return e;
}

std::vector<std::string> lines_of(const fs::path& p) {
  const std::string text = read_file(p);
  std::vector<std::string> out;
  for (auto l : graph_index::split_lines(text)) out.emplace_back(l);
  return out;
}

// A folder on tmpfs when there is one: the process tests sync thousands of times.
class FastDir {
 public:
  FastDir() {
    std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string tmpl = base + "/plorin-graph-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~FastDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

capture::GraphStoreOptions at(const fs::path& root) {
  capture::GraphStoreOptions o;
  o.root = root;
  o.lock_wait = 200ms;
  o.lock_retry = 5ms;
  return o;
}

class Store : public ::testing::Test {
 protected:
  test_support::TempHome home;
  capture::GraphStore store{at(paths::app_dir() / "graph")};
  fs::path root() const { return store.root(); }
};

TEST_F(Store, DefaultRootIsInTheApplicationFolder) {
  capture::GraphStore def;
  EXPECT_EQ(def.root(), home.path() / ".local/share/VeskelAI/graph");
  EXPECT_TRUE(fs::is_directory(def.root() / "edges"));
  EXPECT_EQ(def.edge_file_for("acme"), def.root() / "edges/acme.jsonl");
}

TEST_F(Store, AppendWritesOneCompactLineOnceAndCleansItsLock) {
  const json n = node("acme", "acme/work_item/1");
  ASSERT_TRUE(store.append("acme", n));
  ASSERT_TRUE(store.append("acme", n));
  EXPECT_EQ(lines_of(root() / "acme.jsonl"), std::vector<std::string>{n.dump()});
  EXPECT_FALSE(fs::exists(root() / ".acme.jsonl.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((root() / "acme.jsonl").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_TRUE(store.has("acme", "acme/work_item/1"));
  EXPECT_FALSE(store.has("acme", "acme/work_item/2"));
}

TEST_F(Store, RefusesWithoutTouchingAnyFile) {
  struct Case {
    std::string startup;
    json record;
    std::string error;  // prefix
  } cases[] = {
      {"acme", node("beta", "beta/x/1"), "startup_id mismatch: argument acme, record beta"},
      {"acme", json{{"schema_version", 2}}, "unsupported schema_version: 2"},
      {"acme", node("acme", "acme/x/1", "  "), "title has the wrong type"},
      {"a/b", node("a/b", "a/b/x"), "GraphStore refuses startup id \"a/b\""},
      {"", node("", "x"), "GraphStore refuses startup id \"\""},
      {"..", node("..", "x"), "GraphStore refuses startup id \"..\""},
      {".hidden", node(".hidden", "x"), "GraphStore refuses startup id \".hidden\""},
      {std::string("a\0b", 3), node(std::string("a\0b", 3), "x"), "GraphStore refuses startup id \"a\\u0000b\""},
      {"a\nb", node("a\nb", "x"), "GraphStore refuses startup id \"a\\nb\""},
      {std::string(244, 'a'), node(std::string(244, 'a'), "x"), "GraphStore refuses startup id"},
  };
  for (const auto& c : cases) {
    auto r = store.append(c.startup, c.record);
    ASSERT_FALSE(r) << c.startup;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_FALSE(store.has(c.startup, "x"));
  }
  EXPECT_TRUE(store.append(std::string(243, 'a'), node(std::string(243, 'a'), "x")));
  fs::remove(store.node_file_for(std::string(243, 'a')));
  // Nothing but the two empty folders.
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(root().parent_path()))
    entries.push_back(e.path());
  EXPECT_EQ(entries.size(), 2u) << entries.back();
  EXPECT_FALSE(store.append_edge("a/b", edge("a/1", "a/2")));
}

TEST_F(Store, DuplicateFoundOnADamagedLineIsNotWrittenAgain) {
  // The id is on a line that fails validation (no title): it still counts as stored.
  const std::string damaged = R"({"node_id":"acme/x/1","schema_version":1})";
  write_file(root() / "acme.jsonl", damaged + "\n");
  EXPECT_TRUE(store.append("acme", node("acme", "acme/x/1")));
  EXPECT_EQ(lines_of(root() / "acme.jsonl"), std::vector<std::string>{damaged});
}

TEST_F(Store, SeesWhatOtherWritersAppended) {
  capture::GraphStore other(at(root()));
  ASSERT_TRUE(store.append("acme", node("acme", "acme/x/1")));  // hydrates `store`
  ASSERT_TRUE(other.append("acme", node("acme", "acme/x/2")));
  ASSERT_TRUE(other.append_edge("acme", edge("acme/x/1", "acme/x/2")));
  EXPECT_TRUE(store.has("acme", "acme/x/2"));        // found in the file
  ASSERT_TRUE(store.append("acme", node("acme", "acme/x/2")));  // and not written twice
  EXPECT_EQ(lines_of(root() / "acme.jsonl").size(), 2u);
  // has_edge answers from the id set, filled from the file on first use.
  EXPECT_TRUE(store.has_edge("acme", "acme/x/1__relates__acme/x/2"));
  ASSERT_TRUE(store.append_edge("acme", edge("acme/x/1", "acme/x/2")));
  EXPECT_EQ(lines_of(root() / "edges/acme.jsonl").size(), 1u);
}

// The duplicate test reads the file's lines rather than a list of ids held in memory: what it
// finds must be what a scan of the whole file finds, on files written by another writer before
// the store first looked, whatever their lines hold.
TEST_F(Store, DuplicateTestsFindWhatTheFileHolds) {
  const std::string valid_1 = node("acme", "acme/x/1").dump();
  const std::string escaped = node("acme", "acme/x/\"q\"").dump();
  const std::string twice = R"({"created_at":"t","node_id":"acme/x/first","node_id":"acme/x/last","node_type":"work_item","provenance":"inferred","schema_version":1,"startup_id":"acme","title":"T"})";
  const std::string invalid = R"({"node_id":"acme/x/invalid","schema_version":1})";
  const std::string torn = R"({"node_id":"acme/x/torn","schema_version":1,"ti)";
  const std::string in_text = node("acme", "acme/x/outer", R"(mentions "node_id":"acme/x/inner")").dump();
  std::string many;
  for (int i = 0; i < 3000; ++i) many += node("acme", fmt::format("acme/many/{}", i)).dump() + "\n";
  struct Check {
    std::string id;
    bool has;          // has(): any JSON-object line carries the id
    bool appended;     // append() of a node with the id writes a line
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Check> checks;
  };
  const std::vector<Case> cases = {
      {"lines of every kind",
       valid_1 + "\n" + escaped + "\n" + twice + "\n" + invalid + "\n" + torn + "\n" + in_text + "\n",
       {{"acme/x/1", true, false},
        {"acme/x/\"q\"", true, false},
        {"acme/x/last", true, false},
        {"acme/x/first", false, true},
        {"acme/x/invalid", true, false},
        {"acme/x/torn", false, true},
        {"acme/x/outer", true, false},
        {"acme/x/inner", false, true},
        {"acme/x/none", false, true}}},
      {"many lines, first, middle and last",
       many,
       {{"acme/many/0", true, false}, {"acme/many/1500", true, false}, {"acme/many/2999", true, false},
        {"acme/many/3000", false, true}, {"acme/many/", false, true}}},
      {"an unterminated valid last line counts once read", valid_1 + "\n" + node("acme", "acme/x/end").dump(),
       {{"acme/x/end", true, false}, {"acme/x/1", true, false}}},
      {"an empty file", "", {{"acme/x/1", false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root() / "acme.jsonl";
    for (const bool ask_first : {true, false}) {
      SCOPED_TRACE(ask_first ? "has() first" : "append() first");
      write_file(file, c.text);
      capture::GraphStore fresh(at(root()));
      for (const Check& k : c.checks) {
        SCOPED_TRACE(k.id);
        if (ask_first) EXPECT_EQ(fresh.has("acme", k.id), k.has);
        const auto before = read_file(file).size();
        ASSERT_TRUE(fresh.append("acme", node("acme", k.id)));
        EXPECT_EQ(read_file(file).size() > before, k.appended);
        EXPECT_TRUE(fresh.has("acme", k.id));
      }
      fs::remove(file);
    }
  }
}

// has_edge answers from the ids known stored: the valid lines read when the startup was first
// looked at, and what this store appended or found since; an id on an invalid line is not one.
TEST_F(Store, KnownEdgeIdsAreTheValidLinesReadAtFirstUse) {
  const json e1 = edge("acme/x/1", "acme/x/2");
  json bad = edge("acme/x/1", "acme/x/3");
  bad.erase("kind");
  write_file(root() / "edges/acme.jsonl", e1.dump() + "\n" + bad.dump() + "\n");
  capture::GraphStore fresh(at(root()));
  EXPECT_TRUE(fresh.has_edge("acme", e1["edge_id"]));
  EXPECT_FALSE(fresh.has_edge("acme", bad["edge_id"]));
  // Another writer's edge after the first look is not known until this store meets it.
  const json e2 = edge("acme/x/2", "acme/x/3");
  capture::GraphStore other(at(root()));
  ASSERT_TRUE(other.append_edge("acme", e2));
  EXPECT_FALSE(fresh.has_edge("acme", e2["edge_id"]));
  ASSERT_TRUE(fresh.append_edge("acme", e2));  // found in the file: not written twice
  EXPECT_TRUE(fresh.has_edge("acme", e2["edge_id"]));
  EXPECT_EQ(lines_of(root() / "edges/acme.jsonl").size(), 3u);
  // A file that is not UTF-8 holds no known ids, though its lines still count as stored.
  write_file(root() / "edges/beta.jsonl", edge("beta/x/1", "beta/x/2").dump() + "\n\xff\n");
  EXPECT_FALSE(fresh.has_edge("beta", "beta/x/1__relates__beta/x/2"));
  ASSERT_TRUE(fresh.append_edge("beta", edge("beta/x/1", "beta/x/2")));
  EXPECT_EQ(lines_of(root() / "edges/beta.jsonl").size(), 2u);
}

TEST_F(Store, EdgeBelongsToTheStartupItIsAppendedUnder) {
  json e = edge("beta/x/1", "gamma/y/2");
  e["startup_id"] = "beta";
  ASSERT_TRUE(store.append_edge("acme", e));
  EXPECT_EQ(lines_of(root() / "edges/acme.jsonl"), std::vector<std::string>{e.dump()});
  EXPECT_TRUE(store.has_edge("acme", e["edge_id"]));
  EXPECT_FALSE(store.has_edge("beta", e["edge_id"]));
  auto bad = store.append_edge("acme", with_kind(e));
  EXPECT_EQ(bad.error(), "bad edge kind: Blocks");
}

TEST_F(Store, AppendAfterATornLineStartsANewLine) {
  write_file(root() / "acme.jsonl", node("acme", "acme/x/1").dump() + "\n{\"node_id\":\"acme/x/");
  ASSERT_TRUE(store.append("acme", node("acme", "acme/x/2")));
  const auto lines = lines_of(root() / "acme.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"node_id\":\"acme/x/");
  EXPECT_EQ(lines[2], node("acme", "acme/x/2").dump());
  EXPECT_EQ(store.read_all()->size(), 2u);
}

// What appending the records one after another gives: the outcomes and the file's lines.
struct OneByOne {
  std::vector<std::string> outcomes;  // "" for success, else the error
  std::vector<std::string> lines;
};
std::string outcome(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }

TEST_F(Store, BatchAppendMatchesAppendingOneByOne) {
  const json stored = node("acme", "acme/x/stored");
  const json bad_schema = json{{"schema_version", 2}};
  struct Case {
    std::string what;
    std::string before;  // the file's bytes before the batch
    capture::Records batch;
  } cases[] = {
      {"order kept", "", {node("acme", "acme/x/3"), node("acme", "acme/x/1"), node("acme", "acme/x/2")}},
      {"duplicates of stored and of the batch",
       stored.dump() + "\n",
       {node("acme", "acme/x/1"), stored, node("acme", "acme/x/1", "again"), node("acme", "acme/x/2")}},
      {"refused records skipped",
       "",
       {node("acme", "acme/x/1"), bad_schema, node("beta", "beta/x/1"), node("acme", "acme/x/1", "  "),
        node("acme", "acme/x/2")}},
      {"torn last line first", stored.dump().substr(0, 25), {node("acme", "acme/x/1"), node("acme", "acme/x/2")}},
      {"only duplicates", stored.dump() + "\n", {stored, stored}},
      {"only refusals", "", {bad_schema}},
      {"empty batch", "", {}},
  };
  for (const auto& c : cases) {
    FastDir a, b;
    if (!c.before.empty()) {
      write_file(a.path() / "acme.jsonl", c.before);
      write_file(b.path() / "acme.jsonl", c.before);
    }
    capture::GraphStore one(at(a.path())), batch(at(b.path()));
    OneByOne want, got;
    for (const auto& r : c.batch) want.outcomes.push_back(outcome(one.append("acme", r)));
    for (const auto& r : batch.append_batch("acme", c.batch)) got.outcomes.push_back(outcome(r));
    if (fs::exists(a.path() / "acme.jsonl")) want.lines = lines_of(a.path() / "acme.jsonl");
    if (fs::exists(b.path() / "acme.jsonl")) got.lines = lines_of(b.path() / "acme.jsonl");
    EXPECT_EQ(got.outcomes, want.outcomes) << c.what;
    EXPECT_EQ(got.lines, want.lines) << c.what;
    EXPECT_EQ(*batch.read_all(), *one.read_all()) << c.what;
    for (const auto& r : c.batch)
      if (r.contains("node_id") && r["node_id"].is_string()) {
        EXPECT_EQ(batch.has("acme", r["node_id"]), one.has("acme", r["node_id"])) << c.what;
      }
    EXPECT_FALSE(fs::exists(b.path() / ".acme.jsonl.lock")) << c.what;
  }
}

TEST_F(Store, EdgeBatchMatchesAppendingOneByOne) {
  const capture::Records batch = {edge("acme/a", "acme/b"), with_kind(edge("acme/a", "acme/c")),
                                  edge("acme/a", "acme/b"), edge("acme/b", "acme/c")};
  FastDir a, b;
  capture::GraphStore one(at(a.path())), many(at(b.path()));
  std::vector<std::string> want, got;
  for (const auto& e : batch) want.push_back(outcome(one.append_edge("acme", e)));
  for (const auto& r : many.append_edge_batch("acme", batch)) got.push_back(outcome(r));
  EXPECT_EQ(got, want);
  EXPECT_EQ(lines_of(b.path() / "edges/acme.jsonl"), lines_of(a.path() / "edges/acme.jsonl"));
  EXPECT_TRUE(many.has_edge("acme", "acme/b__relates__acme/c"));
}

TEST_F(Store, BatchAgainstAHeldLockFailsWhatItWouldWriteAndWritesNothing) {
  ASSERT_TRUE(store.append("acme", node("acme", "acme/x/stored")));
  write_file(root() / ".acme.jsonl.lock", fmt::format("pid={}\ncreated_at_ms=1\ntarget=x\n", ::getpid()));
  const auto before = read_file(root() / "acme.jsonl");
  const auto out = store.append_batch(
      "acme", {node("acme", "acme/x/1"), json{{"schema_version", 2}}, node("acme", "acme/x/2")});
  ASSERT_EQ(out.size(), 3u);
  ASSERT_FALSE(out[0]);
  EXPECT_NE(out[0].error().find("locked"), std::string::npos) << out[0].error();
  EXPECT_TRUE(out[1].error().starts_with("unsupported schema_version")) << out[1].error();
  EXPECT_EQ(out[2].error(), out[0].error());
  EXPECT_EQ(read_file(root() / "acme.jsonl"), before);
  EXPECT_FALSE(store.has("acme", "acme/x/1"));
  fs::remove(root() / ".acme.jsonl.lock");
  EXPECT_TRUE(store.append_batch("acme", {node("acme", "acme/x/1")}).front());
  EXPECT_TRUE(store.has("acme", "acme/x/1"));
}

TEST_F(Store, BatchSeesWhatAnotherWriterAppendedMeanwhile) {
  ASSERT_TRUE(store.append("acme", node("acme", "acme/x/0")));
  capture::GraphStore other(at(root()));
  ASSERT_TRUE(other.append("acme", node("acme", "acme/x/1")));
  ASSERT_TRUE(store.append_batch("acme", {node("acme", "acme/x/1"), node("acme", "acme/x/2")}).back());
  EXPECT_EQ(lines_of(root() / "acme.jsonl").size(), 3u);  // x/1 not written twice
}

TEST_F(Store, HeldLockIsReportedAndStaleOnesAreTakenOver) {
  const fs::path lock = root() / ".acme.jsonl.lock";
  write_file(lock, fmt::format("pid={}\ncreated_at_ms=1\ntarget=x\n", ::getpid()));
  auto r = store.append("acme", node("acme", "acme/x/1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GraphStore node JSONL is locked by another writer at " + lock.string() +
                           "; retry after the current write finishes");
  EXPECT_FALSE(fs::exists(root() / "acme.jsonl"));
  // Past 120 s it is stale whoever wrote it.
  const auto old = std::chrono::system_clock::now() - 121s;
  const timespec ts[2] = {{std::chrono::system_clock::to_time_t(old), 0},
                          {std::chrono::system_clock::to_time_t(old), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), ts, 0), 0);
  ASSERT_TRUE(store.append("acme", node("acme", "acme/x/1")));
  EXPECT_FALSE(fs::exists(lock));
  // A lock whose writer is gone does not wait at all.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  write_file(root() / "edges/.acme.jsonl.lock", fmt::format("pid={}\n", gone));
  EXPECT_TRUE(store.append_edge("acme", edge("acme/x/1", "acme/x/2")));
}

TEST_F(Store, ThreadsAppendingAtOnceBothLand) {
  auto o = at(root());
  o.lock_wait = 5s;
  capture::GraphStore shared(o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(shared.append("acme", node("acme", fmt::format("acme/x/{}-{}", t, i))));
    });
  for (auto& t : threads) t.join();
  const auto lines = lines_of(root() / "acme.jsonl");
  EXPECT_EQ(lines.size(), 200u);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 200u);
}

TEST_F(Store, ReadAllServesASharedSnapshotUntilSomethingChanges) {
  ASSERT_TRUE(store.append("acme", node("acme", "acme/x/1")));
  json extra = node("beta", "beta/x/1");
  extra["status"] = "open";
  extra["invalid_at"] = "2024-06-01T00:00:00Z";
  ASSERT_TRUE(store.append("beta", extra));
  const auto first = store.read_all();
  const auto second = store.read_all();
  EXPECT_EQ(first, second);  // the same snapshot: no file was read again
  EXPECT_EQ(first->size(), 2u);
  EXPECT_NE(std::find(first->begin(), first->end(), extra), first->end());

  ASSERT_TRUE(store.append("acme", node("acme", "acme/x/2")));
  const auto third = store.read_all();
  EXPECT_NE(third, second);
  EXPECT_EQ(third->size(), 3u);
  EXPECT_EQ(second->size(), 2u);  // an earlier snapshot never changes
}

TEST_F(Store, ReadAllSkipsWhatIsNotAValidRecord) {
  const std::string a = node("acme", "acme/x/1").dump(), b = node("acme", "acme/x/1", "again").dump();
  write_file(root() / "acme.jsonl", a + "\n" + b + "\nnot json\n" + a.substr(0, 20));
  write_file(root() / "beta.jsonl", std::string("\xff\xfe\n"));
  write_file(root() / "notes.txt", a + "\n");
  write_file(root() / "x.JSONL", a + "\n");
  write_file(root() / "edges/acme.jsonl", edge("beta/a", "beta/b").dump() + "\n");
  const auto nodes = store.read_all();
  ASSERT_EQ(nodes->size(), 2u);  // the same id twice: both returned
  EXPECT_EQ((*nodes)[1]["title"], "again");
  EXPECT_EQ(store.read_edges_all()->size(), 1u);  // valid for acme, whatever its endpoints say

  const auto report = store.read_all_with_report();
  EXPECT_EQ(report.records.size(), 2u);
  ASSERT_EQ(report.inspections.size(), 1u);  // beta.jsonl is not UTF-8: skipped
  EXPECT_EQ(report.inspections[0].partial_write_count, 2u);
  EXPECT_EQ(report.quarantined_records.size(), 2u);
  EXPECT_EQ(report.quarantined_records[1].line_number, 4u);
  const auto edges = store.read_edges_all_with_report();
  EXPECT_EQ(edges.inspections.at(0).record_kind, "edge");
  EXPECT_EQ(edges.inspections.at(0).valid_count, 1u);
}

TEST_F(Store, MissingRootReadsEmpty) {
  capture::GraphStoreOptions o;
  o.root = home.path() / "nowhere";
  capture::GraphStore s(o);
  fs::remove_all(*o.root);
  EXPECT_TRUE(s.read_all()->empty());
  EXPECT_TRUE(s.read_edges_all()->empty());
  EXPECT_FALSE(capture::GraphStore::dir_sig(*o.root));
}

TEST_F(Store, SignatureFollowsCountedFilesOnly) {
  const auto empty = capture::GraphStore::dir_sig(root());
  ASSERT_TRUE(empty);
  write_file(root() / "notes.txt", "x");
  write_file(root() / ".beta.jsonl.lock", "x");
  EXPECT_EQ(capture::GraphStore::dir_sig(root()), empty);
  ASSERT_TRUE(store.append("acme", node("acme", "acme/x/1")));
  const auto one = capture::GraphStore::dir_sig(root());
  EXPECT_NE(one, empty);
  ASSERT_TRUE(store.append_edge("acme", edge("acme/x/1", "acme/x/2")));
  EXPECT_EQ(capture::GraphStore::dir_sig(root()), one);  // edges/ is its own folder
}

TEST_F(Store, FileScanIgnoresValidation) {
  write_file(root() / "f.jsonl", "{\"node_id\":\"n1\"}\nnot json\n[\"n2\"]\n");
  EXPECT_TRUE(capture::jsonl_file_contains_id(root() / "f.jsonl", "node_id", "n1"));
  EXPECT_FALSE(capture::jsonl_file_contains_id(root() / "f.jsonl", "node_id", "n2"));
  EXPECT_FALSE(capture::jsonl_file_contains_id(root() / "none.jsonl", "node_id", "n1"));
}

// ---------------------------------------------------------------------------------------------
// Real processes

// Runs `body` in `n` forked children and returns their exit statuses.
template <class Body>
std::vector<int> run_children(int n, Body body) {
  std::vector<pid_t> pids;
  for (int p = 0; p < n; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body(p));
    pids.push_back(pid);
  }
  std::vector<int> statuses;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    statuses.push_back(status);
  }
  return statuses;
}

// Appends until acknowledged, retrying only the "locked" error as a caller would.
int append_retrying(capture::GraphStore& s, const std::string& startup, const json& n) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto r = s.append(startup, n);
    if (r) return 0;
    if (r.error().find("is locked by another writer") == std::string::npos) {
      fprintf(stderr, "append failed: %s\n", r.error().c_str());
      return 2;
    }
  }
  return 3;
}

// Writers poll a held lock every millisecond here, so the lock idles less between holders.
capture::GraphStoreOptions busy(const fs::path& root) {
  auto o = at(root);
  o.lock_wait = 5s;
  o.lock_retry = 1ms;
  return o;
}

TEST(StoreProcesses, EightWritersNeverInterleaveOrLoseAnAppend) {
  FastDir dir;
  constexpr int kProcs = 8, kAppends = 2000;
  const auto statuses = run_children(kProcs, [&](int p) {
    capture::GraphStore s(busy(dir.path()));
    for (int i = 0; i < kAppends; ++i)
      if (int rc = append_retrying(s, "acme", node("acme", fmt::format("acme/work_item/{}-{}", p, i))))
        return rc;
    return 0;
  });
  for (int st : statuses) ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  const auto text = read_file(dir.path() / "acme.jsonl");
  const auto in = graph_index::inspect_node_jsonl_lines("acme.jsonl", text);
  EXPECT_EQ(in.line_count, static_cast<std::uint64_t>(kProcs * kAppends));
  EXPECT_EQ(in.valid_count, in.line_count);  // every line whole
  EXPECT_TRUE(in.duplicate_record_ids.empty());
  std::set<std::string> ids(in.indexable_record_ids.begin(), in.indexable_record_ids.end());
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kAppends; i += 97)
      EXPECT_TRUE(ids.contains(fmt::format("acme/work_item/{}-{}", p, i)));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcs * kAppends));
  EXPECT_FALSE(fs::exists(dir.path() / ".acme.jsonl.lock"));
}

TEST(StoreProcesses, WritersOfTheSameIdsStoreEachOnce) {
  FastDir dir;
  const auto statuses = run_children(4, [&](int p) {
    capture::GraphStore s(busy(dir.path()));
    for (int i = 0; i < 300; ++i) {
      const int k = p % 2 ? 299 - i : i;  // half of them walk backwards
      if (int rc = append_retrying(s, "acme", node("acme", fmt::format("acme/x/{}", k)))) return rc;
      if (!s.has("acme", fmt::format("acme/x/{}", k))) return 4;
    }
    return 0;
  });
  for (int st : statuses) ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const auto in = graph_index::inspect_node_jsonl_lines("x", read_file(dir.path() / "acme.jsonl"));
  EXPECT_EQ(in.valid_count, 300u);
  EXPECT_TRUE(in.duplicate_record_ids.empty());
}

TEST(StoreProcesses, WriterKilledMidAppendLeavesOneTornLineAndNoBlockage) {
  FastDir dir;
  const fs::path file = dir.path() / "acme.jsonl";
  bool torn = false;
  for (int attempt = 0; attempt < 30 && !torn; ++attempt) {
    fs::remove(file);
    const pid_t writer = ::fork();
    if (writer == 0) {
      capture::GraphStoreOptions o = at(dir.path());
      capture::GraphStore s(o);
      const std::string big(1 << 20, 'b');
      for (int i = 0;; ++i) (void)s.append("acme", node("acme", fmt::format("acme/x/{}", i), big));
    }
    // Kill it while a line is half written: the file then does not end in a line feed.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::open(file.c_str(), O_RDONLY);
      if (fd >= 0) {
        struct stat st {};
        char last = '\n';
        if (::fstat(fd, &st) == 0 && st.st_size > (1 << 20) &&
            ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
          ::kill(writer, SIGKILL);
          ::close(fd);
          break;
        }
        ::close(fd);
      }
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    const auto text = read_file(file);
    torn = !text.empty() && text.back() != '\n';
    // At most the last line is incomplete.
    const auto lines = graph_index::split_lines(text);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
      ASSERT_TRUE(graph_index::parse_jsonl_value(lines[i])) << "line " << i + 1;
  }
  ASSERT_TRUE(torn) << "the writer was never caught mid-line";

  // Readers skip and report it; the dead writer's lock (if any) does not block the next append.
  capture::GraphStore s(at(dir.path()));
  const auto before = s.read_all_with_report();
  ASSERT_EQ(before.inspections.size(), 1u);
  EXPECT_EQ(before.inspections[0].partial_write_count, 1u);
  EXPECT_EQ(before.quarantined_records.size(), 1u);
  EXPECT_EQ(before.quarantined_records[0].line_number, before.inspections[0].line_count);
  EXPECT_LE(before.quarantined_records[0].redacted_excerpt.size(), 240u);

  ASSERT_TRUE(s.append("acme", node("acme", "acme/after/1")));
  const auto after = s.read_all();
  EXPECT_EQ(after->size(), before.records.size() + 1);
  EXPECT_EQ(after->back()["node_id"], "acme/after/1");
  const auto report = s.read_all_with_report();
  EXPECT_EQ(report.inspections[0].partial_write_count, 1u);  // still there, never rewritten
  EXPECT_FALSE(fs::exists(dir.path() / ".acme.jsonl.lock"));
}

// What reading every file whole gives: the reference for every cached read.
struct FullRead {
  capture::Records nodes, edges;
};
FullRead full_read(const fs::path& root) {
  capture::GraphStore fresh(at(root));
  // Uncached: every file read whole.
  return {fresh.read_all_with_report().records, fresh.read_edges_all_with_report().records};
}

void append_raw(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(StoreReads, CachedReadsAfterEveryKindOfChangeMatchAFullRead) {
  FastDir dir;
  const fs::path root = dir.path();
  capture::GraphStore store(at(root));
  int next = 0;
  auto id = [&](const std::string& s) { return fmt::format("{}/work_item/{}", s, next++); };
  auto add = [&](const std::string& s) { ASSERT_TRUE(store.append(s, node(s, id(s)))); };
  auto from_child = [&](const std::string& s) {
    const std::string nid = id(s);
    const auto st = run_children(1, [&](int) {
      capture::GraphStore other(at(root));
      return other.append(s, node(s, nid)) && other.append_edge(s, edge(nid, s + "/x")) ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(st[0]) && WEXITSTATUS(st[0]) == 0);
  };
  const std::string whole = node("acme", "acme/whole/1").dump();
  struct Step {
    std::string what;
    std::function<void()> change;
  } steps[] = {
      {"first appends", [&] { add("acme"); add("beta"); }},
      {"one more", [&] { add("acme"); }},
      {"an edge", [&] { ASSERT_TRUE(store.append_edge("acme", edge("acme/a", "acme/b"))); }},
      {"another process", [&] { from_child("acme"); }},
      {"another process, new file", [&] { from_child("gamma"); }},
      {"torn line", [&] { append_raw(root / "acme.jsonl", whole.substr(0, 30)); }},
      {"torn line grows", [&] { append_raw(root / "acme.jsonl", whole.substr(30, 10)); }},
      {"append ends the torn line", [&] { add("acme"); }},
      {"valid line without line feed", [&] { append_raw(root / "beta.jsonl", node("beta", "beta/nolf").dump()); }},
      {"its line feed", [&] { append_raw(root / "beta.jsonl", "\n"); }},
      {"invalid lines", [&] { append_raw(root / "beta.jsonl", "not json\n{\"schema_version\":9}\n"); }},
      {"CRLF line", [&] { append_raw(root / "beta.jsonl", node("beta", "beta/crlf").dump() + "\r\n"); }},
      {"torn edge", [&] { append_raw(root / "edges/acme.jsonl", "{\"edge_id\":"); }},
      {"edge after torn edge", [&] { from_child("acme"); }},
      {"not UTF-8 unterminated", [&] { append_raw(root / "gamma.jsonl", "\xff"); }},
      {"still not UTF-8", [&] { append_raw(root / "gamma.jsonl", "\n"); }},
      {"many small steps", [&] { for (int i = 0; i < 20; ++i) add(i % 3 ? "acme" : "delta"); }},
      {"replaced by rename",
       [&] {
         write_file(root / "tmp.part", node("beta", "beta/replaced").dump() + "\n" + whole + "\n");
         fs::rename(root / "tmp.part", root / "beta.jsonl");
       }},
      {"shrunk", [&] { fs::resize_file(root / "delta.jsonl", 10); }},
      {"rewritten in place, longer",
       [&] {
         const std::string text = read_file(root / "acme.jsonl");
         std::string other;
         while (other.size() <= text.size()) other += node("acme", id("acme"), "rewritten").dump() + "\n";
         const int fd = ::open((root / "acme.jsonl").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         ::close(fd);
       }},
      {"removed", [&] { fs::remove(root / "gamma.jsonl"); }},
      {"after all that", [&] { add("acme"); add("beta"); from_child("delta"); }},
  };
  // Every other snapshot is held to the end: a held one must never change under its holder.
  std::vector<std::pair<capture::RecordsSnapshot, capture::Records>> held;
  for (const auto& step : steps) {
    step.change();
    const auto nodes = store.read_all();
    const auto edges = store.read_edges_all();
    const auto want = full_read(root);
    EXPECT_EQ(*nodes, want.nodes) << step.what;
    EXPECT_EQ(*edges, want.edges) << step.what;
    EXPECT_EQ(*capture::GraphStore(at(root)).read_all(), want.nodes) << step.what;  // cold cache
    EXPECT_EQ(store.read_all(), nodes) << step.what;  // unchanged folder: the same snapshot
    if (held.size() % 2 == 0) held.emplace_back(nodes, nodes->to_records());
    else held.emplace_back(nullptr, capture::Records{});
  }
  for (std::size_t i = 0; i < held.size(); ++i)
    if (held[i].first) {
      EXPECT_EQ(*held[i].first, held[i].second) << steps[i].what;
    }
}

TEST(StoreReads, AnUnterminatedValidLastLineIsCountedUntilItsLineFeedAndOnlyOnce) {
  FastDir dir;
  const fs::path file = dir.path() / "acme.jsonl";
  capture::GraphStore store(at(dir.path()));
  const std::vector<std::string> appends = {
      node("acme", "acme/x/1").dump() + "\n", node("acme", "acme/x/2").dump(), "\n",
      node("acme", "acme/x/3").dump(), "\n" + node("acme", "acme/x/4").dump() + "\n",
      node("acme", "acme/x/5").dump().substr(0, 40)};
  for (std::size_t i = 0; i < appends.size(); ++i) {
    append_raw(file, appends[i]);
    // Nothing else holds the snapshot, so the refresh extends it in place.
    EXPECT_EQ(*store.read_all(), full_read(dir.path()).nodes) << "after append " << i;
  }
  EXPECT_EQ(store.read_all()->size(), 4u);
}

TEST(StoreReads, CachedReadFollowsAWriterInAnotherProcessStepByStep) {
  FastDir dir;
  capture::GraphStore store(at(dir.path()));
  ASSERT_TRUE(store.append("acme", node("acme", "acme/x/start")));
  (void)store.read_all();
  // The child appends while the parent reads, so reads land between (and during) its appends.
  const pid_t writer = ::fork();
  if (writer == 0) {
    capture::GraphStore s(busy(dir.path()));
    int rc = 0;
    for (int i = 0; i < 300 && rc == 0; ++i) {
      rc = append_retrying(s, "acme", node("acme", fmt::format("acme/x/{}", i)));
      if (i % 50 == 25) append_raw(dir.path() / "acme.jsonl", "{\"torn\":");
    }
    ::_exit(rc);
  }
  int done = 0;
  for (int reads = 0; done == 0; ++reads) {
    int status = 0;
    if (::waitpid(writer, &status, WNOHANG) == writer) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      done = 1;
    }
    const auto cached = store.read_all();
    const auto want = full_read(dir.path()).nodes;
    // Files only grow, so the same snapshot served again means nothing changed since it was
    // taken, the full read included; otherwise the two may have seen different bytes.
    if (store.read_all() == cached) {
      EXPECT_EQ(*cached, want) << "read " << reads;
    }
  }
  const auto last = store.read_all();
  EXPECT_EQ(*last, full_read(dir.path()).nodes);
  EXPECT_EQ(last->size(), 301u);
}

}  // namespace
}  // namespace capture_test
