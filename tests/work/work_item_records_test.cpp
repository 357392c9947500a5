// The work-item commands that append: their records against golden files, their checks in
// order, and ids made from the clock that collide.
#include "work/work_item_records.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "support/locked_file.hpp"
#include "support/temp_home.hpp"

namespace work_item_records_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kStartMs = 1797305434000;  // 2026-12-15T03:30:34Z

// A clock that advances one millisecond per reading, so the records show the order of the
// readings and each id its own.
struct TickingClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(kStartMs);
  work_items::Clock clock() const {
    return [ms = ms] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->fetch_add(1)));
    };
  }
};

// A clock that never moves: every id made from it collides with the last one.
work_items::Clock frozen() {
  return [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kStartMs)); };
}

class Records : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path()}};

  json item(const std::string& sid, const std::string& id, json extra = json::object()) {
    json n = {{"schema_version", 1}, {"node_id", id},        {"startup_id", sid},
              {"node_type", "work_item"}, {"title", "Parent"}, {"provenance", "inferred"},
              {"created_at", "2026-12-01T00:00:00Z"}};
    n.update(extra);
    EXPECT_TRUE(store.append(sid, n));
    return n;
  }
  std::vector<json> lines(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::size_t node_count(const std::string& sid) { return lines(store.node_file_for(sid)).size(); }
  std::size_t edge_count(const std::string& sid) { return lines(store.edge_file_for(sid)).size(); }
};

