// Pane process inspection: the /proc readers and their parsers, against fixture texts, scripted
// backends and real process trees that the tests start and kill.
#include "panes/pane_inspect.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "agents/codex_transcript.hpp"
#include "commands/dispatcher.hpp"
#include "support/env_support.hpp"
#include "support/events.hpp"
#include "panes/pane_identity.hpp"
#include "support/eventually.hpp"
#include "panes/session_backend.hpp"
#include "support/temp_home.hpp"

namespace pane_inspect_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pane_inspect;
using session_backend::Result;
using session_backend::SessionBackendPane;

// A child in a process group of its own, killed with its whole group when the test ends.
class ProcessTree {
 public:
  explicit ProcessTree(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~ProcessTree() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

using test_support::eventually;

// A backend that answers from scripted values and counts nothing but what the test asks.
class ScriptedBackend final : public session_backend::SessionBackend {
 public:
  Result<std::vector<SessionBackendPane>> panes = std::vector<SessionBackendPane>{};
  Result<std::optional<std::uint32_t>> pid = std::optional<std::uint32_t>{};
  Result<std::optional<std::string>> current = std::optional<std::string>{};

  session_backend::SessionBackendType name() const override {
    return session_backend::SessionBackendType::TmuxLocal;
  }
  std::string session_name(std::string_view id) const override {
    return "veskel-" + std::string(id);
  }
  Result<std::optional<std::uint32_t>> pane_pid(std::string_view) const override { return pid; }
  Result<std::optional<std::string>> pane_current_command(std::string_view) const override {
    return current;
  }
  Result<std::string> capture_text(std::string_view, std::uint32_t) const override { return ""; }
  Result<std::vector<SessionBackendPane>> list_panes() const override { return panes; }
  Result<std::vector<session_backend::SessionBackendSession>> list_sessions() const override {
    return std::vector<session_backend::SessionBackendSession>{};
  }
  Result<session_backend::SessionBackendSpawnPlan> terminal_spawn_plan(
      std::string_view, const std::optional<std::string>&) const override {
    return std::unexpected(std::string("unused"));
  }
  Result<void> toggle_scroll_mode(std::string_view) const override { return {}; }
  Result<void> kill_session(std::string_view) const override { return {}; }
  Result<std::uint32_t> gc_orphan_sessions(const std::vector<std::string>&) const override {
    return 0u;
  }
};

// ---------------------------------------------------------------------------------------------
// Parsers

TEST(PaneInspectParse, StatLines) {
  const std::string tail = " 0 0 0 0 0 0 0 0 0 120 30 0 0 20 0 1 0 5000 1000000 256 0";
  auto f = parse_stat("4242 (tmux: server) S 1" + tail);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pid, 4242);
  EXPECT_EQ(f->ppid, 1);
  EXPECT_EQ(f->state, 'S');
  EXPECT_EQ(f->comm, "tmux: server");
  EXPECT_EQ(f->cpu_ticks, 150u);
  EXPECT_EQ(f->start_ticks, 5000u);
  EXPECT_EQ(f->rss_pages, 256);

  // A name holding ") Z 9 (" must not shift the fields.
  auto tricky = parse_stat("7 (a) Z 9 (b) R 3" + tail);
  ASSERT_TRUE(tricky);
  EXPECT_EQ(tricky->comm, "a) Z 9 (b");
  EXPECT_EQ(tricky->state, 'R');
  EXPECT_EQ(tricky->ppid, 3);

  for (const std::string& bad :
       {std::string("7 (x) S 1 0 0"), "x (x) S 1" + tail, "7 (x) S one" + tail,
        std::string("no parens at all"), std::string()})
    EXPECT_FALSE(parse_stat(bad)) << bad;
}

TEST(PaneInspectParse, CpuPercentIsLifetimeAverageLikePs) {
  EXPECT_FLOAT_EQ(cpu_percent(100, 0, 10.0, 100), 10.0f);       // 1 s of CPU in 10 s
  EXPECT_FLOAT_EQ(cpu_percent(2000, 1000, 20.0, 100), 200.0f);  // two cores for 10 s
  EXPECT_EQ(cpu_percent(5, 1000, 10.0, 100), 0.0f);             // started this tick
  EXPECT_EQ(cpu_percent(5, 0, 10.0, 0), 0.0f);
}

TEST(PaneInspectParse, CommandLines) {
  using namespace std::string_literals;
  EXPECT_EQ(command_from_cmdline("sleep\0"s
                                 "30\0"s,
                                 "sleep"),
            "sleep 30");
  EXPECT_EQ(command_from_cmdline("node\0/opt/bin/claude\0--resume\0"s, "node"),
            "node /opt/bin/claude --resume");
  EXPECT_EQ(command_from_cmdline("", "kworker/0:1"), "[kworker/0:1]");
  EXPECT_EQ(command_from_cmdline("a\xff"
                                 "b\0"s,
                                 "x"),
            "a\xef\xbf\xbd"
            "b");
}

TEST(PaneInspectParse, FloatsAreShortestThirtyTwoBitText) {
  EXPECT_EQ(float_json(0.1f).dump(), "0.1");
  EXPECT_EQ(float_json(12.5f).dump(), "12.5");
  EXPECT_EQ(float_json(62.0f).dump(), "62.0");
  EXPECT_EQ(float_json(1.0f / 3.0f).dump(), "0.33333334");
  EXPECT_TRUE(float_json(NAN).is_null());
  EXPECT_TRUE(float_json(INFINITY).is_null());
}

// ---------------------------------------------------------------------------------------------
// Trees and sums

ProcessSample sample(std::int32_t pid, std::int32_t ppid, float cpu, std::uint64_t rss_kib) {
  ProcessSample s;
  s.pid = pid;
  s.ppid = ppid;
  s.cpu = cpu;
  s.rss_kib = rss_kib;
  return s;
}

TEST(PaneInspectTree, SubtreeSumsOfAPaneAndItsChildren) {
  const std::vector<ProcessSample> table = {
      sample(10, 1, 0.0f, 2048),   sample(11, 10, 10.5f, 51200),
      sample(12, 10, 2.0f, 10240), sample(13, 1, 50.0f, 999999),  // not below the pane
      sample(20, 20, 3.0f, 1024),                                 // its own parent
  };
  const auto index = ProcessIndex::from(table);
  const std::vector<SessionBackendPane> panes = {{"p1", 10, "zsh", 1700000000},
                                                 {"loop", 20, "sh", 5},
                                                 {"gone", 999, "bash", 0},
                                                 {"zero", 0, "sh", 0}};
  const auto rows = build_live_sessions(panes, {{"p1", "startup-a"}}, index);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FLOAT_EQ(rows[0].cpu, 12.5f);
  EXPECT_FLOAT_EQ(rows[0].mem_mb, 62.0f);
  EXPECT_EQ(rows[0].startup_id, "startup-a");
  EXPECT_EQ(rows[0].name, pane_identity::session_name("p1"));
  EXPECT_FLOAT_EQ(rows[1].cpu, 3.0f);  // counted once
  EXPECT_FLOAT_EQ(rows[1].mem_mb, 1.0f);
  EXPECT_EQ(rows[2].cpu, 0.0f);  // not in the table
  EXPECT_EQ(rows[2].mem_mb, 0.0f);
  EXPECT_FALSE(rows[2].startup_id);
  EXPECT_EQ(rows[3].mem_mb, 0.0f);  // pid 0 is not the whole machine

  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"pane_id":"p1","pid":10,"command":"zsh","cpu":12.5,"mem_mb":62.0,"name":")" +
                pane_identity::session_name("p1") +
                R"(","startup_id":"startup-a","last_activity":1700000000})");
  EXPECT_TRUE(rows[2].to_json()["startup_id"].is_null());
}

