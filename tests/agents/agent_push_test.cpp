#include "agents/agent_push.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "graph/capture.hpp"
#include "support/logging.hpp"
#include "support/temp_home.hpp"

namespace agent_push_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Pushed nodes and edges

const std::string kEllipsis = "\xE2\x80\xA6";

// The process's log, installed once into a folder of its own, read from a mark on.
class Log {
 public:
  static Log& get() {
    static Log log;
    return log;
  }
  std::size_t mark() {
    logging::flush();
    return test_support::read_file(file()).size();
  }
  std::string since(std::size_t mark) {
    logging::flush();
    return test_support::read_file(file()).substr(mark);
  }

 private:
  Log() {
    auto g = logging::install(dir_.path(), *logging::Filter::parse("info"));
    if (g) guard_ = std::move(*g);
  }
  fs::path file() const {
    return dir_.path() / logging::detail::daily_file_name(std::chrono::system_clock::now());
  }
  test_support::TempDir dir_;
  logging::Guard guard_;
};

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(Clamp, CollapsesWhiteSpaceAndCutsByCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string out;
  };
  const std::string korean = "\xED\x8C\xA8\xEB\x84\x90\xEC\x9D\x98";  // three characters
  for (const auto& c : std::vector<Case>{
           {"two\n\nwords", 10, "two words"},
           {"  a \t b\xE3\x80\x80"
            "c  ",
            10, "a b c"},  // U+3000 is white space too
           {"abcde", 3, "ab" + kEllipsis},
           {"abc", 3, "abc"},
           {korean, 3, korean},
           {korean + "x", 3, "\xED\x8C\xA8\xEB\x84\x90" + kEllipsis},
           {"   ", 5, ""},
       })
    EXPECT_EQ(agent_push::clamp(c.text, c.limit), c.out) << c.text;
}

TEST(CompactJsonField, StringsAndContainersOnly) {
  const json v = {{"s", " a  b "}, {"n", 3},          {"t", true},      {"z", nullptr},
                  {"e", ""},       {"a", {"x", "y"}}, {"o", {{"k", 1}}}};
  EXPECT_EQ(agent_push::compact_json_field(v, "s", 10), "a b");
  EXPECT_EQ(agent_push::compact_json_field(v, "a", 100), "[\"x\",\"y\"]");
  EXPECT_EQ(agent_push::compact_json_field(v, "o", 100), "{\"k\":1}");
  EXPECT_EQ(agent_push::compact_json_field(v, "a", 4), "[\"x" + kEllipsis);
  for (const char* k : {"n", "t", "z", "e", "missing"})
    EXPECT_EQ(agent_push::compact_json_field(v, k, 10), std::nullopt) << k;
  EXPECT_EQ(agent_push::compact_json_field(json::array({1}), "s", 10), std::nullopt);
}

TEST(ActiveWorkItem, LastMentionOfTheStartupWins) {
  struct Case {
    std::string text;
    std::optional<std::string> before, after;
  };
  const std::optional<std::string> none;
  const std::string earlier = "s1/work_item/old";
  for (const auto& c : std::vector<Case>{
           {"WorkItem ID: `s1/work_item/abc`.", none, "s1/work_item/abc"},
           {"x\r\nWorkItem ID:   \"s1/work_item/a\", more\nWorkItem ID: 's1/work_item/b'", none,
            "s1/work_item/b"},
           {"WorkItem ID: s2/work_item/abc", earlier, earlier},
           {"WorkItem ID: abc", earlier, earlier},
           {"WorkItem ID:", earlier, earlier},
           {"WorkItem ID: s1/work_item/a then WorkItem ID: s1/work_item/b", none, "s1/work_item/a"},
           // Raw JSON text, as the part of a transcript already handled is read.
           {R"({"text":"WorkItem ID: s1/work_item/raw"} )", none, "s1/work_item/raw\"}"},
       }) {
    auto active = c.before;
    agent_push::update_active_work_item_id("s1", c.text, active);
    EXPECT_EQ(active, c.after) << c.text;
  }
}

