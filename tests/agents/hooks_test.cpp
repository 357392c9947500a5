// The session-event feed: normalizing hook lines, recovering each pane's latest record, and the
// watcher that forwards new lines, fed by the installed hook command run for real.
#include "agents/hooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <map>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agents/agent_config.hpp"
#include "support/env_support.hpp"
#include "support/paths.hpp"
#include "support/runtime.hpp"
#include "support/temp_home.hpp"

namespace hooks_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

class RecordingEmitter : public events::Emitter {
 public:
  void emit(std::string_view name, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payload strings of the "session-hook" events so far.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& [name, payload] : events()) {
      EXPECT_EQ(name, "session-hook");
      EXPECT_TRUE(payload.is_string()) << payload.dump();
      if (payload.is_string()) out.push_back(payload.get<std::string>());
    }
    return out;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
};

void append(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

TEST(NormalizeLine, Table) {
  struct Case {
    std::string line;
    std::optional<std::string> normalized;
  };
  const std::vector<Case> cases = {
      {R"({"pane":"p1","ts":12,"session_id":"s","transcript_path":"s.jsonl","cwd":"/r",)"
       R"("hook_event_name":"PreToolUse","tool_name":"Bash"})",
       R"({"cwd":"/r","event":"PreToolUse","pane":"p1","tool":"Bash","tpath":"s.jsonl","ts":12})"},
      {R"({"pane":"p1"})", R"({"cwd":"","event":"","pane":"p1","tool":"","tpath":"","ts":0})"},
      {R"({"pane":"p1","ts":"12","tool_name":5})",
       R"({"cwd":"","event":"","pane":"p1","tool":"","tpath":"","ts":"12"})"},
      // Already normalized (any `event`): the very line, whatever else it holds.
      {R"({"pane": "p1", "event": 3, "extra": [1]})",
       R"({"pane": "p1", "event": 3, "extra": [1]})"},
      {R"({"pane":7,"hook_event_name":"Stop"})", std::nullopt},
      {R"({"hook_event_name":"Stop"})", std::nullopt},
      {R"(["pane"])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"pane":"p1",)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hooks::normalize_line(c.line), c.normalized) << c.line;
}

TEST(CleanLines, SplitsTrimsAndReplacesInvalidBytes) {
  EXPECT_EQ(hooks::clean_lines("a\r\n  b \n\n  \n\r\nc\xFF\nlast"),
            (std::vector<std::string>{"a", "b", "c\xEF\xBF\xBD", "last"}));
  EXPECT_TRUE(hooks::clean_lines("\n  \n\t\n").empty());
}

class SessionFile : public ::testing::Test {
 protected:
  TempHome home;
  fs::path file = *hooks::events_path();
};

TEST_F(SessionFile, EventsPathIsInTheApplicationFolder) {
  EXPECT_EQ(file, paths::app_dir() / "session-events.jsonl");
  EXPECT_TRUE(fs::is_directory(paths::app_dir())) << "asking for the path creates the folder";
}

TEST_F(SessionFile, RecoverKeepsEachPanesLastNormalizableLine) {
  EXPECT_TRUE(hooks::recover_sessions().empty()) << "no file yet";
  write_file(file, "\n  \n\n");
  EXPECT_TRUE(hooks::recover_sessions().empty()) << "only blank lines";

  write_file(file,
             "{\"pane\":\"a\",\"ts\":1,\"hook_event_name\":\"UserPromptSubmit\"}\n"
             "{\"pane\":\"b\",\"ts\":2,\"hook_event_name\":\"Stop\"}\n"
             "{\"pane\":\"a\",\"ts\":3,\"hook_event_name\":\"PreToolUse\"}\n"
             "{\"pane\":7}\nnot json\n"
             "{\"pane\":\"a\",\"ts\":4,\"hook_event_name\":\"PostToolUse\",\"cwd\":\"/r\"}\n");
  auto recovered = hooks::recover_sessions();
  std::sort(recovered.begin(), recovered.end());
  EXPECT_EQ(recovered,
            (std::vector<std::string>{
                R"({"cwd":"","event":"Stop","pane":"b","tool":"","tpath":"","ts":2})",
                R"({"cwd":"/r","event":"PostToolUse","pane":"a","tool":"","tpath":"","ts":4})"}));
}

TEST_F(SessionFile, RecoverFollowsAppendsTruncationAndBadBytes) {
  auto only = [&] {
    auto r = hooks::recover_sessions();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? json() : json::parse(r[0]);
  };
  write_file(file, "{\"pane\":\"a\",\"ts\":1}\n");
  EXPECT_EQ(only()["ts"], 1);
  // A last line without its line feed counts once it is whole JSON, and is read again later.
  append(file, "{\"pane\":\"a\",\"ts\":2}");
  EXPECT_EQ(only()["ts"], 2);
  append(file, "\n{\"pane\":\"a\",\"ts\":");
  EXPECT_EQ(only()["ts"], 2) << "a torn line is skipped";
  append(file, "3}\n");
  EXPECT_EQ(only()["ts"], 3);
  // Bytes that are not UTF-8 spoil only their own line.
  append(file, "{\"pane\":\"a\",\"ts\":4,\"cwd\":\"\xC3\x28\"}\n{\"pane\":\"a\",\"ts\":5}\n");
  EXPECT_EQ(only()["ts"], 5);
  // Rewritten shorter: read again whole.
  write_file(file, "{\"pane\":\"z\",\"ts\":9}\n");
  EXPECT_EQ(only()["pane"], "z");
}

TEST_F(SessionFile, WatcherForwardsOnlyNewCompleteLines) {
  write_file(file, std::string(999, 'x') + "\n");  // lines from before the start stay unsent
  RecordingEmitter emitter;
  int batches = 0;
  hooks::Watcher watcher(file, emitter, [&] { ++batches; });
  EXPECT_EQ(watcher.offset(), 1000u);
  watcher.tick();
  EXPECT_TRUE(emitter.events().empty());
  EXPECT_EQ(batches, 0);

  append(file,
         "{\"pane\":\"p1\",\"ts\":1,\"hook_event_name\":\"Stop\"}\r\n{\"pane\":\"p1\",\"ts\":2");
  watcher.tick();
  EXPECT_EQ(emitter.lines(),
            (std::vector<std::string>{
                R"({"cwd":"","event":"Stop","pane":"p1","tool":"","tpath":"","ts":1})"}));
  EXPECT_EQ(batches, 1);
  watcher.tick();
  EXPECT_EQ(batches, 1) << "a partial line makes no batch";

  append(file, ",\"hook_event_name\":\"Notification\"}\n  \nraw \xFF line\n{\"pane\":9}\n");
  watcher.tick();
  const auto lines = emitter.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(json::parse(lines[1])["event"], "Notification");
  EXPECT_EQ(lines[2], "raw \xEF\xBF\xBD line") << "not JSON: forwarded as it stands";
  EXPECT_EQ(lines[3], "{\"pane\":9}");
  EXPECT_EQ(batches, 2);

  append(file, "\n \n");  // only blank lines: still one batch
  watcher.tick();
  EXPECT_EQ(emitter.lines().size(), 4u);
  EXPECT_EQ(batches, 3);

  // Truncated, then two lines shorter together than the old offset: both at the next check.
  write_file(file, "{\"pane\":\"q\"}\n{\"pane\":\"r\"}\n");
  watcher.tick();
  const auto after = emitter.lines();
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(json::parse(after[4])["pane"], "q");
  EXPECT_EQ(json::parse(after[5])["pane"], "r");
}

TEST_F(SessionFile, WatcherOnAFileThatDoesNotExistYet) {
  RecordingEmitter emitter;
  int batches = 0;
  hooks::Watcher watcher(file, emitter, [&] { ++batches; });
  EXPECT_EQ(watcher.offset(), 0u);
  watcher.tick();
  append(file, "{\"pane\":\"p\"}\n");
  watcher.tick();
  EXPECT_EQ(emitter.lines().size(), 1u);
  EXPECT_EQ(batches, 1);
}

TEST_F(SessionFile, InstalledHookReachesTheRunningWatcher) {
  agent_inline::ensure_claude_hooks();
  const auto settings = json::parse(read_file(home.path() / ".claude/settings.json"));
  const std::string command = settings["hooks"]["PostToolUse"][0]["hooks"][0]["command"];

  RecordingEmitter emitter;
  std::atomic<int> batches{0};
  runtime::Runtime rt(2, 2);
  hooks::spawn_watcher(
      rt, emitter, [&] { ++batches; }, hooks::kWatchInterval);

  const fs::path payload = home.path() / "payload.json";
  write_file(payload,
             "{\"session_id\":\"s1\",\"transcript_path\":\"/t/s1.jsonl\",\"cwd\":\"/repo\","
             "\"hook_event_name\":\"PostToolUse\",\"tool_name\":\"Bash\"}\n");
  auto spec =
      env_support::child_spec({"/bin/bash", "-c", "VESKEL_PANE_ID=p1 bash -c \"$CMD\" < \"$IN\""});
  spec.env["CMD"] = command;
  spec.env["IN"] = payload.string();
  auto run =
      env_support::run(spec, {.stdin_data = std::nullopt, .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());

  ASSERT_TRUE(emitter.wait_for(1, std::chrono::seconds(60)));
  const auto record = json::parse(emitter.lines().at(0));
  EXPECT_EQ(record, (json{{"cwd", "/repo"},
                          {"event", "PostToolUse"},
                          {"pane", "p1"},
                          {"tool", "Bash"},
                          {"tpath", "/t/s1.jsonl"},
                          {"ts", record["ts"]}}));
  EXPECT_TRUE(record["ts"].is_number_integer());
  rt.stop();
  EXPECT_GE(batches.load(), 1);
  EXPECT_EQ(hooks::recover_sessions().size(), 1u);
}

// The hook command as installed, run as the agent runs it: the event's JSON on stdin, by
// whichever POSIX shell the agent uses.
class InstalledHook : public SessionFile {
 protected:
  std::string command;

  void SetUp() override {
    agent_inline::ensure_claude_hooks();
    const auto settings = json::parse(read_file(home.path() / ".claude/settings.json"));
    command = settings["hooks"]["Stop"][0]["hooks"][0]["command"];
  }

  env_support::RunResult run(const std::string& shell, std::optional<std::string> pane,
                             std::string payload) {
    auto spec = env_support::child_spec({shell, "-c", command});
    spec.env.erase("VESKEL_PANE_ID");
    if (pane) spec.env["VESKEL_PANE_ID"] = *pane;
    spec.env["LANG"] = "C.UTF-8";  // character counts differ from byte counts here
    env_support::RunOptions o;
    o.stdin_data = std::move(payload);
    o.timeout = std::chrono::seconds(30);
    auto r = env_support::run(spec, o);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : env_support::RunResult{};
  }
};

constexpr const char* kShells[] = {"/bin/sh", "/bin/bash"};

TEST_F(InstalledHook, EveryRecordIsOneWholeLine) {
  struct Case {
    std::string payload;
    std::string event;
  };
  const std::vector<Case> cases = {
      {R"({"hook_event_name":"Stop","session_id":"s"})", "Stop"},  // no final line feed
      {"{\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"h\xC3\xA9llo \xED\x95\x9C\"}",
       "UserPromptSubmit"},
      {"{\"hook_event_name\":\"PreToolUse\",\r\n  \"tool_name\":\"Bash\"}\r\n\n\n", "PreToolUse"},
      {"  {\"hook_event_name\":\"Notification\"}\n", "Notification"},
      {"{ }", ""},  // still an object once the pane is in
  };
  for (const char* shell : kShells) {
    SCOPED_TRACE(shell);
    fs::remove(file);
    RecordingEmitter emitter;
    hooks::Watcher watcher(file, emitter, [] {});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.payload);
      const auto r = run(shell, "p1", c.payload);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "") << "the agent would read it as the hook's answer";
      EXPECT_EQ(r.err, "");
      const auto bytes = read_file(file);
      EXPECT_TRUE(bytes.ends_with("}\n")) << bytes;
    }
    watcher.tick();
    const auto text = read_file(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::ptrdiff_t(cases.size())) << text;
    const auto lines = emitter.lines();
    ASSERT_EQ(lines.size(), cases.size()) << text;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto record = json::parse(lines[i]);
      EXPECT_EQ(record["pane"], "p1");
      EXPECT_EQ(record["event"], cases[i].event);
      EXPECT_TRUE(record["ts"].is_number_integer());
    }
    // The raw records themselves: the pane and time first, the payload as the agent wrote it.
    const auto raw = hooks::clean_lines(text);
    EXPECT_TRUE(raw[1].starts_with("{\"pane\":\"p1\",\"ts\":")) << raw[1];
    EXPECT_TRUE(raw[1].ends_with(",\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"h\xC3\xA9llo "
                                 "\xED\x95\x9C\"}"))
        << raw[1];
  }
}

