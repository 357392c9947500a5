// Claude Code transcripts under a temp HOME: the chat view (turns, tools, summary cards,
// answered questions), token usage, and the confinement of paths handed in by the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <random>

#include "agents/claude_transcript.hpp"
#include "commands/dispatcher.hpp"
#include "support/temp_home.hpp"

namespace claude_transcript_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TempHome;
using test_support::write_file;

std::string fixture(const std::string& name) {
  return read_file(fs::path(PLORIN_TEST_SOURCE_DIR) / "fixtures/transcripts" / name);
}

// Lines in Claude Code's shape.
std::string prompt(const json& content, const std::string& ts = "2025-06-01T10:00:00Z") {
  return json{{"type", "user"},
              {"message", {{"role", "user"}, {"content", content}}},
              {"timestamp", ts},
              {"uuid", "u"}}
             .dump() +
         "\n";
}
// Items in a vector: a braced single json would be copied, not wrapped in an array.
std::string reply(const std::vector<json>& content, const std::string& ts = "2025-06-01T10:00:01Z",
                  const json& usage = nullptr) {
  json message = {{"role", "assistant"}, {"content", json(content)}};
  if (!usage.is_null()) message["usage"] = usage;
  return json{{"type", "assistant"}, {"message", message}, {"timestamp", ts}}.dump() + "\n";
}
json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
json tool(const std::string& name, const std::string& id = "t1", const json& input = json::object()) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}
std::string result(const std::string& id, const json& content) {
  return prompt(json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}}}));
}
const std::string kNote = R"(<tv-summary>{"kind":"note","data":{"title":"Hi","tone":"info"}}</tv-summary>)";

class ClaudeHome : public ::testing::Test {
 protected:
  fs::path transcript(const std::string& content, const std::string& name = "7d1c0e9a.jsonl") {
    const fs::path p = home.path() / ".claude/projects/-home-dev-shop" / name;
    write_file(p, content);
    return p;
  }
  json read(const std::string& content) {
    auto r = summarize::read_transcript(transcript(content).string());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  TempHome home;
};

TEST_F(ClaudeHome, FixtureSessionReadsAsClaudeCodeWritesIt) {
  const auto p = transcript(fixture("claude-session.jsonl"));
  auto r = summarize::read_transcript(p.string());
  ASSERT_TRUE(r) << r.error();
  const json expected = json::parse(R"({"messages": [
    {"role": "user", "text": "Why does the cart test fail?", "tools": [], "ts": "2025-06-01T10:00:05.010Z"},
    {"role": "assistant", "text": "Fixed: the discount now applies after tax.",
     "tools": ["Bash", "AskUserQuestion", "Edit"], "ts": "2025-06-01T10:00:50.000Z",
     "summary": {"kind": "recap", "data": {"headline": "Cart discount fixed", "tone": "success",
                 "changed": [{"what": "discount after tax", "path": "src/cart.ts"}]}},
     "decisions": [{"question": "Apply the discount before or after tax?",
                    "options": ["Before tax", "After tax"], "selected": ["After tax"]}]},
    {"role": "user", "text": "Now update the README", "tools": [], "ts": "2025-06-01T10:01:30.000Z"},
    {"role": "assistant", "text": "", "tools": ["Read"], "ts": "2025-06-01T10:01:33.000Z",
     "summary": null, "decisions": []}
  ], "truncated": false, "total": 4})");
  EXPECT_EQ(*r, expected);

  auto u = summarize::session_usage(p.string());
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(*u, json::parse(R"({
    "session": {"input": 45, "output": 423, "cache_read": 81500, "cache_creation": 4400, "messages": 5},
    "turn": {"input": 5, "output": 40, "cache_read": 17400, "cache_creation": 0, "messages": 1}})"));
}

struct TurnCase {
  const char* name;
  std::string lines;
  json expected;  // the messages, whole
};

