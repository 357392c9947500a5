// Codex rollouts under a temp HOME: finding a pane's rollout, confining paths handed in, and
// the transcript built from Codex's real line format (truncated last lines, invalid UTF-8,
// lines of other types included).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fmt/format.h>

#include "agents/codex_transcript.hpp"
#include "commands/dispatcher.hpp"
#include "support/temp_home.hpp"

namespace codex_transcript_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

std::string fixture(const std::string& name) {
  return read_file(fs::path(PLORIN_TEST_SOURCE_DIR) / "fixtures/transcripts" / name);
}

// RFC 3339 with milliseconds for an instant given in ms since the epoch.
std::string iso(std::int64_t ms) {
  const std::time_t secs = ms / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string event(const std::string& ts, const json& payload) {
  return json{{"timestamp", ts}, {"type", "event_msg"}, {"payload", payload}}.dump() + "\n";
}
std::string user(const std::string& ts, const std::string& text) {
  return event(ts, {{"type", "user_message"}, {"message", text}, {"images", json::array()}});
}
std::string agent(const std::string& ts, const std::string& text) {
  return event(ts, {{"type", "agent_message"}, {"message", text}});
}
std::string call(const std::string& ts, const std::string& name) {
  return json{{"timestamp", ts},
              {"type", "response_item"},
              {"payload", {{"type", "function_call"}, {"name", name}, {"call_id", "c"}}}}
             .dump() +
         "\n";
}
std::string meta(std::int64_t start_ms, const std::string& cwd) {
  return json{{"timestamp", iso(start_ms + 5)},
              {"type", "session_meta"},
              {"payload", {{"id", "x"}, {"timestamp", iso(start_ms)}, {"cwd", cwd}}}}
             .dump() +
         "\n";
}

void set_mtime(const fs::path& p, std::int64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class CodexHome : public ::testing::Test {
 protected:
  fs::path sessions() const { return home.path() / ".codex/sessions"; }
  // A rollout in the day folders Codex uses.
  fs::path rollout(const std::string& name, const std::string& content,
                   std::optional<std::int64_t> mtime_ms = std::nullopt) {
    const fs::path p = sessions() / "2025/06/01" / name;
    write_file(p, content);
    if (mtime_ms) set_mtime(p, *mtime_ms);
    return p;
  }
  TempHome home;
};

constexpr std::int64_t kT0 = 1748772000000;  // 2025-06-01T10:00:00Z

// ---------------------------------------------------------------------------------------------

TEST_F(CodexHome, FixtureRolloutReadsAsCodexWritesIt) {
  const fs::path p = rollout("rollout-2025-06-01T10-00-00-0197a1b2.jsonl", fixture("codex-rollout.jsonl"));
  auto r = codex::read_codex_transcript(p.string(), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(r) << r.error();
  const json expected = json::parse(R"({"messages": [
    {"role": "user", "text": "Why does the cart test fail?", "tools": [], "ts": "2025-06-01T10:00:05.010Z"},
    {"role": "assistant", "text": "The total ignored the discount.\n\nFixed in src/cart.ts; the test passes now.\n<tv-summary>{\"kind\":\"recap\",\"data\":{\"headline\":\"Cart total fixed\",\"tone\":\"success\",\"changed\":[{\"what\":\"discount applied\",\"path\":\"src/cart.ts\"}]}}</tv-summary>",
     "tools": ["shell", "apply_patch"], "ts": "2025-06-01T10:00:21.000Z", "summary": null, "decisions": []},
    {"role": "user", "text": "Thanks. Now the README?", "tools": [], "ts": "2025-06-01T10:01:30.000Z"},
    {"role": "assistant", "text": "", "tools": ["shell"], "ts": "2025-06-01T10:01:35.000Z", "summary": null, "decisions": []}
  ], "truncated": false, "total": 4})");
  EXPECT_EQ(*r, expected);

  const auto m = codex::rollout_meta(p);
  EXPECT_EQ(m.start_ms, kT0 + 100);  // the payload's time wins over the line's
  EXPECT_EQ(m.cwd, "/home/dev/shop");
}

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<std::uint64_t> since;
  json texts;  // expected [role, text, tools, ts] per message
  std::size_t total;
};