TEST(PaneInspectTree, DescendantsInOrderFoundEachOnce) {
  // The grandchild is listed before its parent, and 5 and 6 are each other's parents.
  const std::vector<ProcessRow> rows = {
      {7, 3, "grandchild"}, {3, 1, "child"}, {4, 1, "child2"}, {1, 0, "root"},
      {5, 6, "a"},          {6, 5, "b"},     {8, 2, "other"},
  };
  EXPECT_EQ(descendant_pids(1, rows), (std::vector<std::uint32_t>{1, 3, 4, 7}));
  EXPECT_EQ(descendant_pids(5, rows), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(descendant_pids(42, rows), (std::vector<std::uint32_t>{42}));
}

TEST(PaneInspectTree, RealProcessTree) {
  ProcessTree tree({"/bin/sh", "-c", "sleep 30 & sleep 30"});
  const auto root = static_cast<std::uint32_t>(tree.pid());
  std::vector<std::uint32_t> found;
  ASSERT_TRUE(eventually([&] {
    found = descendant_pids(root);
    return found.size() == 3;
  })) << found.size();
  EXPECT_EQ(found.front(), root);

  const auto rows = process_rows();
  int sleeps = 0;
  for (const auto& row : rows)
    if (row.ppid == root && row.command == "sleep 30") ++sleeps;
  EXPECT_EQ(sleeps, 2);

  const auto table = read_process_table(false);
  const auto index = ProcessIndex::from(table);
  ASSERT_EQ(index.children.at(tree.pid()).size(), 2u);
  float own = 0;
  for (const auto& s : table)
    if (s.pid == tree.pid()) own = static_cast<float>(s.rss_kib);
  const float total = subtree_sum(tree.pid(), index.children, index.mem_kib);
  EXPECT_GT(own, 0.0f);
  EXPECT_GT(total, own);  // the sleeps hold memory of their own
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

// ---------------------------------------------------------------------------------------------
// Agents

TEST(PaneInspectAgents, Classification) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"node /opt/homebrew/bin/codex", "codex"},
      {"claude-code", std::nullopt},  // one word
      {"AGY", "antigravity"},
      {"/Applications/Antigravity.app/Contents/MacOS/Electron", "antigravity"},
      {"codex --model x\nclaude", "codex"},
      {"claude\nagy codex", "antigravity"},
      {"CLAUDE", "claude"},
      {"/usr/bin/zsh", std::nullopt},
      {"codex_helper", std::nullopt},
      {"\xed\x95\x9c"
       "claude"
       "\xed\x95\x9c",
       "claude"},  // non-ASCII separates words
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classify_agent_process(text), want) << text;
}