TEST_F(ClaudeHome, TurnsTable) {
  const json card = json::parse(R"({"kind":"note","data":{"title":"Hi","tone":"info"}})");
  const std::string ask_input = R"({"questions":[{"question":" Ship now? ","options":[{"label":"Yes"},{"label":"No"},{"x":1}]},{"question":"  "}]})";
  const TurnCase cases[] = {
      {"a tool-result-only user line is no prompt and does not close the turn",
       reply({tool("Bash", "b1")}) + result("b1", "ok") + reply({text("done")}, "2025-06-01T10:00:09Z"),
       json::parse(R"([{"role":"assistant","text":"done","tools":["Bash"],"ts":"2025-06-01T10:00:09Z","summary":null,"decisions":[]}])")},
      {"a prompt of text and image keeps the text; a blank prompt gives nothing",
       prompt({text("look "), {{"type", "image"}}, text("here")}) + prompt("  \n ") + prompt(json::array()),
       json::parse(R"([{"role":"user","text":"look here","tools":[],"ts":"2025-06-01T10:00:00Z"}])")},
      {"a sentence then a block: the sentence is the text, the block the card",
       reply({text("All set."), text(kNote)}),
       {{{"role", "assistant"}, {"text", "All set."}, {"tools", json::array()}, {"ts", "2025-06-01T10:00:01Z"},
         {"summary", card}, {"decisions", json::array()}}}},
      {"two blocks: the second is the card and neither stays in the text",
       reply({text(R"(A<tv-summary>{"kind":"plan","data":{}}</tv-summary>B)" + kNote)}),
       {{{"role", "assistant"}, {"text", "AB"}, {"tools", json::array()}, {"ts", "2025-06-01T10:00:01Z"},
         {"summary", card}, {"decisions", json::array()}}}},
      {"an unclosed last block: no card, and the open tag stays",
       reply({text("A" + kNote + "B<tv-summary>{\"kind\"")}),
       {{{"role", "assistant"}, {"text", "AB<tv-summary>{\"kind\""}, {"tools", json::array()},
         {"ts", "2025-06-01T10:00:01Z"}, {"summary", nullptr}, {"decisions", json::array()}}}},
      {"a block that is not JSON is cut without a card",
       reply({text("x <tv-summary>{nope</tv-summary>")}),
       {{{"role", "assistant"}, {"text", "x"}, {"tools", json::array()}, {"ts", "2025-06-01T10:00:01Z"},
         {"summary", nullptr}, {"decisions", json::array()}}}},
      {"only a block: empty text with the card; only thinking: nothing",
       reply({text(kNote)}) + prompt("next") + reply({{{"type", "thinking"}, {"thinking", "hm"}}}),
       {{{"role", "assistant"}, {"text", ""}, {"tools", json::array()}, {"ts", "2025-06-01T10:00:01Z"},
         {"summary", card}, {"decisions", json::array()}},
        {{"role", "user"}, {"text", "next"}, {"tools", json::array()}, {"ts", "2025-06-01T10:00:00Z"}}}},
      {"a question answered by neither label keeps selected empty; blank questions are skipped",
       reply({tool("AskUserQuestion", "q1", json::parse(ask_input))}) +
           result("q1", json::array({{{"type", "text"}, {"text", "answered =\"Maybe\""}}})),
       json::parse(R"([{"role":"assistant","text":"","tools":["AskUserQuestion"],"ts":"2025-06-01T10:00:01Z","summary":null,
                       "decisions":[{"question":"Ship now?","options":["Yes","No"],"selected":[]}]}])")},
      {"the answer quoting a label selects it, array results joined",
       reply({tool("AskUserQuestion", "q1", json::parse(ask_input))}) +
           result("q1", json::array({{{"type", "text"}, {"text", "\"Ship now?\"="}}, {{"text", "\"No\""}}})),
       json::parse(R"([{"role":"assistant","text":"","tools":["AskUserQuestion"],"ts":"2025-06-01T10:00:01Z","summary":null,
                       "decisions":[{"question":"Ship now?","options":["Yes","No"],"selected":["No"]}]}])")},
      {"the last assistant line's time is the turn's; lines of other types pass by",
       reply({text("a")}, "2025-06-01T10:00:01Z") +
           R"({"type":"file-history-snapshot","snapshot":{}})" "\n" R"({"type":"summary","summary":"s"})" "\n" +
           reply({text("b")}, "2025-06-01T10:00:07Z") + "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"c",
       json::parse(R"([{"role":"assistant","text":"ab","tools":[],"ts":"2025-06-01T10:00:07Z","summary":null,"decisions":[]}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = read(c.lines);
    EXPECT_EQ(r["messages"], c.expected);
  }
}

