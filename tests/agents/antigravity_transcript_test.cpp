// Antigravity transcripts under a temp HOME: finding a pane's transcript, confining paths handed
// in to the brain folder, and one message per line in the agent's real line format.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>

#include "agents/antigravity_transcript.hpp"
#include "commands/dispatcher.hpp"
#include "support/temp_home.hpp"

namespace antigravity_transcript_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

constexpr std::int64_t kT0 = 1748772000000;  // 2025-06-01T10:00:00Z

std::string at(std::int64_t ms) {
  return fmt::format("2025-06-01T10:{:02}:{:02}.{:03}Z", (ms - kT0) / 60000, (ms - kT0) / 1000 % 60,
                     (ms - kT0) % 1000);
}
std::string input(const std::string& text, std::optional<std::int64_t> ms) {
  json j = {{"type", "USER_INPUT"}, {"content", text}};
  if (ms) j["created_at"] = at(*ms);
  return j.dump() + "\n";
}
std::string planner(const json& content, std::int64_t ms, const json& calls = nullptr) {
  json j = {{"type", "PLANNER_RESPONSE"}, {"content", content}, {"created_at", at(ms)}};
  if (!calls.is_null()) j["tool_calls"] = calls;
  return j.dump() + "\n";
}

void set_mtime(const fs::path& p, std::int64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class BrainHome : public ::testing::Test {
 protected:
  fs::path brain() const { return home.path() / ".gemini/antigravity-cli/brain"; }
  fs::path conversation(const std::string& id, const std::string& content,
                        std::optional<std::int64_t> mtime = std::nullopt) {
    const fs::path p = brain() / id / ".system_generated/logs/transcript.jsonl";
    write_file(p, content);
    if (mtime) set_mtime(p, *mtime);
    return p;
  }
  TempHome home;
};

TEST_F(BrainHome, FixtureTranscriptReadsAsAntigravityWritesIt) {
  const auto p = conversation(
      "c0ffee00", read_file(fs::path(PLORIN_TEST_SOURCE_DIR) / "fixtures/transcripts/antigravity-transcript.jsonl"));
  auto r = antigravity::read_antigravity_transcript(p.string(), std::nullopt, false);
  ASSERT_TRUE(r) << r.error();
  const json expected = json::parse(R"({"messages": [
    {"role": "user", "text": "Why does the cart test fail?", "tools": [], "ts": "2025-06-01T10:00:05Z"},
    {"role": "assistant", "text": "", "tools": ["run_command", "view_file"], "ts": "2025-06-01T10:00:08Z", "summary": null, "decisions": []},
    {"role": "assistant", "text": "The total ignored the discount.", "tools": [], "ts": "2025-06-01T10:00:20Z", "summary": null, "decisions": []},
    {"role": "assistant", "text": "Fixed in src/cart.ts.\n<tv-summary>{\"kind\":\"recap\",\"data\":{\"headline\":\"Cart total fixed\",\"tone\":\"success\",\"changed\":[]}}</tv-summary>",
     "tools": ["replace_file_content"], "ts": "2025-06-01T10:00:21Z", "summary": null, "decisions": []},
    {"role": "user", "text": "Thanks!", "tools": [], "ts": ""}
  ], "truncated": false, "total": 5})");
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(antigravity::transcript_start_ms(p), kT0);
}

TEST(AntigravityParse, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> since;
    json texts;  // [role, text, tools] per message
  } cases[] = {
      {"two replies in a row stay two messages", planner("a", kT0) + planner("b", kT0 + 1),
       std::nullopt, json::parse(R"([["assistant","a",[]],["assistant","b",[]]])")},
      {"empty content with tool calls; the first present name decides",
       planner(nullptr, kT0,
               json::parse(R"([{"name":7,"tool_name":"t"},{"tool_name":"x","function_name":"f"},{"function_name":null,"tool_name":"y"},[],{}])")),
       std::nullopt, json::parse(R"([["assistant","",["f"]]])")},
      {"a reply with neither text nor tools, blank input and other types give nothing",
       planner("  ", kT0, json::array()) + input(" ", kT0) + R"({"type":"TOOL_RESULT","content":"x"})" "\n" +
           R"({"type":5,"content":"x"})" "\n" + "nope\n",
       std::nullopt, json::array()},
      {"since drops earlier messages and keeps untimed ones, with no fall-back",
       input("old", kT0) + input("untimed", std::nullopt) + input("edge", kT0 + 4000) + input("new", kT0 + 9000),
       kT0 + 5000, json::parse(R"([["user","untimed",[]],["user","edge",[]],["user","new",[]]])")},
      {"since after everything leaves nothing", input("a", kT0) + planner("b", kT0 + 1), kT0 + 60000,
       json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = antigravity::parse_transcript(c.text, c.since);
    json got = json::array();
    for (const auto& m : r["messages"]) got.push_back({m["role"], m["text"], m["tools"]});
    EXPECT_EQ(got, c.texts);
    EXPECT_EQ(r["total"], c.texts.size());
  }
}