TEST(TagBlocks, FirstCloseAfterOpenNoNesting) {
  using V = std::vector<std::string>;
  auto blocks = [](std::string_view t) {
    return agent_push::extract_tag_blocks(t, "<tv-node>", "</tv-node>");
  };
  EXPECT_EQ(blocks("a <tv-node> {\"x\":1} </tv-node> b <tv-node>{}</tv-node>"),
            (V{"{\"x\":1}", "{}"}));
  EXPECT_EQ(blocks("<tv-node> unclosed {\"y\": 2}\n"), (V{"unclosed {\"y\": 2}"}));
  EXPECT_EQ(blocks("</tv-node> stray <tv-node></tv-node>"), (V{""}));
  EXPECT_EQ(blocks("<tv-node><tv-node>{\"z\":1}</tv-node>"), (V{"<tv-node>{\"z\":1}"}));
  EXPECT_EQ(blocks("nothing here"), V{});

  EXPECT_EQ(agent_push::first_json_value("{\"a\":1} and words"), (json{{"a", 1}}));
  EXPECT_EQ(agent_push::first_json_value("[1,2]{"), json::array({1, 2}));
  for (const std::string& b : std::vector<std::string>{"", "words {\"a\":1}", "<tv-node>{\"z\":1}",
                                                      "{\"a\":", "{'a':1}", std::string(5000, '[')})
    EXPECT_EQ(agent_push::first_json_value(b), std::nullopt) << b.substr(0, 20);
}

// The one-scan test of a line against the substring searches it stands for, with each
// needle (whole, cut short, or with a byte changed) at every offset of lines from short to a
// few blocks long, so every block boundary and the unblocked tail are crossed.
TEST(LineNeedsParse, SaysWhatTheTwoSearchesSay) {
  auto reference = [](std::string_view s) {
    for (const std::string_view needle :
         {"WorkItem ID:", "tv-node", "tv-intent", "tv-workitem", "tv-verify"})
      if (s.find(needle) != std::string_view::npos) return true;
    return false;
  };
  const std::string pieces[] = {"tv-node", "tv-intent", "tv-workitem", "tv-verify",
                                "WorkItem ID:", "tv-summary", "tv-nod", "tv-", "tv",
                                "WorkItem ID", "tv_node", "Wor", "WorkItem ID;",
                                "t\xC3\xA9v-node", "\\u003ctv-node", "tv-tv-verify"};
  std::size_t found = 0;
  for (std::size_t len : {0u, 1u, 2u, 3u, 12u, 63u, 64u, 65u, 66u, 67u, 130u, 200u}) {
    for (const auto& piece : pieces) {
      for (std::size_t at = 0; at + piece.size() <= len; ++at) {
        std::string line(len, 'x');
        line.replace(at, piece.size(), piece);
        ASSERT_EQ(agent_push::line_needs_parse(line), reference(line)) << len << " " << at << " " << piece;
        found += reference(line);
      }
    }
    const std::string plain(len, 't');
    EXPECT_FALSE(agent_push::line_needs_parse(plain));
  }
  EXPECT_GT(found, 0u);
}

TEST(MemoryNode, ChecksInOrder) {
  struct Case {
    json payload;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {json::array(), "node_type missing"},
           {{{"node_type", 3}}, "node_type missing"},
           {{{"node_type", "decision"}, {"title", "t"}, {"provenance", "inferred"}},
            "node_type 'decision' not allowed for agent push"},
           {{{"node_type", "Flow"}}, "node_type 'Flow' not allowed for agent push"},
           {{{"node_type", "flow"}, {"title", " \n "}}, "empty title"},
           {{{"node_type", "flow"}, {"title", 5}}, "empty title"},
           {{{"node_type", "flow"}, {"title", "t"}}, "provenance missing"},
           {{{"node_type", "flow"}, {"title", "t"}, {"provenance", "Confirmed"}}, "bad provenance"},
       })
    EXPECT_EQ(agent_push::build_memory_node("s1", "p1", c.payload).error(), c.error)
        << c.payload.dump();
}