TEST_F(ClaudeHome, CapsOnTextAndMessageCount) {
  json r = read(reply({text(std::string(59999, 'x') + "é"), text("é")}));
  EXPECT_EQ(r["messages"][0]["text"], std::string(59999, 'x') + "é\n\n… *(truncated — 60001 chars)*");
  r = read(reply({text(std::string(60000, 'x'))}));
  EXPECT_EQ(r["messages"][0]["text"], std::string(60000, 'x'));

  std::string many;
  for (int i = 0; i < 801; ++i) many += prompt(fmt::format("p{}", i));
  r = read(many);
  EXPECT_EQ(r["messages"].size(), 800u);
  EXPECT_EQ(r["messages"][0]["text"], "p1");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["total"], 801);
}

TEST_F(ClaudeHome, UsageTable) {
  const json u1 = {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 7},
                   {"cache_creation_input_tokens", 3}};
  struct Case {
    const char* name;
    std::string lines;
    json session, turn;
  } cases[] = {
      {"no prompt: the turn is the session", reply({text("a")}, "t", u1) + reply({text("b")}, "t", u1),
       {{"input", 20}, {"output", 10}, {"cache_read", 14}, {"cache_creation", 6}, {"messages", 2}},
       {{"input", 20}, {"output", 10}, {"cache_read", 14}, {"cache_creation", 6}, {"messages", 2}}},
      {"odd counts add 0 but still count the message",
       reply({}, "t", {{"input_tokens", -4}, {"output_tokens", 1.5}, {"cache_read_input_tokens", "9"}}) +
           reply({}, "t", json::object()),
       {{"input", 0}, {"output", 0}, {"cache_read", 0}, {"cache_creation", 0}, {"messages", 2}},
       {{"input", 0}, {"output", 0}, {"cache_read", 0}, {"cache_creation", 0}, {"messages", 2}}},
      {"the turn starts after the last prompt; tool results and user usage do not count",
       reply({}, "t", u1) + prompt("go") + result("x", "r") +
           R"({"type":"user","message":{"content":[{"type":"tool_result"}],"usage":{"input_tokens":100}}})" "\n" +
           reply({}, "t", u1) + "{\"type\":\"assistant\",\"message\":{\"usage\":{\"input_tokens\":1",
       {{"input", 20}, {"output", 10}, {"cache_read", 14}, {"cache_creation", 6}, {"messages", 2}},
       {{"input", 10}, {"output", 5}, {"cache_read", 7}, {"cache_creation", 3}, {"messages", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = summarize::session_usage(transcript(c.lines).string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["session"], c.session);
    EXPECT_EQ((*r)["turn"], c.turn);
  }
}

TEST(ClaudeLines, IsUserPromptAndExtractBlock) {
  const std::pair<const char*, bool> prompts[] = {
      {R"({"type":"user","message":{"content":"hi"}})", true},
      {R"({"type":"user","message":{"content":[]}})", true},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"x"},{"type":"image"}]}})", true},
      {R"({"type":"user","message":{"content":[{"type":"text"},{"type":"tool_result"}]}})", false},
      {R"({"type":"user","message":{"content":5}})", false},
      {R"({"type":"user","message":{}})", false},
      {R"({"type":"assistant","message":{"content":"hi"}})", false},
      {R"({"message":{"content":"hi"}})", false},
  };
  for (const auto& [line, want] : prompts) EXPECT_EQ(summarize::is_user_prompt(json::parse(line)), want) << line;

  EXPECT_EQ(summarize::extract_block("a<tv-summary> 1 </tv-summary><tv-summary>\n2\n</tv-summary>"), "2");
  EXPECT_EQ(summarize::extract_block("<tv-summary>1</tv-summary><tv-summary>2"), std::nullopt);
  EXPECT_EQ(summarize::extract_block("<tv-summary></tv-summary>"), "");
  EXPECT_EQ(summarize::extract_block("none"), std::nullopt);
}