// Each command's answer and the graph files it leaves, against one golden file. Set
// PLORIN_UPDATE_GOLDEN=1 to rewrite it after a deliberate change.
TEST_F(Records, GoldenRecordsOfEveryCommand) {
  item("acme", "acme/work_item/parent", {{"domain", "sales"}, {"risk", "high"}});
  TickingClock tick;
  json got;
  auto keep = [&](const char* name, std::expected<json, std::string> r) {
    ASSERT_TRUE(r) << name << ": " << r.error();
    got[name] = *r;
  };
  keep("workitem_create",
       work_items::workitem_create(store, {"acme", "  Fix Login Page  ", std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt},
                                   tick.clock()));
  const std::string created = got["workitem_create"]["node_id"];
  keep("workitem_remember_action",
       work_items::workitem_remember_action(
           store,
           {.startup_id = "acme",
            .work_item_id = created,
            .action_kind = "external_apply",
            .title = " Dispatch prompt",
            .body = " keep spaces ",
            .artifact_title = "  Prompt copy ",
            .artifact_body = "body",
            .artifact_type = "  ",
            .agent_role = " codex ",
            .agent_pane_id = "pane-1",
            .transcript_path = "  ",
            .runner_bridge_receipt_id = "r-1",
            .runner_bridge_status = " delivered ",
            .runner_bridge_runner = "openai/cli",
            .runner_bridge_executor = std::nullopt,
            .runner_bridge_can_execute = false,
            .runner_bridge_blocked_stages = std::vector<std::string>{"", " review ", "merge"}},
           tick.clock()));
  keep("workitem_attach_evidence",
       work_items::workitem_attach_evidence(
           store, {"acme", created, std::nullopt, " note ", " https://x.test/docs/spec.pdf ", "Screenshot PNG!"},
           tick.clock()));
  keep("workitem_create_followup",
       work_items::workitem_create_followup(
           store, {"acme", "acme/work_item/parent", " Next step ", std::nullopt, std::nullopt,
                   std::nullopt, "low"},
           tick.clock()));
  keep("workitem_close", work_items::workitem_close(store, "acme", created, std::nullopt, tick.clock()));
  got["node_file"] = lines(store.node_file_for("acme"));
  got["edge_file"] = lines(store.edge_file_for("acme"));

  const fs::path golden = fs::path(PLORIN_TEST_SOURCE_DIR) / "fixtures/work/golden_records.json";
  if (const char* u = std::getenv("PLORIN_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(golden) << got.dump(2) << '\n';
    GTEST_SKIP() << "golden file rewritten";
  }
  std::ifstream in(golden);
  ASSERT_TRUE(in) << golden;
  const json want = json::parse(in);
  for (const auto& [key, value] : want.items()) EXPECT_EQ(got[key], value) << key;
  EXPECT_EQ(got.size(), want.size());
}

TEST_F(Records, CreateTrimsTheTitleAndAppliesDefaultsOnlyWhenAbsent) {
  EXPECT_EQ(work_items::workitem_create(store, {"acme", " \t\u3000 ", {}, {}, {}, {}}),
            std::unexpected(std::string("title required")));
  EXPECT_FALSE(fs::exists(store.node_file_for("acme")));
  auto n = work_items::workitem_create(store, {"acme", "T", "", "", "", ""});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ((*n)["risk"], "");
  EXPECT_EQ((*n)["domain"], "");
  EXPECT_EQ((*n)["source"], (json{{"kind", ""}}));
  // The store's own validation is the error, unchanged.
  auto bad = work_items::workitem_create(store, {"acme", "T", {}, std::string(41, 'd'), {}, {}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("domain"), std::string::npos) << bad.error();
}

// Ids made from one millisecond: each record is written under its own id, and the answers and
// edges name the id that was written.
TEST_F(Records, SameMillisecondIdsAreAllWritten) {
  const auto clock = frozen();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto n = work_items::workitem_create(store, {"acme", "Same", {}, {}, {}, {}}, clock);
    ASSERT_TRUE(n) << n.error();
    ids.push_back((*n)["node_id"]);
  }
  const std::string base = "acme/work_item/manual-1797305434000-same";
  EXPECT_EQ(ids, (std::vector<std::string>{base, base + "-2", base + "-3"}));
  EXPECT_EQ(node_count("acme"), 3u);

  auto first = work_items::workitem_close(store, "acme", ids[0], "one", clock);
  auto second = work_items::workitem_close(store, "acme", ids[0], "two", clock);
  ASSERT_TRUE(first && second);
  const std::string close_id = (*second)["action"]["node_id"];
  EXPECT_EQ(close_id, (*first)["action"]["node_id"].get<std::string>() + "-2");
  EXPECT_EQ((*second)["edges"][0]["from"], close_id);
  EXPECT_EQ(edge_count("acme"), 2u);
  auto timeline = work_items::workitem_timeline(store, "acme", ids[0]);
  ASSERT_TRUE(timeline);
  EXPECT_EQ((*timeline)["activity"].size(), 2u);

  // Another process wrote the next id between this process's look and its append: the id is
  // judged under the file's lock, so the record moves on instead of being dropped.
  {
    json other = {{"schema_version", 1}, {"node_id", base + "-4"}, {"startup_id", "acme"},
                  {"node_type", "work_item"}, {"title", "Other"}, {"provenance", "inferred"}};
    std::ofstream(store.node_file_for("acme"), std::ios::app) << other.dump() << '\n';
  }
  auto n = work_items::workitem_create(store, {"acme", "Same", {}, {}, {}, {}}, clock);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["node_id"], base + "-5");
}