TEST(CodexParse, Table) {
  const std::string a = iso(kT0), b = iso(kT0 + 1000), c = iso(kT0 + 2000);
  const std::string big(60000, 'x');
  const std::string korean = std::string(59999, 'y') + "한";  // 60000 chars, more bytes
  const ParseCase cases[] = {
      {"agent messages and calls between prompts form one turn",
       user(a, "go") + agent(b, "one") + call(b, "shell") + agent(c, "two") + user(c, "next"),
       std::nullopt,
       json::parse(R"([["user","go",[],"A"],["assistant","one\n\ntwo",["shell"],"C"],["user","next",[],"C"]])"),
       3},
      {"a turn of calls only keeps the first call's time",
       user(a, "go") + call(b, "shell") + call(c, "shell"), std::nullopt,
       json::parse(R"([["user","go",[],"A"],["assistant","",["shell","shell"],"B"]])"), 2},
      {"a blank prompt adds nothing but closes the turn",
       agent(a, "one") + user(b, " \t\n ") + agent(c, "two"), std::nullopt,
       json::parse(R"([["assistant","one",[],"A"],["assistant","two",[],"C"]])"), 2},
      {"lines without payload, other types, non-JSON and a torn tail are skipped",
       std::string("not json\n") + R"({"timestamp":"x"})" + "\n" +
           event(a, {{"type", "token_count"}}) + event(a, {{"type", 5}}) + user(a, "hi") +
           "{\"timestamp\":\"" + b + "\",\"payload\":{\"type\":\"agent_mes",
       std::nullopt, json::parse(R"([["user","hi",[],"A"]])"), 1},
      {"CRLF line ends", "\r\n" + user(a, "crlf").insert(user(a, "crlf").size() - 1, "\r"),
       std::nullopt, json::parse(R"([["user","crlf",[],"A"]])"), 1},
      {"since keeps messages at or after the cutoff and those without a usable time",
       user(a, "old") + user("", "untimed") + user("yesterday", "odd") + user(c, "new"),
       kT0 + 2000, json::parse(R"([["user","untimed",[],""],["user","odd",[],"yesterday"],["user","new",[],"C"]])"), 3},
      {"since after every message falls back to the whole list", user(a, "one") + user(b, "two"),
       kT0 + 100000, json::parse(R"([["user","one",[],"A"],["user","two",[],"B"]])"), 2},
      {"the tolerance keeps a message 1000 ms before since", user(a, "edge") + user(c, "late"),
       kT0 + 1000, json::parse(R"([["user","edge",[],"A"],["user","late",[],"C"]])"), 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json r = codex::parse_codex_transcript(tc.text, tc.since);
    json got = json::array();
    for (const auto& m : r["messages"]) {
      std::string ts = m["ts"];
      if (ts == a) ts = "A";
      if (ts == b) ts = "B";
      if (ts == c) ts = "C";
      got.push_back({m["role"], m["text"], m["tools"], ts});
      if (m["role"] == "assistant") {
        EXPECT_TRUE(m["summary"].is_null());
        EXPECT_EQ(m["decisions"], json::array());
      } else {
        EXPECT_FALSE(m.contains("summary"));
      }
    }
    EXPECT_EQ(got, tc.texts);
    EXPECT_EQ(r["total"], tc.total);
    EXPECT_EQ(r["truncated"], false);
  }
}

TEST(CodexParse, TurnTextIsCutByCharactersAndMessagesByCount) {
  const std::string whole(60000, 'x');
  const std::string cut = std::string(59999, 'x') + "한한";  // 60001 chars
  auto r = codex::parse_codex_transcript(agent(iso(kT0), whole), std::nullopt);
  EXPECT_EQ(r["messages"][0]["text"], whole);
  r = codex::parse_codex_transcript(agent(iso(kT0), cut), std::nullopt);
  EXPECT_EQ(r["messages"][0]["text"],
            std::string(59999, 'x') + "한\n\n… *(truncated — 60001 chars)*");

  std::string many;
  for (int i = 0; i < 801; ++i) many += user(iso(kT0 + i), fmt::format("m{}", i));
  r = codex::parse_codex_transcript(many, std::nullopt);
  EXPECT_EQ(r["messages"].size(), 800u);
  EXPECT_EQ(r["messages"][0]["text"], "m1");
  EXPECT_EQ(r["messages"][799]["text"], "m800");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["total"], 801);
}

// ---------------------------------------------------------------------------------------------

TEST_F(CodexHome, ResolutionPicksTheRolloutThatStartedSoonestAfterThePaneStarted) {
  const std::int64_t since = kT0 + 60000;
  rollout("rollout-a-too-early.jsonl", meta(since - 1001, "/p"), since + 9000);
  const auto edge = rollout("rollout-b-edge.jsonl", meta(since - 1000, "/p"), since);
  rollout("rollout-c-later.jsonl", meta(since + 5000, "/p"), since + 9500);
  rollout("rollout-d-untimed.jsonl", "{}\n", since + 9999);
  rollout("notes.jsonl", meta(since, "/p"));
  auto r = codex::resolve_session_file(std::nullopt, std::nullopt, since, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fs::canonical(edge));
}