TEST(PaneInspectAgents, CurrentCommandFirstThenTheProcessTree) {
  ScriptedBackend backend;
  int reads = 0;
  const std::vector<ProcessRow> rows = {
      {100, 1, "-zsh"}, {101, 100, "node /opt/homebrew/bin/claude"}, {200, 1, "codex"}};
  const RowsReader reader = [&] {
    ++reads;
    return rows;
  };

  backend.current = std::optional<std::string>("codex\n");
  backend.pid = std::optional<std::uint32_t>(100);
  EXPECT_EQ(pane_agent_provider(backend, "p", reader), "codex");
  EXPECT_EQ(reads, 0);  // the table is not read when the command names the agent

  backend.current = std::optional<std::string>("zsh");
  EXPECT_EQ(pane_agent_provider(backend, "p", reader), "claude");
  EXPECT_EQ(reads, 1);

  backend.pid =
      std::optional<std::uint32_t>(300);  // nothing below: the other pane's codex is not ours
  EXPECT_EQ(pane_agent_provider(backend, "p", reader), std::nullopt);

  backend.pid = std::optional<std::uint32_t>(100);
  backend.current = std::optional<std::string>();  // no current command
  EXPECT_EQ(pane_agent_provider(backend, "p", reader), std::nullopt);
  backend.current = std::unexpected(std::string("tmux failed"));
  EXPECT_EQ(pane_agent_provider(backend, "p", reader), std::nullopt);
  backend.current = std::optional<std::string>("zsh");
  backend.pid = std::unexpected(std::string("tmux failed"));
  EXPECT_EQ(pane_agent_provider(backend, "p", reader), std::nullopt);
}

TEST(PaneInspectAgents, AgentScriptRunningInARealTree) {
  test_support::TempDir dir;
  const auto script = dir.path() / "codex";
  test_support::write_file(script, "#!/bin/sh\nsleep 30\n");
  ::chmod(script.c_str(), 0755);
  ProcessTree tree({"/bin/sh", "-c", script.string() + " & sleep 30"});
  ScriptedBackend backend;
  backend.current = std::optional<std::string>("sh");
  backend.pid = std::optional<std::uint32_t>(static_cast<std::uint32_t>(tree.pid()));
  EXPECT_TRUE(eventually([&] { return pane_agent_provider(backend, "p") == "codex"; }));
}