TEST_F(Records, ConcurrentWritersOfOneMillisecondKeepEveryRecord) {
  const auto clock = frozen();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (!work_items::workitem_create(store, {"acme", "Race", {}, {}, {}, {}}, clock)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> ids;
  for (const auto& n : lines(store.node_file_for("acme"))) ids.insert(n["node_id"]);
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(Records, RememberActionChecksInOrderAndLooksUpTheItem) {
  item("acme", "acme/work_item/w");
  item("beta", "beta/work_item/w");
  auto remember = [&](std::string wid, std::string title, std::optional<std::string> status,
                      std::string kind = "note") {
    work_items::RememberedAction a;
    a.startup_id = "acme";
    a.work_item_id = std::move(wid);
    a.action_kind = std::move(kind);
    a.title = std::move(title);
    a.runner_bridge_status = std::move(status);
    return work_items::workitem_remember_action(store, a);
  };
  const std::string bad_status =
      "runner_bridge_status must be blocked, planned, simulated, delivered, or failed: ";
  struct Case {
    std::string wid, title;
    std::optional<std::string> status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing", "  ", "bogus", "action title required"},
           {"nothing", "T", " Delivered ", bad_status + "Delivered"},
           {"nothing", "T", "planned", "work item not found"},
           {"beta/work_item/w", "T", std::nullopt, "work item not found"},
       })
    EXPECT_EQ(remember(c.wid, c.title, c.status), std::unexpected(c.error)) << c.title;
  EXPECT_EQ(node_count("acme"), 1u);

  struct KindCase {
    std::string kind, after;
  };
  for (const auto& [kind, after] : std::vector<KindCase>{{"mark_done", "closed"},
                                                         {"external_apply", "in_progress"},
                                                         {"MARK_DONE", "remembered"},
                                                         {"mark_done ", "remembered"},
                                                         {"", "remembered"}}) {
    auto r = remember("acme/work_item/w", "Kind", "   ", kind);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status_after"], after) << kind;
    EXPECT_EQ((*r)["action"]["action_kind"], kind);
    EXPECT_FALSE((*r)["action"].contains("runner_bridge_status"));
    EXPECT_EQ((*r)["artifact"], nullptr);
    EXPECT_EQ((*r)["edges"].size(), 1u);
  }
}

TEST_F(Records, EvidenceTitleAndKindTables) {
  const std::string long_title(250, 'x');
  struct TitleCase {
    std::optional<std::string> title;
    std::string uri, want;
  };
  for (const auto& c : std::vector<TitleCase>{
           {std::nullopt, "https://x.test/docs/spec.pdf", "spec.pdf"},
           {"", "C:\\reports\\q3\\", "q3"},
           {"  ", "///", "Attached evidence"},
           {std::nullopt, "", "Attached evidence"},
           {std::nullopt, "a/   /", "   "},  // blank: the command refuses it
           {" Given ", "x/y", "Given"},
           {long_title, "", std::string(200, 'x')},
           {std::string(199, 'x') + "\xea\xb0\x80\xea\xb0\x80", "", std::string(199, 'x') + "\xea\xb0\x80"},
       })
    EXPECT_EQ(work_items::evidence_title(c.title, c.uri), c.want) << c.uri;

  struct KindCase {
    std::optional<std::string> kind;
    std::string want;
  };
  for (const auto& c : std::vector<KindCase>{{"Screenshot PNG!", "screenshotpng"},
                                             {"   ", "note"},
                                             {"!!!", "note"},
                                             {std::nullopt, "note"},
                                             {" terminal_error ", "terminal_error"},
                                             {std::string(60, 'K'), std::string(40, 'k')},
                                             {"\xea\xb0\x80-a", "-a"}})
    EXPECT_EQ(work_items::evidence_kind(c.kind), c.want) << c.kind.value_or("(absent)");
}

TEST_F(Records, EvidenceChecksComeInOrder) {
  item("acme", "acme/work_item/w");
  json action = {{"schema_version", 1}, {"node_id", "acme/action/a"}, {"startup_id", "acme"},
                 {"node_type", "action"}, {"title", "A"}, {"provenance", "inferred"},
                 {"created_at", "2026-12-01T00:00:00Z"}};
  ASSERT_TRUE(store.append("acme", action));
  struct Case {
    std::string wid;
    std::optional<std::string> title, body, uri;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"acme/action/a", "T", "b", "u", "work item not found"},
           {"acme/work_item/w", std::nullopt, "note", "a/   /", "evidence title or path required"},
           {"acme/work_item/w", "T", "  ", "  ", "evidence path/url or note required"},
       })
    EXPECT_EQ(work_items::workitem_attach_evidence(store, {"acme", c.wid, c.title, c.body, c.uri, {}}),
              std::unexpected(c.error))
        << c.error;
  auto ok = work_items::workitem_attach_evidence(store, {"acme", "acme/work_item/w", "T", "only a note", {}, {}});
  ASSERT_TRUE(ok) << ok.error();
  const auto& a = (*ok)["artifact"];
  EXPECT_EQ(a["uri"], nullptr);
  EXPECT_EQ(a["evidence"]["uri"], nullptr);
  EXPECT_EQ(a["evidence"]["detail"], "input evidence attached to WorkItem (note)");
  EXPECT_EQ(a["domain"], "ops");  // the item has no domain
  auto timeline = work_items::workitem_timeline(store, "acme", "acme/work_item/w");
  ASSERT_TRUE(timeline);
  EXPECT_EQ((*timeline)["status"], "context_ready");
}