TEST_F(CodexHome, ResolutionOrdersTiesAndUntimedRollouts) {
  const std::int64_t since = kT0;
  // Equal starts: the more recently modified wins.
  rollout("rollout-1.jsonl", meta(since + 10, "/p"), since + 100);
  const auto newer = rollout("rollout-2.jsonl", meta(since + 10, "/p"), since + 200);
  auto r = codex::resolve_session_file(std::nullopt, std::nullopt, since, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fs::canonical(newer));

  // Untimed but modified after the cutoff: a candidate, sorted after every timed one.
  fs::remove_all(sessions());
  const auto untimed = rollout("rollout-u.jsonl", "garbage\n", since + 500);
  rollout("rollout-old-untimed.jsonl", "garbage\n", since - 2000);
  r = codex::resolve_session_file(std::nullopt, std::nullopt, since, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fs::canonical(untimed));
  const auto timed = rollout("rollout-t.jsonl", meta(since + 50000, "/p"), since);
  r = codex::resolve_session_file(std::nullopt, std::nullopt, since, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fs::canonical(timed));
}

TEST_F(CodexHome, WorkingFolderIsAPreferenceMatchedThroughLinks) {
  const fs::path project = home.path() / "work/shop";
  fs::create_directories(project);
  fs::create_directory_symlink(project, home.path() / "shop-link");
  const std::int64_t since = kT0;
  rollout("rollout-other.jsonl", meta(since, "/elsewhere"), since + 10);
  const auto mine = rollout("rollout-mine.jsonl", meta(since + 3000, project.string()), since + 20);

  auto r = codex::resolve_session_file("", (home.path() / "shop-link").string(), since, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fs::canonical(mine));  // the later start, but in the pane's folder

  r = codex::resolve_session_file(std::nullopt, std::string("/no/such/folder"), since, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->filename(), "rollout-other.jsonl");  // no match: the best of any folder
}

TEST_F(CodexHome, NewestIsTakenOnlyWhenAllowed) {
  rollout("rollout-old.jsonl", meta(kT0, "/p"), kT0 + 10);
  rollout("rollout-new.jsonl", meta(kT0 - 50000, "/p"), kT0 + 20);
  auto r = codex::resolve_session_file(std::nullopt, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->filename(), "rollout-new.jsonl");
  r = codex::resolve_session_file(std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_EQ(r.error(), codex::kNoSession);
  fs::remove_all(sessions());
  r = codex::resolve_session_file(std::nullopt, std::nullopt, kT0, false);
  EXPECT_EQ(r.error(), codex::kNoSession);
}

TEST_F(CodexHome, PathsHandedInAreConfinedToTheSessionsFolder) {
  const auto good = rollout("rollout-ok.jsonl", user(iso(kT0), "hi"));
  const fs::path outside = home.path() / "secret/rollout-x.jsonl";
  write_file(outside, user(iso(kT0), "secret"));
  fs::create_symlink(outside, sessions() / "2025/06/01/rollout-link.jsonl");
  write_file(sessions() / "rollout-x.json", "{}");
  fs::create_directories(sessions() / "rollout-dir.jsonl");

  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {good.string(), ""},
      {(sessions() / "2025/06/../06/01/rollout-ok.jsonl").string(), ""},
      {outside.string(), "Codex transcript path is outside ~/.codex/sessions"},
      {(sessions() / "2025/06/01/rollout-link.jsonl").string(),
       "Codex transcript path is outside ~/.codex/sessions"},
      {(sessions() / "rollout-x.json").string(),
       "Codex transcript path is not a rollout-*.jsonl file"},
      {(sessions() / "rollout-dir.jsonl").string(),
       "Codex transcript path is not a rollout-*.jsonl file"},
      {(sessions() / "rollout-missing.jsonl").string(),
       "cannot resolve Codex transcript path: No such file or directory"},
      {"/etc/passwd", "Codex transcript path is outside ~/.codex/sessions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = codex::read_codex_transcript(c.path, std::nullopt, std::nullopt, false);
    auto canonical = codex::canonical_rollout_path(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->at("messages")[0]["text"], "hi");
      EXPECT_EQ(canonical, fs::canonical(good).string());
    } else {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(canonical.error(), c.error);
    }
  }
}

TEST_F(CodexHome, MissingSessionsFolderAndUnreadableRollouts) {
  auto r = codex::read_codex_transcript("/tmp/rollout-x.jsonl", std::nullopt, std::nullopt, false);
  EXPECT_EQ(r.error(), "cannot resolve Codex sessions directory: No such file or directory");

  const auto bad = rollout("rollout-bad.jsonl", user(iso(kT0), "ok") +
                                "{\"timestamp\":\"x\",\"payload\":{\"type\":\"user_message\",\"message\":\"\xff\"}}\n");
  r = codex::read_codex_transcript(bad.string(), std::nullopt, std::nullopt, false);
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
}

