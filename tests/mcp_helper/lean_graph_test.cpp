// The graph helper's lean reading (search index and file positions, records read back from the
// files) answers every tool as the reading through the store's snapshots does, on a fixture
// graph, and keeps doing so through outside appends, torn lines and files replaced under it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "graph/capture.hpp"
#include "graph_tools.hpp"
#include "lean_graph.hpp"
#include "support/temp_home.hpp"

namespace lean_graph_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json node(const std::string& id, const std::string& type, const std::string& created,
          const std::string& title, json extra = json::object()) {
  json n{{"schema_version", 1},
         {"node_id", id},
         {"startup_id", id.substr(0, id.find('/'))},
         {"node_type", type},
         {"provenance", "inferred"},
         {"created_at", created},
         {"title", title}};
  for (auto& [k, v] : extra.items()) n[k] = v;
  return n;
}

json edge(const std::string& from, const std::string& kind, const std::string& to,
          json extra = json::object()) {
  json e{{"schema_version", 1},
         {"edge_id", fmt::format("{}__{}__{}", from, kind, to)},
         {"from", from},
         {"to", to},
         {"kind", kind},
         {"provenance", "inferred"}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

// One whole line in one write, as a writer of another process appends.
void append_raw(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string lines(const std::vector<json>& records) {
  std::string out;
  for (const auto& r : records) out += r.dump() + "\n";
  return out;
}

// A graph with every kind of record a tool reads: work items whose status their activity
// derives (each rule of it), duplicates, receipts of each kind and near-misses, pending and
// resolved proposals, a document, superseded and invalidated memory, equal times of different
// provenance, outside text, and lines the store leaves out.
void write_fixture(const fs::path& root, bool other_startups = true) {
  fs::create_directories(root / "edges");
  const std::string long_body(900, 'x');
  std::vector<json> acme = {
      node("acme/work_item/1", "work_item", "2024-05-01T10:00:00Z", "Deploy billing retry",
           {{"status", "open"}, {"domain", "Ops"}, {"body", "retry the billing deploy"}}),
      node("acme/work_item/2", "work_item", "2024-05-02T10:00:00Z", "Close the books",
           {{"status", "done"}, {"domain", "finance"}}),
      node("acme/work_item/3", "work_item", "2024-05-03T10:00:00Z", "Gather deploy context"),
      node("acme/work_item/4", "work_item", "2024-05-03T10:00:00Z", "Blocked deploy item",
           {{"status", "Blocked"}}),
      node("acme/work_item/5", "work_item", "2024-05-04T10:00:00Z", "Remember deploy notes"),
      node("acme/action/1", "action", "2024-05-05T10:00:00Z", "Ran the deploy",
           {{"work_item_status_after", "verifying"}, {"action_kind", "deploy"}}),
      node("acme/action/2", "action", "2024-05-06T10:00:00Z", "Retried billing", {{"action_kind", "retry"}}),
      node("acme/artifact/1", "artifact", "2024-05-06T11:00:00Z", "Input log",
           {{"artifact_type", "input_evidence"}}),
      node("acme/artifact/2", "artifact", "2024-05-06T12:00:00Z", "Deploy notes",
           {{"artifact_type", "note"}}),
      node("acme/action/2", "action", "2024-05-07T10:00:00Z", "Retried billing again"),
      node("acme/action_receipt/1", "action_receipt", "2024-05-08T10:00:00Z", "Sent the deploy mail",
           {{"evidence", {{"proposal_id", "acme/proposed_action/1"}, {"source", "veskel"}}}}),
      node("acme/approval/1", "approval", "2024-05-08T10:00:00Z", "Approved billing deploy"),
      node("acme/change/1", "change", "2024-05-08T11:00:00Z", "Reply sent", {{"action_kind", "send_reply"}}),
      node("acme/change/2", "change", "2024-05-08T12:00:00Z", "Commit deploy", {{"action_kind", "commit"}}),
      node("acme/artifact/3", "artifact", "2024-05-08T13:00:00Z", "Connector result",
           {{"artifact_type", "connector_action_result"}}),
      node("acme/artifact/4", "artifact", "2024-05-08T14:00:00Z", "Bridge receipt deploy",
           {{"artifact_type", "runner_bridge_receipt"}}),
      node("acme/proposed_action/1", "proposed_action", "2024-05-09T10:00:00Z", "Send the deploy mail"),
      node("acme/proposed_action/2", "proposed_action", "2024-05-09T11:00:00Z", "Edit the billing doc"),
      node("acme/proposed_action/3", "proposed_action", "2024-05-09T11:00:00Z", "Book the deploy review"),
      node("acme/document/1", "document", "2024-05-09T12:00:00Z", "doc.md", {{"path", "/srv/docs/doc.md"}}),
      node("acme/decision/old", "decision", "2024-05-10T10:00:00Z", "Deploy on Fridays"),
      node("acme/decision/new", "decision", "2024-05-11T10:00:00Z", "Deploy on Mondays"),
      node("acme/learning/1", "learning", "2024-05-12T10:00:00Z", "Billing retries need care",
           {{"invalid_at", "2024-06-01T00:00:00Z"}}),
      node("acme/learning/2", "learning", "2024-05-12T10:00:00Z", "Billing deploy is weekly",
           {{"invalid_at", ""}, {"provenance", "hypothesis"}}),
      node("acme/learning/3", "learning", "2024-05-12T10:00:00Z", "Billing deploy checklist",
           {{"provenance", "confirmed"}, {"evidence", {{"source", "user"}}}}),
      node("acme/learning/4", "learning", "2024-05-12T10:00:00Z", "Deploy billing window"),
      node("acme/event/1", "event", "2024-05-13T10:00:00Z", "Customer mail about deploy",
           {{"evidence", {{"source", "gmail"}}}, {"body", long_body + " deploy"}}),
      node("acme/event/2", "event", "2024-05-14T10:00:00Z", "배포 일정 deploy", {{"domain", "SALES"}}),
  };
  std::string text = lines(acme);
  text.insert(text.find('\n') + 1, "not json\n\n{}\n");
  text += node("acme/event/3", "event", "2024-05-15T10:00:00Z", "Windows line deploy").dump() + "\r\n";
  std::ofstream(root / "acme.jsonl") << text;

  std::ofstream(root / "edges" / "acme.jsonl") << lines({
      edge("acme/work_item/1", "produced", "acme/action/1"),
      edge("acme/work_item/1", "produced", "acme/action/2"),
      edge("acme/work_item/3", "created_from", "acme/artifact/1"),
      edge("acme/artifact/2", "relates_to", "acme/work_item/5"),
      edge("acme/work_item/4", "mentions", "acme/action/1"),
      edge("acme/decision/new", "supersedes", "acme/decision/old", {{"created_at", "2024-05-11T10:00:00Z"}}),
  });
  if (!other_startups) return;
  std::ofstream(root / "beta.jsonl") << lines({
      node("beta/work_item/1", "work_item", "2024-05-20T10:00:00Z", "Beta deploy", {{"status", "open"}}),
      node("beta/action/1", "action", "2024-05-21T10:00:00Z", "Beta run"),
      node("beta/approval/1", "approval", "2024-05-22T10:00:00Z", "Beta approval deploy"),
  });
  // Not UTF-8: the store leaves the whole file out.
  std::ofstream(root / "gamma.jsonl") << node("gamma/event/1", "event", "2024-05-20T10:00:00Z", "Gamma deploy").dump()
                                      << "\n{\"bad\": \"\xff\"}\n";
  std::ofstream(root / "edges" / "beta.jsonl") << lines({edge("beta/work_item/1", "produced", "beta/action/1")});
}

// Calls whose answers do not depend on the clock (no successful write).
const std::vector<std::pair<std::string, json>>& calls() {
  static const std::vector<std::pair<std::string, json>> table = {
      {"graph.search", {{"query", "deploy"}}},
      {"graph.search", {{"query", "retry billing"}, {"limit", 50}}},
      {"graph.search", {{"query", "deploy"}, {"startupId", "acme"}, {"nodeTypes", {"work_item"}}}},
      {"graph.search", {{"query", "verifying"}}},
      {"graph.search", {{"query", "deploy"}, {"domain", "sales"}}},
      {"graph.search", {{"query", "배포"}}},
      {"graph.search", {{"query", "acme/decision"}, {"limit", 3}}},
      {"graph.search", {{"query", "nothing-matches-this"}}},
      {"graph.search", {{"query", "deploy"}, {"limit", 0}}},
      {"memory.related", {{"text", "billing deploy"}, {"startupId", "acme"}}},
      {"memory.related", {{"text", "deploy"}, {"limit", 20}}},
      {"plorin.next", {{"startupId", "acme"}}},
      {"plorin.next", {{"startupId", "beta"}}},
      {"plorin.next", {{"startupId", "nobody"}}},
      {"workflow.prepare", {{"startupId", "acme"}, {"request", "deploy billing"}}},
      {"receipt.search", json::object()},
      {"receipt.search", {{"query", "deploy"}}},
      {"receipt.search", {{"startupId", "beta"}}},
      {"receipt.search", {{"startupId", "nobody"}}},
      {"receipt.search", {{"limit", 2}}},
      {"propose.docedit", {{"startupId", "acme"}, {"path", "/srv/docs/other.md"}, {"newContent", "x"}}},
      {"propose.docedit", {{"startupId", "nobody"}, {"path", "/srv/docs/doc.md"}, {"newContent", "x"}}},
      {"rule.set", {{"startupId", "acme"}}},
      {"propose.reply", {{"startupId", "acme"}, {"to", "a@example.com"}}},
      {"propose.calendar", {{"startupId", "nobody"}, {"text", "lunch at noon"}}},
      {"no.such.tool", json::object()},
  };
  return table;
}

// Both readings on one folder: each call's answer from the lean view equals the store's.
void expect_same_answers(const fs::path& root, graph_tools::Source& lean) {
  capture::GraphStoreOptions o;
  o.root = root;
  capture::GraphStore store(o);
  const auto reference = graph_tools::store_source(store);
  for (const auto& [tool, args] : calls()) {
    SCOPED_TRACE(tool + " " + args.dump());
    EXPECT_EQ(graph_tools::respond(lean, tool, args), graph_tools::respond(*reference, tool, args));
  }
}

class LeanGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "graph";
    write_fixture(root_);
    capture::GraphStoreOptions o;
    o.root = root_;
    store_ = std::make_unique<capture::GraphStore>(o);
    lean_ = graph_tools::lean_source(*store_);
  }

  json search(const std::string& query) {
    return graph_tools::respond(*lean_, "graph.search", {{"query", query}, {"limit", 50}});
  }

  test_support::TempDir dir_;
  fs::path root_;
  std::unique_ptr<capture::GraphStore> store_;
  std::unique_ptr<graph_tools::Source> lean_;
};

TEST_F(LeanGraphTest, EveryToolAnswersAsTheStoreReadingDoes) {
  // Against a reference that does not share the lean view's store or caches.
  expect_same_answers(root_, *lean_);
  // The fixture reaches the rules it was written for.
  const json next = graph_tools::respond(*lean_, "plorin.next", {{"startupId", "acme"}});
  std::map<std::string, std::string> status;
  for (const auto& n : next["ok"]["open_work_items"]) status[n["node_id"]] = n["status"];
  EXPECT_EQ(status["acme/work_item/1"], "verifying");
  EXPECT_EQ(status["acme/work_item/3"], "context_ready");
  EXPECT_EQ(status["acme/work_item/4"], "Blocked");
  EXPECT_EQ(status["acme/work_item/5"], "remembered");
  EXPECT_FALSE(status.contains("acme/work_item/2"));
  const std::string all = search("deploy").dump();
  EXPECT_EQ(all.find("acme/decision/old"), std::string::npos);
  EXPECT_EQ(all.find("gamma/"), std::string::npos);
  EXPECT_NE(all.find("acme/event/3"), std::string::npos);
}

TEST_F(LeanGraphTest, OutsideAppendsAreSeenOnTheNextCall) {
  ASSERT_TRUE(graph_tools::respond(*lean_, "graph.search", {{"query", "deploy"}}).contains("ok"));
  // Cases run one after another on the same view: each append must be seen, and every tool
  // must still answer as a fresh reading of the files does.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* seen;  // a term that finds the new record
  };
  const std::vector<Case> cases = {
      {"a node at the end of the last file",
       [](const fs::path& r) {
         append_raw(r / "gamma.jsonl", "");  // listing order unchanged
         append_raw(r / "beta.jsonl", node("beta/event/9", "event", "2024-06-01T10:00:00Z", "Zebra beta").dump() + "\n");
       },
       "zebra"},
      {"a node in a file ahead of the last",
       [](const fs::path& r) {
         append_raw(r / "acme.jsonl", node("acme/event/9", "event", "2024-06-02T10:00:00Z", "Yak acme").dump() + "\n");
       },
       "yak"},
      {"an activity that changes a work item's status",
       [](const fs::path& r) {
         append_raw(r / "acme.jsonl", node("acme/action/9", "action", "2024-06-03T10:00:00Z", "Closed it walrus",
                                           {{"work_item_status_after", "closed"}})
                                          .dump() +
                                          "\n");
         append_raw(r / "edges" / "acme.jsonl", edge("acme/work_item/3", "produced", "acme/action/9").dump() + "\n");
       },
       "walrus"},
      {"an edge to an activity not stored yet",
       [](const fs::path& r) {
         append_raw(r / "edges" / "acme.jsonl", edge("acme/work_item/2", "produced", "acme/action/10").dump() + "\n");
       },
       "books"},
      {"then that activity, under unchanged edges",
       [](const fs::path& r) {
         append_raw(r / "acme.jsonl", node("acme/action/10", "action", "2024-06-03T11:00:00Z", "Reopened gnu",
                                           {{"work_item_status_after", "reopened"}})
                                          .dump() +
                                          "\n");
       },
       "reopened"},
      {"a work item linked to an activity stored before",
       [](const fs::path& r) {
         append_raw(r / "beta.jsonl",
                    node("beta/work_item/9", "work_item", "2024-06-04T10:00:00Z", "Quokka item").dump() + "\n");
         append_raw(r / "edges" / "beta.jsonl", edge("beta/work_item/9", "produced", "beta/action/1").dump() + "\n");
       },
       "quokka"},
      {"a supersession of a stored node",
       [](const fs::path& r) {
         append_raw(r / "edges" / "acme.jsonl", edge("acme/learning/4", "supersedes", "acme/learning/3").dump() + "\n");
       },
       "billing"},
      {"a new startup's file",
       [](const fs::path& r) {
         append_raw(r / "delta.jsonl", node("delta/event/1", "event", "2024-06-05T10:00:00Z", "Narwhal delta").dump() + "\n");
       },
       "narwhal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(root_);
    const json answer = search(c.seen);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_GT(answer["ok"]["count"].get<int>(), 0);
    expect_same_answers(root_, *lean_);
  }
}

// One startup: every append lands at the end of the list and is taken in without reading the
// file again; the work items' state and the marks follow each change.
TEST(LeanGraphAppends, AppendsAtTheEndAreTakenInWithoutARereadAndStayExact) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "graph";
  write_fixture(root, false);
  capture::GraphStoreOptions o;
  o.root = root;
  capture::GraphStore store(o);
  lean_graph::LeanGraph view(store);
  const auto lean = graph_tools::lean_source(store);
  // The source has a view of its own; this one only counts the reads the changes cost.
  view.refresh();
  ASSERT_TRUE(graph_tools::respond(*lean, "plorin.next", {{"startupId", "acme"}}).contains("ok"));
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"an edge to an activity not stored yet",
       [&] { append_raw(root / "edges" / "acme.jsonl", edge("acme/work_item/2", "produced", "acme/action/10").dump() + "\n"); }},
      {"then that activity, under unchanged edges",
       [&] {
         append_raw(root / "acme.jsonl", node("acme/action/10", "action", "2024-06-03T11:00:00Z", "Reopened gnu",
                                              {{"work_item_status_after", "reopened"}})
                                             .dump() +
                                             "\n");
       }},
      {"an edge to an activity stored before and linked to nothing",
       [&] { append_raw(root / "edges" / "acme.jsonl", edge("acme/work_item/4", "produced", "acme/artifact/3").dump() + "\n"); }},
      {"a second copy of a linked activity",
       [&] {
         append_raw(root / "acme.jsonl",
                    node("acme/action/1", "action", "2024-06-04T10:00:00Z", "Ran it again",
                         {{"work_item_status_after", "shipped"}})
                            .dump() +
                        "\n");
       }},
      {"a second copy of a work item",
       [&] {
         append_raw(root / "acme.jsonl",
                    node("acme/work_item/5", "work_item", "2024-06-05T10:00:00Z", "Remember deploy notes").dump() + "\n");
       }},
      {"a node invalidated by its own record",
       [&] {
         append_raw(root / "acme.jsonl", node("acme/learning/9", "learning", "2024-06-06T10:00:00Z", "Deploy gone",
                                              {{"invalid_at", "2024-06-07T00:00:00Z"}})
                                             .dump() +
                                             "\n");
       }},
      {"a supersession edge", [&] {
         append_raw(root / "edges" / "acme.jsonl", edge("acme/learning/4", "supersedes", "acme/learning/3").dump() + "\n");
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    view.refresh();
    expect_same_answers(root, *lean);
  }
  EXPECT_EQ(view.full_reads(), 1u);
  const json next = graph_tools::respond(*lean, "plorin.next", {{"startupId", "acme"}});
  std::map<std::string, std::string> status;
  for (const auto& n : next["ok"]["open_work_items"]) status[n["node_id"]] = n["status"];
  EXPECT_EQ(status["acme/work_item/2"], "reopened");
  EXPECT_EQ(status["acme/work_item/1"], "shipped");
  EXPECT_EQ(status["acme/work_item/4"], "remembered");
}

