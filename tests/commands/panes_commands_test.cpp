// The pane commands as the front end calls them, against a real tmux server that lives in a
// temp TMUX_TMPDIR and is killed when each test ends.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "agents/agent_inline.hpp"
#include "commands/dispatcher.hpp"
#include "panes/pane_identity.hpp"
#include "support/env_support.hpp"
#include "support/paths.hpp"
#include "platform/event_hub.hpp"
#include "panes/pty.hpp"
#include "panes/session_backend.hpp"
#include "support/eventually.hpp"
#include "support/output_recorder.hpp"
#include "support/temp_home.hpp"

namespace panes_commands_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Recorder : test_support::OutputRecorder {
  Recorder() : OutputRecorder(60s) {}
};

// One run of the program's shared state, as the setup hook registers it, with the agents'
// wrapper install it hands every spawn.
struct World {
  explicit World(events::Emitter& emitter) : app{states, emitter} {
    states.manage(std::make_shared<pty::PtyState>());
    states.manage(std::make_shared<pane_identity::PaneStartups>());
    states.manage(std::make_shared<paths::PathAllowlist>());
    pty::set_wrapper_installer(agent_inline::ensure_wrapper);
  }
  ~World() { pty::set_wrapper_installer(nullptr); }
  commands::Reply call(std::string_view name, const json& args) {
    const auto* row = table.find(name);
    if (!row) return std::unexpected("no row " + std::string(name));
    return row->wrapper(commands::Call{name, args, app});
  }
  commands::StateRegistry states;
  commands::AppHandle app;
  commands::CommandTable table;
};

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int zombie_children() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = test_support::read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == ::getpid() && state == 'Z')
      ++n;
  }
  return n;
}