TEST_F(ClaudeHome, PathsAreConfinedToClaudesProjectFolders) {
  const auto good = transcript(prompt("hi"));
  TempDir other;
  write_file(other.path() / "leak.jsonl", prompt("secret"));
  fs::create_symlink(other.path() / "leak.jsonl", good.parent_path() / "link.jsonl");
  write_file(good.parent_path() / "notes.txt", prompt("x"));
  fs::create_directories(good.parent_path() / "dir.jsonl");
  write_file(home.path() / ".claude/settings.jsonl", prompt("x"));

  const std::string outside = "Claude transcript path is outside ~/.claude/projects";
  const std::string not_jsonl = "Claude transcript path is not a .jsonl file";
  const std::pair<std::string, std::string> cases[] = {
      {good.string(), ""},
      {(good.parent_path() / "../-home-dev-shop/7d1c0e9a.jsonl").string(), ""},
      {"", std::string(summarize::kNoConversation)},
      {(good.parent_path() / "gone.jsonl").string(), std::string(summarize::kNoConversation)},
      {(other.path() / "leak.jsonl").string(), outside},
      {(good.parent_path() / "link.jsonl").string(), outside},
      {(home.path() / ".claude/settings.jsonl").string(), outside},
      {"/etc/passwd", outside},
      {(good.parent_path() / "notes.txt").string(), not_jsonl},
      {(good.parent_path() / "dir.jsonl").string(), not_jsonl},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto r = summarize::read_transcript(path);
    if (error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["total"], 1);
    } else {
      EXPECT_EQ(r.error(), error);
      // The usage reader answers the same, with its own text for a missing transcript.
      auto u = summarize::session_usage(path);
      EXPECT_EQ(u.error(), error == summarize::kNoConversation ? std::string(summarize::kNoTranscript) : error);
    }
  }

  // A relocated configuration folder is Claude's too.
  TempDir config;
  ScopedEnv env("CLAUDE_CONFIG_DIR", config.path().string());
  write_file(config.path() / "projects/p/s.jsonl", prompt("relocated"));
  auto r = summarize::read_transcript((config.path() / "projects/p/s.jsonl").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["messages"][0]["text"], "relocated");
}

TEST_F(ClaudeHome, UnreadableTranscriptsFailWhole) {
  const auto bad = transcript(prompt("fine") + "{\"type\":\"user\",\"message\":{\"content\":\"\xc3\x28\"}}\n");
  EXPECT_EQ(summarize::read_transcript(bad.string()).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(summarize::session_usage(bad.string()).error(), "stream did not contain valid UTF-8");
  const auto locked = transcript(prompt("x"), "locked.jsonl");
  fs::permissions(locked, fs::perms::none);
  if (::geteuid() != 0) {  // root reads it anyway
    EXPECT_EQ(summarize::read_transcript(locked.string()).error(), "Permission denied");
  }
}


// The scanner must agree with the JSON library on every line: whether it is one JSON value at
// all, and what the readers take from it. Seeds in Claude Code's shapes are mutated at random
// with the bytes and fragments JSON parsers trip over.
TEST(LineScanner, AgreesWithTheParsedValue) {
  std::vector<std::string> seeds;
  test_support::TempHome home;
  const std::string fixture_text = fixture("claude-session.jsonl");
  transcript_text::for_each_line_of(fixture_text, [&](std::string_view l) {
    seeds.emplace_back(l);
    return true;
  });
  for (const char* extra : {
           R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"tool_result","type":"text"}]}})",
           R"({"type":"assistant","message":{"usage":{"input_tokens":18446744073709551615,"output_tokens":-9223372036854775808,"cache_read_input_tokens":1e2,"cache_creation_input_tokens":123456789012345678901234}}})",
           R"({"type":"assistant","message":{"usage":{"input_tokens":1,"input_tokens":"2"},"usage":{"output_tokens":3}},"message":{"usage":null}})",
           R"({"\u0074ype":"us\u0065r","message":{"content":"\ud83d\ude00 \/ \b\f\n\r\t \u0000"}})",
           R"({"type":"user","message":{"content":[]},"message":"x"})",
           R"({"type":["user"],"message":{"content":"x"}})",
           R"(["type","user"])", R"("user")", "-0", "1E+3", "[1.5e-400]", "{}", "[]", " \t{ } \r",
           "\xEF\xBB\xBF{\"type\":\"user\",\"message\":{\"content\":\"bom\"}}",
           R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":-0,"output_tokens":0.0}}})",
       })
    seeds.emplace_back(extra);
  const std::vector<std::string> fragments = {
      "\"", "\\", "{", "}", "[", "]", ",", ":", " ", "0", "-", "e", ".", "1e999", "\\u00", "\\ud800",
      "\\udc00", "\\ud800\\udc00", "\\x", "\x01", std::string(1, '\0'), "\"type\":\"user\",",
      "\"type\":\"assistant\",", "\"usage\":{\"input_tokens\":7},", "\"content\":\"p\",", "true", "nul",
      "\xEF\xBB\xBF", "\r", "\"tool_result\"", "{\"type\":\"tool_result\"}", "한", "00", "+1",
  };
  std::mt19937 rng(20250601);
  int compared = 0;
  for (int round = 0; round < 15000; ++round) {
    std::string line = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const std::size_t at = rng() % (line.size() + 1);
      switch (rng() % 3) {
        case 0: line.erase(std::min(at, line.size() - 1), 1 + rng() % 3); break;
        case 1: line.insert(at, fragments[rng() % fragments.size()]); break;
        default: line.replace(std::min(at, line.size() - 1), 1, fragments[rng() % fragments.size()]); break;
      }
    }
    if (round % 10 == 0) line = seeds[rng() % seeds.size()];
    if (!transcript_text::valid_utf8(line)) continue;  // the readers never pass such a line on
    SCOPED_TRACE(line);
    summarize::LineShape shape;
    const auto result = summarize::scan_line(line, shape);
    const auto parsed = transcript_text::parse_exact(line);
    ASSERT_EQ(result == summarize::ScanResult::Shape, parsed.has_value());
    if (!parsed) continue;
    ++compared;
    const std::string* type = transcript_text::str_member(*parsed, "type");
    const auto want_type = !type ? summarize::LineShape::Type::Other
                           : *type == "user" ? summarize::LineShape::Type::User
                           : *type == "assistant" ? summarize::LineShape::Type::Assistant
                                                  : summarize::LineShape::Type::Other;
    EXPECT_EQ(shape.type, want_type);
    EXPECT_EQ(shape.prompt, summarize::is_user_prompt(*parsed));
    const json* message = transcript_text::member(*parsed, "message");
    const json* usage = message ? transcript_text::member(*message, "usage") : nullptr;
    ASSERT_EQ(shape.usage, usage != nullptr);
    if (usage) {
      summarize::Usage u;
      u.add(*usage);
      EXPECT_EQ(std::vector<std::uint64_t>({shape.input, shape.output, shape.cache_read, shape.cache_creation}),
                std::vector<std::uint64_t>({u.input, u.output, u.cache_read, u.cache_creation}));
    }
  }
  EXPECT_GT(compared, 1500);  // the mutations leave enough valid lines to compare
}