TEST_F(InstalledHook, ATornLastLineGetsItsLineFeedFirst) {
  write_file(file, "{\"pane\":\"old\",\"ts\":1,\"hook_event_name\":\"Stop\"}");  // an older hook's
  RecordingEmitter emitter;
  hooks::Watcher watcher(file, emitter, [] {});
  EXPECT_EQ(run("/bin/sh", "p2", R"({"hook_event_name":"Stop"})").exit_code, 0);
  watcher.tick();
  ASSERT_EQ(emitter.lines().size(), 1u) << read_file(file);
  EXPECT_EQ(json::parse(emitter.lines()[0])["pane"], "p2");
  const auto lines = hooks::clean_lines(read_file(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["pane"], "old");
}

TEST_F(InstalledHook, ConcurrentHooksNeverInterleave) {
  // Records far larger than a pipe or stdio buffer, so a writer that needs several writes
  // would be caught between them; every other one without a final line feed.
  constexpr int kPanes = 8, kRounds = 5;
  constexpr std::size_t kPayload = 64 * 1024;
  for (int i = 0; i < kPanes; ++i) {
    json payload = {{"hook_event_name", "PostToolUse"},
                    {"tool_name", "Bash"},
                    {"tool_response", std::string(kPayload, static_cast<char>('a' + i))}};
    write_file(home.path() / fmt::format("p{}.json", i),
               payload.dump() + (i % 2 == 0 ? "\n" : ""));
  }
  RecordingEmitter emitter;
  hooks::Watcher watcher(file, emitter, [] {});
  for (const char* shell : kShells) {
    SCOPED_TRACE(shell);
    // All hooks of a round start together, as when several panes' agents call tools at once.
    auto spec = env_support::child_spec(
        {"/bin/bash", "-c",
         "for r in $(seq " + std::to_string(kRounds) + "); do for i in $(seq 0 " +
             std::to_string(kPanes - 1) +
             "); do VESKEL_PANE_ID=p$i \"$SH\" -c \"$CMD\" < \"$DIR/p$i.json\" & done; wait; "
             "done"});
    spec.env["SH"] = shell;
    spec.env["CMD"] = command;
    spec.env["DIR"] = home.path().string();
    spec.env["LANG"] = "C.UTF-8";
    spec.env.erase("VESKEL_PANE_ID");
    auto r = env_support::run(spec, {.stdin_data = std::nullopt,
                                     .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "");
  }
  const auto lines = hooks::clean_lines(read_file(file));
  ASSERT_EQ(lines.size(), std::size_t(2 * kRounds * kPanes));
  std::map<std::string, int> per_pane;
  for (const auto& line : lines) {
    const auto record = json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line.substr(0, 200);
    const std::string pane = record["pane"];
    ++per_pane[pane];
    EXPECT_EQ(record["tool_response"],
              std::string(kPayload, static_cast<char>('a' + (pane.back() - '0'))))
        << pane;
  }
  EXPECT_EQ(per_pane.size(), std::size_t(kPanes));
  for (const auto& [pane, n] : per_pane) EXPECT_EQ(n, 2 * kRounds) << pane;
  watcher.tick();
  EXPECT_EQ(emitter.lines().size(), lines.size());
}

TEST_F(InstalledHook, DoesNothingOutsideAPaneAndNeverFails) {
  for (const char* shell : kShells) {
    SCOPED_TRACE(shell);
    for (const auto& pane : {std::optional<std::string>(), std::optional<std::string>("")}) {
      const auto r = run(shell, pane, R"({"hook_event_name":"Stop"})");
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out + r.err, "");
      EXPECT_FALSE(fs::exists(file));
    }
    // Nowhere to write: still silent and successful, so the agent goes on.
    fs::remove_all(file);
    fs::create_directories(file);
    const auto r = run(shell, "p1", R"({"hook_event_name":"Stop"})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    fs::remove(file);
    // An empty payload writes no record.
    EXPECT_EQ(run(shell, "p1", " \n").exit_code, 0);
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST(Watcher, NoApplicationFolderMeansNoWatcher) {
  test_support::ScopedEnv home("HOME", std::nullopt);
  test_support::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(hooks::events_path(), std::nullopt);
  EXPECT_TRUE(hooks::recover_sessions().empty());
  RecordingEmitter emitter;
  runtime::Runtime rt(1, 1);
  hooks::spawn_watcher(rt, emitter, [] {});  // logs and starts nothing
}

}  // namespace
}  // namespace hooks_test