TEST(MemoryNode, Record) {
  const json payload = {
      {"node_type", "issue"},      {"title", "Deploy  fails\non Fridays"},
      {"provenance", "confirmed"}, {"body", "b"},
      {"domain", "  Marketing "},  {"evidence", {{"detail", "log"}, {"source", "forged"}}}};
  auto r = agent_push::build_memory_node("s1", "p1", payload);
  ASSERT_TRUE(r) << r.error();
  const json& n = *r;
  EXPECT_EQ(n["title"], "Deploy fails on Fridays");
  EXPECT_EQ(n["provenance"], "inferred") << "an agent cannot confirm";
  EXPECT_EQ(n["domain"], "marketing");
  EXPECT_EQ(n["body"], "b");
  EXPECT_EQ(n["evidence"], (json{{"detail", "log"},
                                 {"source", "agent"},
                                 {"session_name", agent_push::session_name("p1")}}));
  EXPECT_EQ(n["schema_version"], 1);
  EXPECT_TRUE(
      std::regex_match(n["node_id"].get<std::string>(), std::regex("s1/issue/agent-[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(n["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // Content alone makes the id; another pane or time gives the same one.
  EXPECT_EQ((*agent_push::build_memory_node("s1", "p2", payload))["node_id"], n["node_id"]);

  const json plain = {{"node_type", "flow"},
                      {"title", std::string(250, 'x')},
                      {"provenance", "hypothesis"},
                      {"domain", std::string(41, 'd')}};
  auto p = *agent_push::build_memory_node("s1", "p1", plain);
  EXPECT_EQ(p["title"], std::string(199, 'x') + kEllipsis);
  EXPECT_FALSE(p.contains("domain"));
  EXPECT_FALSE(p.contains("body"));
  EXPECT_EQ(p["evidence"].size(), 2u);
  EXPECT_TRUE(graph_index::check_node(p).has_value());
}

TEST(IntentNode, OutcomeSectionsAndDefaults) {
  EXPECT_EQ(agent_push::build_intent_node("s", "p", "t", {{"goal", "g"}}).error(),
            "intent outcome missing");
  EXPECT_EQ(agent_push::build_intent_node("s", "p", "t", {{"intent", "ship it"}}).error(),
            "intent body missing");
  EXPECT_EQ(agent_push::build_intent_node("s", "p", "t", {{"outcome", ""}, {"intent", 5}}).error(),
            "intent outcome missing");

  const json payload = {
      {"outcome", "Ship billing"}, {"hard", {"no downtime", "EU only"}}, {"risk", "HIGH"}};
  auto r = agent_push::build_intent_node("s", "p", "/t.jsonl", payload);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["title"], "Intent: Ship billing");
  EXPECT_EQ((*r)["body"], "Outcome: Ship billing Hard: [\"no downtime\",\"EU only\"]");
  EXPECT_EQ((*r)["domain"], "decision");
  EXPECT_EQ((*r)["risk"], "medium");
  EXPECT_EQ((*r)["node_type"], "flow");
  EXPECT_EQ((*r)["artifact_type"], "tv_intent");
  EXPECT_EQ((*r)["intent"], payload);
  EXPECT_EQ((*r)["evidence"]["transcript_path"], "/t.jsonl");
  EXPECT_TRUE(std::regex_match((*r)["node_id"].get<std::string>(),
                               std::regex("s/flow/intent-[0-9a-f]{16}")));
  EXPECT_TRUE(graph_index::check_node(*r).has_value());

  auto via_intent = *agent_push::build_intent_node(
      "s", "p", "t", {{"intent", "x"}, {"soft", "fast"}, {"risk", "high"}, {"domain", "Release"}});
  EXPECT_EQ(via_intent["body"], "Soft: fast") << "an outcome from `intent` makes no section";
  EXPECT_EQ(via_intent["risk"], "high");
  EXPECT_EQ(via_intent["domain"], "release");
}

TEST(WorkItemNode, ChecksAndDefaults) {
  struct Case {
    json payload;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{{"title", ""}}, "empty work item title"},
           {{{"title", "t"}, {"provenance", "sure"}}, "bad work item provenance"},
           {{{"title", "t"}, {"provenance", "confirmed"}, {"evidence", json::object()}},
            "confirmed work item lacks evidence"},
           {{{"title", "t"}, {"provenance", "confirmed"}}, "confirmed work item lacks evidence"},
           {{{"title", "t"}, {"parent_work_item_id", "s2/work_item/x"}},
            "parent_work_item_id must be a work_item in the same startup"},
       })
    EXPECT_EQ(agent_push::build_work_item_node("s", "p", "t", c.payload).error(), c.error)
        << c.payload.dump();

  auto plain =
      *agent_push::build_work_item_node("s", "p", "/t", {{"title", "Fix"}, {"status", "done"}});
  EXPECT_EQ(plain["provenance"], "inferred");
  EXPECT_EQ(plain["status"], "new");
  EXPECT_EQ(plain["domain"], "ops");
  EXPECT_EQ(plain["risk"], "medium");
  EXPECT_EQ(plain["source"], (json{{"kind", "agent_session"}, {"external_id", "p"}}));
  EXPECT_EQ(plain["evidence"]["detail"], "agent emitted tv-workitem from terminal transcript");
  EXPECT_FALSE(plain.contains("parent_work_item_id"));
  EXPECT_TRUE(graph_index::check_node(plain).has_value());

  auto confirmed = *agent_push::build_work_item_node("s", "p", "/t",
                                                     {{"title", "Fix"},
                                                      {"provenance", "confirmed"},
                                                      {"evidence", {{"detail", "ci red"}}},
                                                      {"status", "needs_user"},
                                                      {"source_kind", " Mail "},
                                                      {"parent_work_item_id", " s/work_item/a "}});
  EXPECT_EQ(confirmed["provenance"], "confirmed");
  EXPECT_EQ(confirmed["evidence"]["detail"], "ci red");
  EXPECT_EQ(confirmed["evidence"]["pane_id"], "p");
  EXPECT_EQ(confirmed["status"], "needs_user");
  EXPECT_EQ(confirmed["source"]["kind"], "mail");
  EXPECT_EQ(confirmed["parent_work_item_id"], "s/work_item/a");
  EXPECT_NE(confirmed["node_id"], plain["node_id"]);
}

