// The assistant chat: turn nodes in a real graph store under a temp HOME, chat runs through a
// fake `claude` that records its argv, and the rule-change guard (no direct rule tool; a rule
// the agent asks for becomes a pending proposal).
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <regex>

#include "agents/assistant_chat.hpp"
#include "graph/capture.hpp"
#include "commands/dispatcher.hpp"
#include "fixtures/transcripts/fake_agent.hpp"
#include "support/hashing.hpp"

namespace assistant_chat_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Fakes;
using test_support::ScopedEnv;
using test_support::write_file;

const std::string kDirective = "VESKEL HONESTY\nState only what you verified.";

class Chat : public Fakes {
 protected:
  static capture::GraphStoreOptions store_options(const fs::path& root) {
    capture::GraphStoreOptions o;
    o.root = root;
    return o;
  }
  Chat() : store_(std::make_shared<capture::GraphStore>(store_options(home_.path() / "graph"))) {
    options_.now = [this] { return fmt::format("2025-06-01T10:00:{:02}Z", tick_++); };
    options_.timeout = 30s;
    options_.kill_grace = 300ms;
  }
  fs::path bin() const { return home_.path() / ".local/share/VeskelAI/bin"; }
  void wrapper_files(bool directive, bool mcp) {
    if (directive) write_file(bin() / "tv-directive.txt", kDirective);
    if (mcp) write_file(bin() / "veskel-mcp.json", R"({"mcpServers":{"veskel":{}}})");
  }
  std::expected<json, std::string> run(const std::string& message, const std::string& agent = "claude",
                                       const std::optional<std::string>& model = std::nullopt,
                                       const std::string& startup = "acme") {
    return assistant::assistant_run(*store_, startup, " conv-1 ", agent, model, message, options_);
  }
  std::vector<json> nodes(const std::string& type) {
    std::vector<json> out;
    for (const auto& n : *store_->read_all())
      if (n.value("node_type", "") == type) out.push_back(n);
    return out;
  }
  std::shared_ptr<capture::GraphStore> store_;
  assistant::Options options_;
  int tick_ = 0;
};