// ---------------------------------------------------------------------------------------------
// Codex rollouts

TEST(PaneInspectRollouts, Candidates) {
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/.codex/sessions/2025/01/02/rollout-2025-01-02T10-00-00-abc.jsonl", true},
      {"/home/u/.codex/sessions/rollout-x.jsonl", true},
      {"/home/u/.codex/other/rollout-x.jsonl", false},
      {"/home/u/codex/sessions/rollout-x.jsonl", false},
      {"/home/u/.codex/sessions/2025/notes.jsonl", false},
      {"/home/u/.codex/sessions/2025/rollout-x.json", false},
      {"/home/u/.codex/sessions/2025/rollout-x.jsonl (deleted)", false},
      {"/home/u/.codex/sessions/2025/rollout-\xff.jsonl", false},
      {"/home/u/.codex/sessions/rollout-x.jsonl/inner", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_rollout_candidate(path), want) << path;
}

TEST(PaneInspectRollouts, NewestByModificationTimeLaterPathWinsTies) {
  test_support::TempDir dir;
  auto file = [&](const char* name, std::int64_t mtime) {
    const auto p = dir.path() / name;
    test_support::write_file(p, "{}\n");
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p.string();
  };
  const auto a = file("a.jsonl", 1000), b = file("b.jsonl", 1000), old = file("c.jsonl", 10);
  const auto missing = (dir.path() / "z-missing.jsonl").string();
  EXPECT_EQ(newest_path({b, a, a}), b);
  EXPECT_EQ(newest_path({old, missing}), old);  // a time beats no time, whatever the order
  EXPECT_EQ(newest_path({missing, old, a}), a);
  EXPECT_EQ(newest_path({missing}), missing);
  EXPECT_EQ(newest_path({}), std::nullopt);
}

class RolloutTree : public ::testing::Test {
 protected:
  fs::path touch(const fs::path& p, std::int64_t mtime) {
    test_support::write_file(p, "{\"type\":\"session_meta\"}\n");
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  }
  test_support::TempHome home;
  fs::path sessions = home.path() / ".codex" / "sessions" / "2025" / "01" / "02";
  fs::path older = touch(sessions / "rollout-2025-01-02T09-00-00-old.jsonl", 1000);
  fs::path newer = touch(sessions / "rollout-2025-01-02T10-00-00-new.jsonl", 2000);
  fs::path notes = touch(sessions / "notes.jsonl", 3000);
  fs::path elsewhere = touch(home.path() / "rollout-2025-01-02T11-00-00-out.jsonl", 4000);
};

const RolloutCanonicalizer kIdentity =
    [](std::string_view p) -> std::expected<std::string, std::string> { return std::string(p); };

TEST_F(RolloutTree, FilesHeldOpenByAProcessOfThePane) {
  // The shell holds the older rollout and two non-rollouts; its child sleep inherits them and
  // opens the newer one as well.
  const std::string script = "exec 3<\"$1\" 4<\"$3\" 5<\"$4\"; sleep 30 6<\"$2\" & sleep 30";
  ProcessTree tree({"/bin/sh", "-c", script, "sh", older.string(), newer.string(), notes.string(),
                    elsewhere.string()});
  ScriptedBackend backend;
  backend.pid = std::optional<std::uint32_t>(static_cast<std::uint32_t>(tree.pid()));
  ASSERT_TRUE(eventually([&] { return descendant_pids(tree.pid()).size() == 3; }));

  EXPECT_EQ(codex_rollouts_open_by_pid(tree.pid(), kIdentity),
            (std::vector<std::string>{older.string()}));
  EXPECT_EQ(pane_codex_rollout_path(backend, "p", kIdentity), newer.string());

  // A canonicalizer that refuses a path drops it.
  const RolloutCanonicalizer refuse_newer =
      [&](std::string_view p) -> std::expected<std::string, std::string> {
    if (p == newer.string()) return std::unexpected(std::string("not a rollout"));
    return std::string(p);
  };
  EXPECT_EQ(pane_codex_rollout_path(backend, "p", refuse_newer), older.string());
  // Without one, nothing counts as a rollout.
  EXPECT_EQ(pane_codex_rollout_path(backend, "p", RolloutCanonicalizer{}), std::nullopt);

  // Through the Codex reader itself: whichever way it judges these files, nothing outside the
  // sessions folder or not named as a rollout comes back.
  const auto chosen = pane_codex_rollout_path(backend, "p", codex::canonical_rollout_path);
  if (chosen) {
    EXPECT_TRUE(*chosen == fs::canonical(newer).string() ||
                *chosen == fs::canonical(older).string())
        << *chosen;
  }

  backend.pid = std::unexpected(std::string("tmux failed"));
  EXPECT_EQ(pane_codex_rollout_path(backend, "p", kIdentity), std::nullopt);
  backend.pid = std::optional<std::uint32_t>();
  EXPECT_EQ(pane_codex_rollout_path(backend, "p", kIdentity), std::nullopt);
}