// The handlers against a real graph store.
class Handlers : public ::testing::Test {
 protected:
  test_support::TempHome home;
  capture::GraphStore store{options()};

  capture::GraphStoreOptions options() {
    capture::GraphStoreOptions o;
    o.root = home.path() / "graph";
    return o;
  }
  std::string startup = "s1", pane = "p1", transcript = "/t.jsonl";
  std::optional<std::string> active;
  agent_push::BlockContext ctx{store, nullptr, startup, pane, transcript, active};

  std::vector<json> nodes() { return store.read_all()->to_records(); }
  std::vector<json> edges() { return store.read_edges_all()->to_records(); }
  void add_work_item(const std::string& id) {
    auto r = store.append(startup, json{{"schema_version", 1},
                                        {"node_id", id},
                                        {"startup_id", startup},
                                        {"node_type", "work_item"},
                                        {"title", "parent"},
                                        {"provenance", "inferred"},
                                        {"created_at", capture::now_rfc3339()}});
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(Handlers, SameNodeTwiceIsStoredOnceAndLoggedTwice) {
  auto& log = Log::get();
  const auto mark = log.mark();
  const json payload = {
      {"node_type", "flow"}, {"title", "Billing retries"}, {"provenance", "inferred"}};
  agent_push::handle_tv_node(ctx, payload);
  agent_push::handle_tv_node(ctx, payload);
  agent_push::handle_tv_node(ctx, {{"node_type", "decision"}});
  EXPECT_EQ(nodes().size(), 1u);
  const auto logged = log.since(mark);
  EXPECT_EQ(count(logged, "agent_push: agent node startup_id=\"s1\" pane=\"p1\""), 2u) << logged;
  EXPECT_EQ(count(logged,
                  "WARN agent_push: bad tv-node payload error=\"node_type 'decision' not "
                  "allowed for agent push\""),
            1u)
      << logged;
}

TEST_F(Handlers, NodesAndIntentsLinkToAStoredActiveWorkItem) {
  active = "s1/work_item/missing";
  agent_push::handle_tv_node(ctx,
                             {{"node_type", "metric"}, {"title", "a"}, {"provenance", "inferred"}});
  EXPECT_TRUE(edges().empty()) << "the active work item is not in the graph";

  add_work_item("s1/work_item/w");
  active = "s1/work_item/w";
  agent_push::handle_tv_node(ctx,
                             {{"node_type", "metric"}, {"title", "b"}, {"provenance", "inferred"}});
  agent_push::handle_tv_intent(ctx, {{"outcome", "o"}, {"hard", "h"}});
  std::vector<std::string> kinds;
  for (const auto& e : edges()) {
    EXPECT_EQ(e["from"], "s1/work_item/w");
    EXPECT_EQ(e["evidence"]["source"], "agent");
    EXPECT_EQ(e["edge_id"], e["from"].get<std::string>() + "__" + e["kind"].get<std::string>() +
                                "__" + e["to"].get<std::string>());
    kinds.push_back(e["kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"relates_to", "relates", "relates_to", "relates"}));
}

TEST_F(Handlers, WorkItemTakesTheActiveWorkItemAsItsParent) {
  auto& log = Log::get();
  active = "s1/work_item/w";
  auto mark = log.mark();
  agent_push::handle_tv_workitem(ctx, {{"title", "Follow-up"}});
  auto stored = nodes();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["parent_work_item_id"], "s1/work_item/w");
  EXPECT_TRUE(edges().empty());
  EXPECT_NE(log.since(mark).find("agent workitem parent not found; stored node without parent edge "
                                 "parent_work_item_id=\"s1/work_item/w\""),
            std::string::npos);

  add_work_item("s1/work_item/w");
  agent_push::handle_tv_workitem(ctx, {{"title", "Second"}, {"parent_work_item_id", "  "}});
  agent_push::handle_tv_workitem(
      ctx, {{"title", "Own parent"}, {"parent_work_item_id", "s1/work_item/other"}});
  std::vector<std::string> kinds;
  for (const auto& e : edges()) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"produced", "resulted_in", "created_from"}));
  for (const auto& n : nodes())
    if (n["title"] == "Own parent") {
      EXPECT_EQ(n["parent_work_item_id"], "s1/work_item/other");
    }
}

}  // namespace
}  // namespace agent_push_test