TEST(TurnNode, ShapeTitleAndId) {
  const json n = assistant::build_turn_node("acme", "conv-1", "user", "  hello  ", std::string(" lead "),
                                            "2025-06-01T10:00:00Z");
  const std::uint64_t h = hashing::fnv1a64("conv-1|user|2025-06-01T10:00:00Z|  hello  ");
  EXPECT_EQ(n, json({{"schema_version", 1},
                     {"node_id", fmt::format("acme/assistant/conv-1/{:x}", h)},
                     {"startup_id", "acme"},
                     {"node_type", "assistant_turn"},
                     {"domain", "assistant"},
                     {"provenance", "confirmed"},
                     {"created_at", "2025-06-01T10:00:00Z"},
                     {"conversation_id", "conv-1"},
                     {"role", "user"},
                     {"title", "hello"},
                     {"body", "  hello  "},
                     {"entity", "lead"},
                     {"evidence", {{"source", "assistant"}, {"occurred_at", "2025-06-01T10:00:00Z"}, {"entity", "lead"}}}}));
  const std::pair<std::string, std::string> titles[] = {
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(100, 'b'), std::string(79, 'b') + "…"},
      {"  " + std::string(80, 'c') + "\n", std::string(80, 'c')},
      {std::string(81, 'd') /* 81 one-byte */, std::string(79, 'd') + "…"},
      {[] { std::string s; for (int i = 0; i < 81; ++i) s += "가"; return s; }(),
       [] { std::string s; for (int i = 0; i < 79; ++i) s += "가"; return s + "…"; }()},
  };
  for (const auto& [content, title] : titles)
    EXPECT_EQ(assistant::build_turn_node("s", "c", "user", content, std::nullopt, "t")["title"], title);
  EXPECT_FALSE(assistant::build_turn_node("s", "c", "user", "x", std::string("  "), "t").contains("entity"));
  EXPECT_TRUE(std::regex_match(assistant::now_rfc3339(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST_F(Chat, LogTurnValidatesAndDeduplicatesBySecond) {
  const std::pair<std::array<std::string, 3>, std::string> bad[] = {
      {{" ", "c", "x"}, "startup_id and conversation_id are required"},
      {{"s", "\t", "x"}, "startup_id and conversation_id are required"},
      {{"s", "c", " \n"}, "content is empty"},
  };
  for (const auto& [a, error] : bad)
    EXPECT_EQ(assistant::assistant_log_turn(*store_, a[0], a[1], "user", a[2], std::nullopt, options_).error(), error);

  options_.now = [] { return std::string("2025-06-01T10:00:00Z"); };
  auto first = assistant::assistant_log_turn(*store_, "acme", " c1 ", " memory ", " recalled ", std::nullopt, options_);
  auto second = assistant::assistant_log_turn(*store_, "acme", "c1", "memory", "recalled", std::nullopt, options_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["conversation_id"], "c1");
  EXPECT_EQ((*first)["node_id"], (*second)["node_id"]);
  const auto turns = nodes("assistant_turn");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["role"], "memory");
  EXPECT_EQ(turns[0]["body"], "recalled");
  EXPECT_EQ(assistant::assistant_log_turn(*store_, "../x", "c1", "user", "x", std::nullopt, options_).has_value(), false);
}

TEST_F(Chat, RunPassesDirectiveToolsAndModelAndStoresBothTurns) {
  wrapper_files(true, true);
  answer("Here is the answer.\n\n<tv-summary>{\"kind\":\"note\",\"data\":{}}</tv-summary>\n");
  auto r = run("  What did we ship?  ", " claude ", std::string(" claude-opus "));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["reply"], "Here is the answer.");
  EXPECT_EQ((*r)["conversation_id"], "conv-1");

  const auto a = argv("claude");
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(a[0], "-p");
  EXPECT_EQ(a[1], "What did we ship?");
  EXPECT_EQ(a[2], "--append-system-prompt");
  EXPECT_TRUE(a[3].starts_with(kDirective + "\n\nASSISTANT CHAT RULES\n")) << a[3];
  EXPECT_NE(a[3].find("<tv-rule>"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(a.begin() + 4, a.end()),
            (std::vector<std::string>{
                "--mcp-config", (bin() / "veskel-mcp.json").string(), "--allowedTools",
                "mcp__veskel__graph.search,mcp__veskel__plorin.next,mcp__veskel__memory.related,"
                "mcp__veskel__receipt.search,mcp__veskel__workflow.prepare,mcp__veskel__propose.reply,"
                "mcp__veskel__propose.calendar,mcp__veskel__propose.docedit",
                "--disallowedTools", "mcp__veskel__rule.set", "--model", "claude-opus"}));
  EXPECT_FALSE(env("claude").contains("VESKEL_PANE_ID"));
  EXPECT_EQ(recorded("claude", "cwd"), fs::current_path().string() + "\n");

  auto turns = nodes("assistant_turn");
  ASSERT_EQ(turns.size(), 2u);
  std::sort(turns.begin(), turns.end(), [](const json& x, const json& y) { return x["created_at"] < y["created_at"]; });
  EXPECT_EQ(turns[0]["role"], "user");
  EXPECT_EQ(turns[0]["body"], "What did we ship?");
  EXPECT_EQ(turns[1]["role"], "assistant");
  EXPECT_EQ(turns[1]["body"], "Here is the answer.");
  EXPECT_EQ(turns[1]["node_id"], (*r)["node_id"]);
}

TEST_F(Chat, RunWithoutWrapperFilesPassesOnlyTheMessage) {
  fs::create_directories(bin());
  answer("ok\r\n");
  ASSERT_TRUE(run("hi", "", std::string("  ")));
  EXPECT_EQ(argv("claude"), (std::vector<std::string>{"-p", "hi"}));
  forget("claude");
  wrapper_files(true, false);
  ASSERT_TRUE(run("hi again"));
  EXPECT_EQ(argv("claude"), (std::vector<std::string>{"-p", "hi again", "--append-system-prompt", kDirective}));
}

TEST_F(Chat, RuleChangesBecomeProposals) {
  wrapper_files(true, true);
  answer("I've asked for the rule.\n"
         "<tv-rule>{\"senderPattern\": \" @acme.com \", \"targetDomain\": \"sales\", \"startupId\": \"other\"}</tv-rule>\n"
         "<tv-rule>{\"senderPattern\": \"\", \"targetDomain\": \"x\"}</tv-rule>\n"
         "<tv-rule>not json</tv-rule>\n"
         "It waits for your approval.\n");
  auto r = run("Sort acme mail into sales");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["reply"], "I've asked for the rule.\nIt waits for your approval.");
  const auto proposals = nodes("proposed_action");
  ASSERT_EQ(proposals.size(), 1u);
  const json& p = proposals[0];
  EXPECT_EQ(p["startup_id"], "acme");  // the run's startup, whatever the block says
  EXPECT_EQ(p["action_kind"], "rule_set");
  EXPECT_EQ(p["status"], "pending");
  EXPECT_EQ(p["provenance"], "inferred");
  EXPECT_EQ(p["payload"], json({{"sender_pattern", "@acme.com"}, {"target_domain", "sales"}}));
  EXPECT_EQ(p["evidence"]["source"], "agent_proposal");
  EXPECT_TRUE(p["node_id"].get<std::string>().starts_with("acme/proposal/"));
  EXPECT_EQ(p["node_id"].get<std::string>().size(), std::string("acme/proposal/").size() + 16);
  for (const auto& tool : assistant::allowed_tools()) EXPECT_EQ(tool.find("rule"), std::string::npos);
}

TEST_F(Chat, RunRefusalsKeepTheUserTurn) {
  struct Case {
    std::string agent, message, error;
    std::size_t turns_after;
  } cases[] = {
      {"codex", "a", "Codex chat is coming soon — pick Claude for now.", 1},
      {"gemini", "b", "Gemini chat is coming soon — pick Claude for now.", 2},
      {"Claude", "c", "unknown agent 'Claude'", 3},
      {" gpt ", "d", "unknown agent 'gpt'", 4},
      {"claude", "  ", "empty message", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    EXPECT_EQ(run(c.message, c.agent).error(), c.error);
    EXPECT_EQ(nodes("assistant_turn").size(), c.turns_after);
  }
  EXPECT_EQ(assistant::assistant_run(*store_, "", "c", "claude", std::nullopt, "x", options_).error(),
            "startup_id and conversation_id are required");
  EXPECT_FALSE(ran("claude"));
}

TEST_F(Chat, RunFailuresTable) {
  fs::create_directories(bin());
  mode("fail", "  \n" + std::string(500, 'e'));
  EXPECT_EQ(run("x").error(), "claude failed: " + std::string(397, 'e'));
  // Nothing on stderr: the reason is what the agent printed on stdout.
  reset_answers();
  answer("Not logged in · Please run /login\n");
  mode("refuse", " \n");
  EXPECT_EQ(run("u").error(), "claude failed: Not logged in · Please run /login");
  reset_answers();
  mode("stubborn");
  options_.timeout = 2s;
  EXPECT_EQ(run("y").error(), "claude timed out (2s)");
  expect_no_survivor("claude");
  reset_answers();
  answer("<tv-summary>{}</tv-summary>\n");
  EXPECT_FALSE(run("z").has_value());  // an empty reply has no title for its node
  fs::remove(home_.path() / ".local/bin/claude");
  {
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(run("w").error(), "run claude: No such file or directory");
  }
  {
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(run("v").error(), "no VeskelAI bin dir");
  }
  EXPECT_EQ(nodes("assistant_turn").size(), 6u);  // every user turn stayed
}

TEST_F(Chat, LongMessagesGoOnStdin) {
  fs::create_directories(bin());
  answer("fine");
  options_.arg_limit = 100;
  const std::string message(500, 'm');
  ASSERT_TRUE(run(message));
  EXPECT_EQ(argv("claude"), (std::vector<std::string>{"-p"}));
  EXPECT_EQ(recorded("claude", "stdin"), message);
}

class Readers : public Chat {
 protected:
  void SetUp() override {
    struct T {
      const char* startup;
      const char* conv;
      const char* role;
      const char* content;
      const char* entity;
      const char* at;
    } turns[] = {
        {"acme", "c2", "assistant", "hello from c2", nullptr, "2025-06-02T09:00:00Z"},
        {"acme", "c1", "user", "first question", nullptr, "2025-05-31T23:59:59Z"},
        {"acme", "c1", "assistant", "first answer", "lead", "2025-06-01T00:00:01Z"},
        {"beta", "c1", "user", "other startup", "lead", "2025-06-01T08:00:00Z"},
        {"acme", "c3", "user", "third", nullptr, "2025-06-02T09:00:00Z"},
    };
    for (const auto& t : turns) {
      const std::string at = t.at;
      options_.now = [at] { return at; };
      ASSERT_TRUE(assistant::assistant_log_turn(*store_, t.startup, t.conv, t.role, t.content,
                                                t.entity ? std::optional<std::string>(t.entity) : std::nullopt,
                                                options_));
    }
    write_file(home_.path() / "graph/acme.jsonl",
               test_support::read_file(home_.path() / "graph/acme.jsonl") +
                   R"({"schema_version":1,"node_id":"acme/x","startup_id":"acme","node_type":"change","title":"not a turn","provenance":"inferred","created_at":"2025-06-01T00:00:00Z"})" "\n");
  }
  static std::vector<std::string> bodies(const json& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n["body"]);
    return out;
  }
};

TEST_F(Readers, HistoryFiltersAndSortsOldestFirst) {
  using O = std::optional<std::string>;
  struct Case {
    O startup, conv, day, month, entity;
    std::vector<std::string> bodies;
  } cases[] = {
      {{}, {}, {}, {}, {}, {"first question", "first answer", "other startup", "hello from c2", "third"}},
      {{}, "c1", {}, {}, {}, {"first question", "first answer", "other startup"}},
      {"acme", "c1", {}, {}, {}, {"first question", "first answer"}},
      {"", "", "", "", "", {"first question", "first answer", "other startup", "hello from c2", "third"}},
      {{}, {}, "2025-06-01", {}, {}, {"first answer", "other startup"}},
      {{}, {}, {}, "2025-05", {}, {"first question"}},
      {{}, {}, "2025-06-01", "2025-05", {}, {}},
      {{}, {}, {}, {}, "lead", {"first answer", "other startup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bodies));
    EXPECT_EQ(bodies(assistant::assistant_history(*store_, c.startup, c.conv, c.day, c.month, c.entity)), c.bodies);
  }
}

TEST_F(Readers, ConversationsSummariseTheMatchingTurns) {
  const json all = assistant::assistant_conversations(*store_, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  // Equal last times keep ascending ids: c2 before c3, both before c1.
  EXPECT_EQ(all[0], json({{"conversation_id", "c2"}, {"startup_id", "acme"}, {"title", "hello from c2"},
                          {"started_at", "2025-06-02T09:00:00Z"}, {"last_at", "2025-06-02T09:00:00Z"},
                          {"turn_count", 1}, {"entity", nullptr}}));
  EXPECT_EQ(all[1]["conversation_id"], "c3");
  EXPECT_EQ(all[2], json({{"conversation_id", "c1"}, {"startup_id", "acme"}, {"title", "first question"},
                          {"started_at", "2025-05-31T23:59:59Z"}, {"last_at", "2025-06-01T08:00:00Z"},
                          {"turn_count", 3}, {"entity", "lead"}}));

  // A day keeps only that day's turns of a conversation.
  const json june1 = assistant::assistant_conversations(*store_, std::nullopt, "2025-06-01", std::nullopt, std::nullopt);
  ASSERT_EQ(june1.size(), 1u);
  EXPECT_EQ(june1[0]["turn_count"], 2);
  EXPECT_EQ(june1[0]["title"], "other startup");  // the earliest user turn, not the earliest turn
  EXPECT_EQ(june1[0]["startup_id"], "acme");
  EXPECT_EQ(june1[0]["started_at"], "2025-06-01T00:00:01Z");
  const json acme_june1 = assistant::assistant_conversations(*store_, "acme", "2025-06-01", std::nullopt, std::nullopt);
  ASSERT_EQ(acme_june1.size(), 1u);
  EXPECT_EQ(acme_june1[0]["title"], "first answer");  // no user turn left: the earliest turn's title
  EXPECT_EQ(assistant::assistant_conversations(*store_, "beta", std::nullopt, std::nullopt, std::nullopt)[0]["startup_id"], "beta");
}

TEST_F(Readers, CommandRows) {
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  commands::CommandTable table;
  auto call = [&](std::string_view name, const json& args) {
    return table.find(name)->wrapper(commands::Call{name, args, app});
  };
  EXPECT_EQ(call("assistant_history", json::object()).error(),
            "state not managed for field `store` on command `assistant_history`. You must call "
            "`.manage()` before using this command");
  states.manage(store_);
  auto r = call("assistant_history", json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 5u);
  r = call("assistant_conversations", {{"startupId", "acme"}, {"month", nullptr}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(call("assistant_run", {{"startupId", "acme"}, {"conversationId", "c9"}, {"agent", "codex"}, {"message", ""}}).error(),
            "empty message");
  EXPECT_EQ(call("assistant_history", {{"conversationId", "c9"}})->size(), 0u);
  EXPECT_EQ(call("assistant_run", {{"startupId", "acme"}, {"conversationId", "c9"}, {"agent", "codex"}, {"message", "hi"}}).error(),
            "Codex chat is coming soon — pick Claude for now.");
  EXPECT_EQ(call("assistant_history", {{"conversationId", "c9"}})->size(), 1u);
  auto logged = call("assistant_log_turn", {{"startupId", "acme"}, {"conversationId", "c9"}, {"role", "user"},
                                            {"content", "noted"}, {"entity", "deal"}});
  ASSERT_TRUE(logged) << logged.error();
  EXPECT_TRUE((*logged)["node_id"].get<std::string>().starts_with("acme/assistant/c9/"));
  EXPECT_EQ(call("assistant_log_turn", {{"startupId", "acme"}, {"conversationId", "c9"}, {"role", "user"}}).error(),
            "invalid args `content` for command `assistant_log_turn`: command assistant_log_turn missing "
            "required key content");
}

}  // namespace
}  // namespace assistant_chat_test