TEST(PaneInspectRollouts, AGoneProcessHasNoOpenFiles) {
  EXPECT_TRUE(open_file_paths(0x3fffffff).empty());
  EXPECT_TRUE(codex_rollouts_open_by_pid(0x3fffffff, kIdentity).empty());
}

// ---------------------------------------------------------------------------------------------
// The commands through a real tmux server

class PaneInspectTmux : public ::testing::Test {
 protected:
  void SetUp() override { states.manage(std::make_shared<pane_identity::PaneStartups>()); }
  void TearDown() override { tmux({"kill-server"}); }
  env_support::RunResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", "veskel"});
    env_support::RunOptions o;
    o.timeout = 10s;
    auto r = env_support::run(env_support::child_spec(args), o);
    return r ? *r : env_support::RunResult{};
  }
  commands::Reply call(std::string_view name, const nlohmann::json& args) {
    const auto* row = table.find(name);
    if (!row) return std::unexpected("no row " + std::string(name));
    return row->wrapper(commands::Call{name, args, app});
  }

  test_support::TempHome home;
  test_support::TempDir sockets;
  test_support::ScopedEnv tmpdir{"TMUX_TMPDIR", sockets.path().string()};
  test_support::ScopedEnv no_outer{"TMUX", std::nullopt};
  events::NullEmitter emitter;
  commands::StateRegistry states;
  commands::AppHandle app{states, emitter};
  commands::CommandTable table;
};

TEST_F(PaneInspectTmux, RowsReportTheLivePanes) {
  auto none = call("list_pane_sessions", nlohmann::json::object());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, nlohmann::json::array());  // no server, no panes

  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "veskel-p1", "-x", "80", "-y", "24",
                    "sh -c 'sleep 30 & sleep 30'"})
                  .success());
  ASSERT_TRUE(call("register_pane_startup", {{"paneId", "p1"}, {"startupId", "s1"}}));
  nlohmann::json rows;
  ASSERT_TRUE(eventually([&] {
    auto r = call("list_pane_sessions", nlohmann::json::object());
    if (!r || r->size() != 1) return false;
    rows = *r;
    return (*r)[0]["mem_mb"].get<double>() > 0;
  })) << rows.dump();
  const auto& row = rows[0];
  EXPECT_EQ(row["pane_id"], "p1");
  EXPECT_GT(row["pid"].get<int>(), 0);
  EXPECT_EQ(row["name"], pane_identity::session_name("p1"));
  EXPECT_EQ(row["startup_id"], "s1");
  EXPECT_GT(row["last_activity"].get<std::int64_t>(), 0);
  EXPECT_GE(row["cpu"].get<double>(), 0.0);

  // sleep is no agent; an unknown pane is null, not an error.
  for (const char* cmd : {"pane_agent_provider", "pane_codex_rollout_path"}) {
    for (const char* id : {"p1", "nope"}) {
      auto r = call(cmd, {{"id", id}});
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->is_null()) << cmd << " " << id << " " << r->dump();
    }
    auto missing = call(cmd, {{"paneId", "p1"}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("id"), std::string::npos) << missing.error();
  }
}

TEST_F(PaneInspectTmux, ListingNeedsThePaneStartups) {
  commands::StateRegistry empty;
  commands::AppHandle bare{empty, emitter};
  const auto* row = table.find("list_pane_sessions");
  auto r = row->wrapper(commands::Call{"list_pane_sessions", nlohmann::json::object(), bare});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("state not managed"), std::string::npos);
}

}  // namespace
}  // namespace pane_inspect_test