TEST_F(CodexHome, CollectRolloutsAppendsDepthFirstAndSurvivesLinkCycles) {
  rollout("rollout-1.jsonl", "");
  write_file(sessions() / "2024/rollout-2.jsonl", "");
  write_file(sessions() / "2024/x/y/rollout-3.jsonl", "");
  write_file(sessions() / "2024/x/y/other.jsonl", "");
  fs::create_directory_symlink(sessions(), sessions() / "2024/x/loop");
  std::vector<fs::path> out{"kept"};
  codex::collect_rollouts(sessions(), out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "kept");
  std::vector<std::string> names;
  for (std::size_t i = 1; i < out.size(); ++i) names.push_back(out[i].filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"rollout-1.jsonl", "rollout-2.jsonl", "rollout-3.jsonl"}));
  codex::collect_rollouts(home.path() / "nothing-here", out);
  EXPECT_EQ(out.size(), 4u);
}

TEST(CodexMeta, FindCwdIsDepthFirstInKeyOrder) {
  EXPECT_EQ(codex::find_cwd(json::parse(R"({"b": {"cwd": "/b"}, "a": [1, {"cwd": "/a"}]})")), "/a");
  EXPECT_EQ(codex::find_cwd(json::parse(R"({"cwd": 5, "z": {"cwd": "/z"}})")), "/z");
  EXPECT_EQ(codex::find_cwd(json::parse(R"([{"x": 1}, "cwd"])")), std::nullopt);
}

TEST_F(CodexHome, MetaReadsOnlyTheFirstEightLines) {
  std::string text;
  for (int i = 0; i < 8; ++i) text += "{}\n";
  text += meta(kT0, "/late");
  const auto p = rollout("rollout-late.jsonl", text);
  const auto m = codex::rollout_meta(p);
  EXPECT_FALSE(m.start_ms);
  EXPECT_FALSE(m.cwd);
  const auto top = rollout("rollout-top.jsonl",
                           R"({"timestamp":"2025-06-01T10:00:00+02:00","payload":{"type":"x"}})" "\n"
                           R"({"timestamp":"1969-12-31T23:59:59Z"})" "\n");
  EXPECT_EQ(codex::rollout_meta(top).start_ms, kT0 - 2 * 3600 * 1000);
}

TEST(CodexFind, ExecutableProbeOrder) {
  TempHome home;
  EXPECT_EQ(codex::find_codex(), "codex");
  const fs::path nvm = home.path() / ".nvm/versions/node";
  write_file(nvm / "v20.1.0/bin/codex", "");
  write_file(nvm / "v18.0.0/bin/codex", "");
  set_mtime(nvm / "v20.1.0/bin/codex", kT0);
  set_mtime(nvm / "v18.0.0/bin/codex", kT0 + 1000);
  EXPECT_EQ(codex::find_codex(), (nvm / "v18.0.0/bin/codex").string());
  write_file(home.path() / ".local/bin/codex", "");
  EXPECT_EQ(codex::find_codex(), home.path().string() + "/.local/bin/codex");
}

// ---------------------------------------------------------------------------------------------

struct World {
  World() : app{states, emitter} {}
  commands::Reply call(std::string_view name, const json& args) {
    const auto* row = table.find(name);
    if (!row) return std::unexpected("no row " + std::string(name));
    return row->wrapper(commands::Call{name, args, app});
  }
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app;
  commands::CommandTable table;
};

TEST_F(CodexHome, CommandReadsItsArgumentsBeforeAnyFile) {
  World w;
  const auto p = rollout("rollout-cmd.jsonl", user(iso(kT0), "hi"));
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), std::string(codex::kNoSession)},
      {{{"allowLatest", nullptr}, {"sinceMs", nullptr}}, std::string(codex::kNoSession)},
      {{{"allowLatest", "yes"}},
       "invalid args `allowLatest` for command `read_codex_transcript`: invalid type: string "
       "\"yes\", expected a boolean"},
      {{{"sinceMs", -1}},
       "invalid args `sinceMs` for command `read_codex_transcript`: invalid type: integer `-1`, "
       "expected u64"},
      {{{"path", "/etc/hosts"}}, "Codex transcript path is outside ~/.codex/sessions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = w.call("read_codex_transcript", c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto r = w.call("read_codex_transcript", {{"allowLatest", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["total"], 1);
  r = w.call("read_codex_transcript", {{"path", p.string()}, {"sinceMs", kT0 + 5000}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["messages"][0]["text"], "hi");  // filtered out, then restored whole
}

}  // namespace
}  // namespace codex_transcript_test