TEST(LineScanner, DeepNestingFallsBackToTheParser) {
  const std::string deep = "{\"type\":\"user\",\"message\":{\"content\":" + std::string(400, '[') +
                           std::string(400, ']') + "}}";
  summarize::LineShape shape;
  EXPECT_EQ(summarize::scan_line(deep, shape), summarize::ScanResult::TooDeep);
  TempHome home;
  const fs::path p = home.path() / ".claude/projects/p/s.jsonl";
  write_file(p, deep + "\n" + prompt("after"));
  auto r = summarize::read_transcript(p.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["total"], 1);  // the deep line is a prompt with no text; the next one counts
}

struct World {
  World() : app{states, emitter} {}
  commands::Reply call(std::string_view name, const json& args) {
    const auto* row = table.find(name);
    return row->wrapper(commands::Call{name, args, app});
  }
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app;
  commands::CommandTable table;
};

TEST_F(ClaudeHome, CommandsTakeTheTranscriptPath) {
  World w;
  EXPECT_EQ(w.call("read_transcript", json::object()).error(),
            "invalid args `transcriptPath` for command `read_transcript`: command read_transcript "
            "missing required key transcriptPath");
  EXPECT_EQ(w.call("read_transcript", {{"transcriptPath", "/nope.jsonl"}}).error(),
            summarize::kNoConversation);
  EXPECT_EQ(w.call("session_usage", {{"transcriptPath", "/nope.jsonl"}}).error(),
            summarize::kNoTranscript);
  const auto p = transcript(prompt("hi") + reply({text("yo")}, "t", {{"output_tokens", 2}}));
  auto r = w.call("session_usage", {{"transcriptPath", p.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["session"]["output"], 2);
  r = w.call("read_transcript", {{"transcriptPath", p.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["total"], 2);
}

}  // namespace
}  // namespace claude_transcript_test