TEST(AntigravityParse, ReplyTextIsCutAt8000Characters) {
  const std::string whole(8000, 'x');
  auto r = antigravity::parse_transcript(planner("  " + whole + "  ", kT0), std::nullopt);
  EXPECT_EQ(r["messages"][0]["text"], whole);
  r = antigravity::parse_transcript(planner(std::string(7999, 'x') + "가나", kT0), std::nullopt);
  EXPECT_EQ(r["messages"][0]["text"], std::string(7999, 'x') + "가\n\n... *(truncated - 8001 chars)*");
  std::string many;
  for (int i = 0; i < 801; ++i) many += input(fmt::format("m{}", i), kT0 + i);
  r = antigravity::parse_transcript(many, std::nullopt);
  EXPECT_EQ(r["messages"][0]["text"], "m1");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["total"], 801);
}

TEST_F(BrainHome, ResolutionUsesTheStartTimeWithItsTolerance) {
  const std::int64_t since = kT0 + 60000;
  conversation("early", input("x", since - 1001), since + 5000);
  const auto edge = conversation("edge", input("x", since - 1000), since);
  conversation("late", input("x", since + 2000), since + 6000);
  auto r = antigravity::resolve_session_file(std::nullopt, since, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fs::canonical(edge));

  r = antigravity::resolve_session_file("", std::nullopt, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->parent_path().parent_path().parent_path().filename(), "late");
  EXPECT_EQ(antigravity::resolve_session_file(std::nullopt, std::nullopt, false).error(),
            antigravity::kNoSession);
}

TEST_F(BrainHome, MisplacedTranscriptIsFoundButRefused) {
  write_file(brain() / "conv/transcript.jsonl", input("x", kT0));
  auto r = antigravity::resolve_session_file(std::nullopt, kT0, false);
  EXPECT_EQ(r.error(),
            "Antigravity transcript path is not a .system_generated/logs/transcript.jsonl file");
}

TEST_F(BrainHome, PathsAreConfinedToTheBrainFolder) {
  const auto good = conversation("ok", input("hi", kT0));
  const fs::path outside = home.path() / "x/.system_generated/logs/transcript.jsonl";
  write_file(outside, input("secret", kT0));
  fs::create_directories(brain() / "link/.system_generated/logs");
  fs::create_symlink(outside, brain() / "link/.system_generated/logs/transcript.jsonl");
  write_file(brain() / "ok/.system_generated/logs/other.jsonl", "");
  const std::string out = "Antigravity transcript path is outside ~/.gemini/antigravity-cli/brain";
  const std::string shape =
      "Antigravity transcript path is not a .system_generated/logs/transcript.jsonl file";
  const std::pair<std::string, std::string> cases[] = {
      {good.string(), ""},
      {outside.string(), out},
      {(brain() / "link/.system_generated/logs/transcript.jsonl").string(), out},
      {(brain() / "ok/.system_generated/logs/other.jsonl").string(), shape},
      {(brain() / "ok/.system_generated/logs").string(), shape},
      {(brain() / "none/transcript.jsonl").string(),
       "cannot resolve Antigravity transcript path: No such file or directory"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto r = antigravity::read_antigravity_transcript(path, std::nullopt, false);
    if (error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["messages"][0]["text"], "hi");
    } else {
      EXPECT_EQ(r.error(), error);
    }
  }
  fs::remove_all(brain());
  EXPECT_EQ(antigravity::read_antigravity_transcript(good.string(), std::nullopt, false).error(),
            "cannot resolve Antigravity brain directory: No such file or directory");
}

TEST_F(BrainHome, InvalidUtf8FailsTheRead) {
  const auto p = conversation("bad", input("fine", kT0) + "{\"type\":\"USER_INPUT\",\"content\":\"\xed\xa0\x80\"}\n");
  EXPECT_EQ(antigravity::read_antigravity_transcript(p.string(), std::nullopt, false).error(),
            "stream did not contain valid UTF-8");
}

TEST(AntigravityFind, ExecutableProbe) {
  TempHome home;
  EXPECT_EQ(antigravity::find_agy(), "agy");
  write_file(home.path() / ".local/bin/agy", "");
  EXPECT_EQ(antigravity::find_agy(), home.path().string() + "/.local/bin/agy");
}

TEST_F(BrainHome, CommandArguments) {
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  commands::CommandTable table;
  auto call = [&](const json& args) {
    return table.find("read_antigravity_transcript")
        ->wrapper(commands::Call{"read_antigravity_transcript", args, app});
  };
  EXPECT_EQ(call(json::object()).error(), antigravity::kNoSession);
  EXPECT_EQ(call({{"sinceMs", 1.5}}).error(),
            "invalid args `sinceMs` for command `read_antigravity_transcript`: invalid type: "
            "floating point `1.5`, expected u64");
  // The conversation starts after the cutoff; a line stamped before it is still filtered out.
  conversation("c", json{{"type", "CONVERSATION_START"}, {"created_at", at(kT0 + 9000)}}.dump() + "\n" +
                        input("hi", kT0) + input("later", kT0 + 9000));
  auto r = call({{"sinceMs", kT0 + 9500}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["messages"], json::parse(R"([{"role":"user","text":"later","tools":[],"ts":"2025-06-01T10:00:09.000Z"}])"));
}

}  // namespace
}  // namespace antigravity_transcript_test