TEST_F(Records, FollowUpInheritsFromItsParent) {
  item("acme", "acme/work_item/p");  // no domain, no risk
  json action = {{"schema_version", 1}, {"node_id", "acme/action/a"}, {"startup_id", "acme"},
                 {"node_type", "action"}, {"title", "A"}, {"provenance", "inferred"},
                 {"created_at", "2026-12-01T00:00:00Z"}};
  ASSERT_TRUE(store.append("acme", action));
  EXPECT_EQ(work_items::workitem_create_followup(store, {"acme", "nowhere", " ", {}, {}, {}, {}}),
            std::unexpected(std::string("follow-up title required")));
  EXPECT_EQ(work_items::workitem_create_followup(store, {"acme", "acme/action/a", "T", {}, {}, {}, {}}),
            std::unexpected(std::string("parent work item not found")));
  auto f = work_items::workitem_create_followup(store, {"acme", "acme/work_item/p", "T", {}, {}, {}, {}});
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ((*f)["followup"]["domain"], "ops");
  EXPECT_EQ((*f)["followup"]["risk"], "medium");
  EXPECT_EQ((*f)["followup"]["source"], (json{{"external_id", "acme/work_item/p"}, {"kind", "follow_up"}}));
  auto timeline = work_items::workitem_timeline(store, "acme", "acme/work_item/p");
  ASSERT_TRUE(timeline);
  EXPECT_EQ((*timeline)["status"], "remembered");
  // The follow-up and the action both join the parent's activity.
  EXPECT_EQ((*timeline)["activity"].size(), 2u);
}

TEST_F(Records, CloseNeedsTheItemOfTheStartup) {
  item("acme", "acme/work_item/w");
  for (const auto& [sid, wid] : std::vector<std::pair<std::string, std::string>>{
           {"beta", "acme/work_item/w"}, {"acme", "acme/work_item/none"}})
    EXPECT_EQ(work_items::workitem_close(store, sid, wid, std::nullopt),
              std::unexpected(std::string("work item not found")));
  auto c = work_items::workitem_close(store, "acme", "acme/work_item/w", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["action"]["body"], "");
  auto t = work_items::workitem_timeline(store, "acme", "acme/work_item/w");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["status"], "closed");
  EXPECT_EQ((*t)["activity"][0]["action_kind"], "mark_done");
}

// A store error after the first append is returned, and what was appended before it stays.
TEST_F(Records, AStoreErrorStopsTheSequenceWithoutRollback) {
  item("acme", "acme/work_item/w");
  // Another writer holds the edge file's lock.
  capture::GraphStore quick{capture::GraphStoreOptions{.root = dir.path(), .lock_wait = 50ms}};
  const fs::path lock = locked_file::lock_path_for(quick.edge_file_for("acme"));
  fs::create_directories(lock.parent_path());
  std::ofstream(lock) << locked_file::lock_content(::getpid(), 0, "x");
  auto r = work_items::workitem_close(quick, "acme", "acme/work_item/w", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is locked by another writer"), std::string::npos) << r.error();
  EXPECT_EQ(node_count("acme"), 2u);  // the close action stays, without its edge
}

}  // namespace
}  // namespace work_item_records_test