class Panes : public ::testing::Test {
 protected:
  void TearDown() override {
    world.reset();
    tmux({"kill-server"});
  }
  env_support::RunResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", "veskel"});
    env_support::RunOptions o;
    o.timeout = 10s;
    auto r = env_support::run(env_support::child_spec(args), o);
    return r ? *r : env_support::RunResult{};
  }
  std::vector<session_backend::SessionBackendSession> sessions() {
    return session_backend::TmuxSessionBackend("/usr/bin/tmux").list_sessions().value();
  }
  void spawn(const std::string& id, int cols = 80, int rows = 24) {
    auto r = world->call("pty_spawn", {{"id", id}, {"cols", cols}, {"rows", rows}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json(nullptr));
  }
  // Types a command line and waits for `expect` in the pane's output.
  void type(const std::string& id, const std::string& line, const std::string& expect) {
    auto r = world->call("pty_write", {{"id", id}, {"input", line + "\r"}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(rec.wait_for(id, expect)) << "waiting for " << expect << " in\n" << rec.output(id);
  }

  test_support::TempHome home;
  test_support::TempDir sockets;
  test_support::ScopedEnv tmpdir{"TMUX_TMPDIR", sockets.path().string()};
  test_support::ScopedEnv shell{"SHELL", "/bin/sh"};
  test_support::ScopedEnv no_outer{"TMUX", std::nullopt};
  test_support::ScopedEnv no_broker{"PLORIN_USE_BROKER", std::nullopt};
  Recorder rec;  // outlives every pane of `world`
  std::unique_ptr<World> world = std::make_unique<World>(rec);
};

TEST_F(Panes, SpawnTypeResizeCaptureScrollAndKill) {
  spawn("pane-1", 0, 0);
  EXPECT_EQ(test_support::read_file(paths::app_dir() / "sessions/pane-1"), "flint-crane-0e77");
  type("pane-1", "echo id=$VESKEL_PANE_ID name=$VESKEL_SESSION_NAME",
       "id=pane-1 name=flint-crane-0e77");
  type("pane-1", "stty size", "24 80");
  // The server took the pane's environment: the wrapper folder leads PATH.
  EXPECT_TRUE(tmux({"show-environment", "-g", "PATH"})
                  .out.starts_with("PATH=" + (paths::app_dir() / "bin").string() + ":"));
  // And so does the pane's shell: no login profile set PATH afresh.
  type("pane-1", "echo \"path=[$PATH]\"", "path=[" + (paths::app_dir() / "bin").string() + ":");

  ASSERT_TRUE(world->call("pty_resize", {{"id", "pane-1"}, {"cols", 100}, {"rows", 30}}));
  // tmux applies the new size asynchronously to the keys that follow it.
  const bool resized = test_support::eventually(
      [&] {
        EXPECT_TRUE(world->call("pty_write", {{"id", "pane-1"}, {"input", "stty size\r"}}));
        return rec.wait_for("pane-1", "30 100", 500ms);
      },
      test_support::kEventualBound, 0ms);
  EXPECT_TRUE(resized) << rec.output("pane-1");

  auto text = world->call("pane_capture_text", {{"id", "pane-1"}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->get<std::string>().find("id=pane-1 name=flint-crane-0e77"), std::string::npos);
  EXPECT_TRUE(world->call("pane_capture_text", {{"id", "pane-1"}, {"lines", 0}}));
  EXPECT_TRUE(world->call("pane_capture_text", {{"id", "pane-1"}, {"lines", nullptr}}));

  auto in_mode = [&] {
    return tmux({"display-message", "-p", "-t", "veskel-pane-1", "#{pane_in_mode}"}).out;
  };
  ASSERT_TRUE(world->call("scroll_mode", {{"id", "pane-1"}}));
  EXPECT_EQ(in_mode(), "1\n");
  ASSERT_TRUE(world->call("scroll_mode", {{"id", "pane-1"}}));
  EXPECT_EQ(in_mode(), "0\n");

  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_TRUE(sessions()[0].attached);
  auto killed = world->call("pty_kill", {{"id", "pane-1"}});
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_TRUE(rec.wait_for("pane-1", "[pane pane-1 closed]"));
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(Panes, UnknownPanesAndMissingSessionsAreNotErrors) {
  for (auto [name, args] : std::vector<std::pair<std::string, json>>{
           {"pty_write", {{"id", "ghost"}, {"input", "x"}}},
           {"pty_resize", {{"id", "ghost"}, {"cols", 1}, {"rows", 1}}},
           {"pty_kill", {{"id", "ghost"}}},
           {"close_pane_session", {{"paneId", "ghost"}}},
           {"scroll_mode", {{"id", "ghost"}}}}) {
    auto r = world->call(name, args);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(*r, json(nullptr)) << name;
  }
  auto capture = world->call("pane_capture_text", {{"id", "ghost"}});
  ASSERT_FALSE(capture);
  EXPECT_TRUE(capture.error().starts_with("session backend operation 'tmux capture-pane' failed: "));
  EXPECT_EQ(*world->call("gc_orphan_sessions", {{"liveIds", json::array()}}), 0);
}

TEST_F(Panes, ArgumentErrorsComeBeforeAnyWork) {
  for (auto [name, args] : std::vector<std::pair<std::string, json>>{
           {"pty_spawn", {{"id", "a"}, {"rows", 24}}},
           {"pty_spawn", {{"id", "a"}, {"cols", 80.5}, {"rows", 24}}},
           {"pty_spawn", {{"id", "a"}, {"cols", -1}, {"rows", 24}}},
           {"close_pane_session", {{"id", "a"}}},
           {"gc_orphan_sessions", json::object()},
           {"gc_orphan_sessions", {{"liveIds", {"a", 1}}}},
           {"pane_capture_text", {{"id", "a"}, {"lines", -3}}}}) {
    auto r = world->call(name, args);
    ASSERT_FALSE(r) << name << " " << args;
    EXPECT_NE(r.error().find("invalid args"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(sessions().empty());

  commands::StateRegistry bare;
  commands::AppHandle app{bare, rec};
  commands::CommandTable table;
  const json args = {{"id", "a"}, {"cols", 80}, {"rows", 24}};
  auto r = table.find("pty_spawn")->wrapper(commands::Call{"pty_spawn", args, app});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("state not managed for field `state` on command `pty_spawn`"));
}

TEST_F(Panes, RespawnReplacesTheHandleAndAttachesTheSameSession) {
  spawn("p");
  type("p", "X=first-$((2*3)); echo set-$((1+1))", "set-2");
  spawn("p");
  type("p", "echo got-$X", "got-first-6");
  EXPECT_EQ(tmux({"list-clients", "-t", "veskel-p"}).out.find('\n'),
            tmux({"list-clients", "-t", "veskel-p"}).out.size() - 1);  // one client
}

TEST_F(Panes, PanesReattachAfterTheProgramRestarts) {
  spawn("r1");
  type("r1", "MARK=kept-$((3+4)); echo set-$((1+1))", "set-2");
  world.reset();  // the program ends: its pane clients go, the sessions stay
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_FALSE(sessions()[0].attached);

  world = std::make_unique<World>(rec);
  spawn("r1");
  type("r1", "echo mark=$MARK", "mark=kept-7");
}

TEST_F(Panes, CloseEndsOnlyTheSessionAndThePaneFallsBackToItsShell) {
  spawn("c");
  type("c", "echo in-tmux-$((1+1))", "in-tmux-2");
  ASSERT_TRUE(world->call("close_pane_session", {{"paneId", "c"}}));
  EXPECT_TRUE(sessions().empty());
  // The handle stays: the pane's script goes on in the user's shell.
  type("c", "echo after-$((5+5))", "after-10");
}

TEST_F(Panes, GcKeepsLiveAndAttachedSessions) {
  spawn("attached");
  ASSERT_TRUE(sessions().size() == 1 || rec.wait_for("attached", "\x1b[1;24r"));
  ASSERT_TRUE(test_support::eventually([&] { return !sessions().empty() && sessions()[0].attached; }));
  for (const char* s : {"veskel-orphan", "veskel-kept"})
    ASSERT_TRUE(tmux({"new-session", "-d", "-s", s, "sleep 300"}).success());
  auto killed = world->call("gc_orphan_sessions", {{"liveIds", {"kept"}}});
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(*killed, 1);
  std::vector<std::string> left;
  for (const auto& s : sessions()) left.push_back(s.pane_id);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"attached", "kept"}));
  EXPECT_EQ(*world->call("gc_orphan_sessions", {{"liveIds", json::array()}}), 1);
}

TEST_F(Panes, OutputReachesTheHeadlessEventStream) {
  platform::EventHub hub;
  auto subscriber = hub.subscribe();
  {
    World w(hub);
    auto r = w.call("pty_spawn", {{"id", "h"}, {"cols", 80}, {"rows", 24}});
    ASSERT_TRUE(r) << r.error();
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i)
      if (auto block = subscriber->next(100ms); block && block->starts_with("event: pty-output\n"))
        seen = block->find("\"id\":\"h\"") != std::string::npos;
    EXPECT_TRUE(seen);
    EXPECT_TRUE(w.call("pty_kill", {{"id", "h"}}));
  }
  hub.close();
}

TEST_F(Panes, StartupsAndNames) {
  ASSERT_TRUE(world->call("register_pane_startup", {{"paneId", "p"}, {"startupId", "one"}}));
  ASSERT_TRUE(world->call("register_pane_startup", {{"paneId", "p"}, {"startupId", "two"}}));
  auto* startups = world->states.try_get<pane_identity::PaneStartups>();
  EXPECT_EQ(*startups->startup_of("p"), "two");
  auto r = world->call("open_terminal_source_location", {{"paneId", "q"}, {"path", "x"}, {"line", 1}});
  EXPECT_EQ(r.error(), "no startup registered for pane q");
  EXPECT_EQ(*world->call("pane_name", {{"paneId", "a"}}), "vesper-sable-8601");
  EXPECT_EQ(*world->call("pane_name", {{"paneId", ""}}), "pane");
}

TEST_F(Panes, HundredSpawnKillCyclesLeaveNothingBehind) {
  spawn("warm-up");
  ASSERT_TRUE(world->call("pty_kill", {{"id", "warm-up"}}));
  const int descriptors = open_descriptors();
  for (int i = 0; i < 100; ++i) {
    const std::string id = "stress-" + std::to_string(i);
    spawn(id);
    ASSERT_TRUE(world->call("pty_write", {{"id", id}, {"input", "echo x\r"}}));
    ASSERT_TRUE(world->call("pty_kill", {{"id", id}}));
  }
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_EQ(open_descriptors(), descriptors);
  ASSERT_TRUE(world->call("gc_orphan_sessions", {{"liveIds", json::array()}}));
  EXPECT_TRUE(sessions().empty());
}

}  // namespace
}  // namespace panes_commands_test