TEST_F(LeanGraphTest, TheHelpersOwnWritesAreSeenOnTheNextCall) {
  ASSERT_TRUE(search("deploy").contains("ok"));
  struct Write {
    const char* tool;
    json args;
  };
  const std::vector<Write> writes = {
      {"propose.docedit", {{"startupId", "acme"}, {"path", "/srv/docs/doc.md"}, {"newContent", "new text"}}},
      {"rule.set", {{"startupId", "beta"}, {"senderPattern", "@vendor.example"}, {"targetDomain", "sales"}}},
      {"propose.calendar", {{"startupId", "acme"}, {"text", "deploy review on Friday at 10"}}},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.tool);
    const json written = graph_tools::respond(*lean_, w.tool, w.args);
    ASSERT_TRUE(written.contains("ok")) << written.dump();
    const std::string id = written["ok"]["proposal_id"];
    const json next = graph_tools::respond(*lean_, "plorin.next", {{"startupId", w.args["startupId"]}});
    EXPECT_NE(next.dump().find(id), std::string::npos) << next.dump();
    expect_same_answers(root_, *lean_);
  }
}

TEST_F(LeanGraphTest, TornLinesCountOnceComplete) {
  const json record = node("beta/event/7", "event", "2024-06-01T10:00:00Z", "Platypus torn");
  const std::string line = record.dump();
  struct Step {
    const char* what;
    std::string bytes;
    bool seen;
  };
  // A cut line is left out; the writer's next append puts its line feed first, so the cut
  // piece stays an invalid line of its own and the next record counts. A complete record
  // without its line feed counts as the store reads it.
  const std::vector<Step> steps = {
      {"cut in the middle", line.substr(0, 30), false},
      {"the next append after a line feed", "\n" + line + "\n", true},
      {"a whole record without its line feed",
       node("beta/event/8", "event", "2024-06-02T10:00:00Z", "Platypus whole").dump(), true},
      {"then its line feed and one more", "\n" + node("beta/event/9", "event", "2024-06-03T10:00:00Z", "Platypus more").dump() + "\n", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    append_raw(root_ / "beta.jsonl", s.bytes);
    EXPECT_EQ(search("platypus")["ok"]["count"].get<int>() > 0, s.seen);
    expect_same_answers(root_, *lean_);
  }
  EXPECT_EQ(search("platypus")["ok"]["count"], 3);
}

// Writes `text` over the file in place (same inode), from its first byte.
void overwrite_in_place(const fs::path& file, const std::string& text, bool shorten) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | (shorten ? O_TRUNC : 0));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST_F(LeanGraphTest, AFileReplacedOrRewrittenUnderTheViewIsReadAfresh) {
  const std::string beta = [&] {
    std::ifstream in(root_ / "beta.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string first_line = beta.substr(0, beta.find('\n') + 1);
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"replaced by a renamed file with other records",
       [&] {
         std::ofstream(root_ / "beta.tmp") << lines({node("beta/event/5", "event", "2024-07-01T10:00:00Z", "Ibis replaced"),
                                                     node("beta/work_item/1", "work_item", "2024-05-20T10:00:00Z", "Beta deploy")});
         fs::rename(root_ / "beta.tmp", root_ / "beta.jsonl");
       }},
      {"shortened in place",
       [&] { overwrite_in_place(root_ / "beta.jsonl", first_line, true); }},
      {"rewritten in place with its lines moved",
       [&] {
         const std::string longer = node("beta/event/6", "event", "2024-07-02T10:00:00Z", std::string(300, 'i') + " ibis").dump();
         overwrite_in_place(root_ / "beta.jsonl", longer + "\n" + beta, false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(search("deploy").contains("ok"));
    c.change();
    expect_same_answers(root_, *lean_);
  }
}

TEST(LeanGraphReadBack, ALineThatMovedIsNoticed) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "graph";
  fs::create_directories(root / "edges");
  // Lines of one length: after a line is put in front, every old position holds a whole
  // valid record, only not the one indexed there.
  auto line = [](int i) {
    return node(fmt::format("acme/event/{:03}", i), "event", "2024-05-01T10:00:00Z", "Same length").dump() + "\n";
  };
  std::string text;
  for (int i = 1; i <= 5; ++i) text += line(i);
  std::ofstream(root / "acme.jsonl") << text;
  capture::GraphStoreOptions o;
  o.root = root;
  capture::GraphStore store(o);
  lean_graph::LeanGraph view(store);
  view.refresh();
  const std::vector<std::uint32_t> all = {0, 1, 2, 3, 4};
  ASSERT_EQ(view.load(all)[4]["node_id"].str(), "acme/event/005");
  overwrite_in_place(root / "acme.jsonl", line(0) + text, false);
  EXPECT_THROW(view.load(all), lean_graph::Stale);
  view.refresh(true);
  ASSERT_EQ(view.size(), 6u);
  EXPECT_EQ(view.load({0, 5})[0]["node_id"].str(), "acme/event/000");
  EXPECT_EQ(view.load({0, 5})[1]["node_id"].str(), "acme/event/005");
}

// The same size and time after the change: the folder looks unchanged, so only reading a line
// back tells; the call reads the folder afresh and answers from what the files now hold.
TEST(LeanGraphReadBack, AToolCallAfterLinesMovedUnseenAnswersFromTheFiles) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "graph";
  fs::create_directories(root / "edges");
  auto line = [](int i, const char* word) {
    return node(fmt::format("acme/event/{:03}", i), "event", fmt::format("2024-05-01T10:00:{:02}Z", i),
                fmt::format("Rotated {}", word))
               .dump() +
           "\n";
  };
  const fs::path file = root / "acme.jsonl";
  std::ofstream(file) << line(1, "alpha") + line(2, "bravo") + line(3, "gamma");
  capture::GraphStoreOptions o;
  o.root = root;
  capture::GraphStore store(o);
  const auto lean = graph_tools::lean_source(store);
  const json args{{"query", "rotated"}};
  ASSERT_EQ(graph_tools::respond(*lean, "graph.search", args)["ok"]["count"], 3);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  overwrite_in_place(file, line(4, "delta") + line(1, "alpha") + line(2, "bravo"), false);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  capture::GraphStore fresh(o);
  const auto reference = graph_tools::store_source(fresh);
  const json answer = graph_tools::respond(*lean, "graph.search", args);
  EXPECT_EQ(answer, graph_tools::respond(*reference, "graph.search", args));
  EXPECT_NE(answer.dump().find("acme/event/004"), std::string::npos);
}

}  // namespace
}  // namespace lean_graph_test
