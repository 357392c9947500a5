#include "panes/session_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "panes/pane_identity.hpp"
#include "support/env_support.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace session_backend_test {
namespace {

using namespace session_backend;
using namespace std::chrono_literals;

// A private tmux server for the test: its socket lives in a temp TMUX_TMPDIR, and it is killed
// when the test ends.
class TmuxServer : public ::testing::Test {
 protected:
  void TearDown() override { tmux({"kill-server"}); }

  env_support::RunResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", "veskel"});
    env_support::RunOptions o;
    o.timeout = 10s;
    auto r = env_support::run(env_support::child_spec(args), o);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : env_support::RunResult{};
  }
  void detached_session(const std::string& name, const std::string& command = "sleep 300") {
    auto r = tmux({"new-session", "-d", "-s", name, "-x", "80", "-y", "24", command});
    ASSERT_TRUE(r.success()) << r.err;
  }

  test_support::TempHome home;
  test_support::TempDir sockets;
  test_support::ScopedEnv tmpdir{"TMUX_TMPDIR", sockets.path().string()};
  test_support::ScopedEnv no_outer{"TMUX", std::nullopt};
  TmuxSessionBackend backend{"/usr/bin/tmux"};
};

TEST(SessionBackendParse, ListPanes) {
  const auto rows = parse_list_panes(
      "veskel-p1\t123\tzsh\t1700000000\n"
      "veskel-p2\tabc\tzsh\t1\n"
      "veskel-p3\t+7\tbash\r\n"
      "work\t-5\tvim\tnot-a-number\n"
      "short\t1\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pane_id, "p1");
  EXPECT_EQ(rows[0].pid, 123);
  EXPECT_EQ(rows[0].command, "zsh");
  EXPECT_EQ(rows[0].activity, 1700000000);
  EXPECT_EQ(rows[1].pane_id, "p3");
  EXPECT_EQ(rows[1].pid, 7);
  EXPECT_EQ(rows[1].activity, 0);
  EXPECT_EQ(rows[2].pane_id, "work");
  EXPECT_EQ(rows[2].pid, -5);
  EXPECT_EQ(rows[2].activity, 0);
}

TEST(SessionBackendParse, ListSessions) {
  const auto rows =
      parse_list_sessions("veskel-p1\t0\nveskel-p2\t1\nother\t0\nveskel-\t 0 \nveskel-p4\n");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].pane_id, "p1");
  EXPECT_EQ(rows[0].full_name, "veskel-p1");
  EXPECT_FALSE(rows[0].attached);
  EXPECT_TRUE(rows[1].attached);
  EXPECT_EQ(rows[2].pane_id, "");
  EXPECT_FALSE(rows[2].attached);
  EXPECT_FALSE(rows[3].attached);
}

TEST(SessionBackendError, Texts) {
  using K = SessionBackendError::Kind;
  EXPECT_EQ((SessionBackendError{K::UnsupportedBackend, "screen", "", {"tmux", "broker"}}.text()),
            "unsupported session backend 'screen'; supported backends: tmux, broker");
  EXPECT_EQ((SessionBackendError{K::Unavailable, "tmux-local", "Windows", {}}.text()),
            "session backend 'tmux-local' is not available on Windows; Windows session backend "
            "is not available in this build");
  EXPECT_EQ((SessionBackendError{K::UnsupportedOperation, "tmux-local", "x", {}}.text()),
            "session backend 'tmux-local' does not support operation 'x'");
  EXPECT_EQ((SessionBackendError{K::CommandFailed, "tmux capture-pane", "boom", {}}.text()),
            "session backend operation 'tmux capture-pane' failed: boom");
}

TEST(SessionBackendNames, PrefixAndCurrentBackend) {
  EXPECT_EQ(TmuxSessionBackend("tmux").session_name(""), "veskel-");
  EXPECT_EQ(TmuxSessionBackend("tmux").session_name("pane-1"), "veskel-pane-1");
  // tmux keeps ':' and '.' as '_'; the name must be the one it holds.
  EXPECT_EQ(TmuxSessionBackend("tmux").session_name("codeterm:s1.x"), "veskel-codeterm_s1_x");
  auto b = current_backend();
  ASSERT_TRUE(b);
  EXPECT_EQ(type_text((*b)->name()), "tmux-local");
  EXPECT_EQ(type_text(SessionBackendType::PlatformUnavailable), "platform-unavailable");
  EXPECT_EQ(static_cast<TmuxSessionBackend&>(**b).tmux(), "/usr/bin/tmux");
}

TEST(SessionBackendPlan, ScriptQuotesEveryValueAndOmitsAMissingFolder) {
  const TmuxSessionBackend b("/usr/bin/tmux");
  auto plan = b.terminal_spawn_plan("p1", std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->program, "/bin/bash");
  ASSERT_EQ(plan->args.size(), 2u);
  EXPECT_EQ(plan->args[0], "-c");
  EXPECT_EQ(plan->session, "veskel-p1");
  EXPECT_EQ(plan->backend_binary, "/usr/bin/tmux");
  EXPECT_NE(plan->args[1].find("'/usr/bin/tmux' -L veskel new-session -A -D -s 'veskel-p1'  -e "
                               "VESKEL_PANE_ID='p1' -e VESKEL_SESSION_NAME='" +
                               pane_identity::session_name("p1") +
                               "' \"${SHELL:-/bin/bash}\" \\; set -g mouse off \\; set -g status off "
                               "2>&1; status=$?"),
            std::string::npos)
      << plan->args[1];
  EXPECT_TRUE(plan->args[1].ends_with("exec ${SHELL:-/bin/bash}"));
}

TEST(SessionBackendPlan, FolderWithAQuoteReachesTmuxAsOneArgument) {
  test_support::TempDir dir;
  const auto log = dir.path() / "calls";
  const auto fake = dir.path() / "tmux";
  test_support::write_file(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                     log.string() + "'\necho -- >> '" + log.string() + "'\n");
  ::chmod(fake.c_str(), 0755);
  const std::string folder = "/tmp/it's a \"folder\" $HOME";
  auto plan = TmuxSessionBackend(fake.string()).terminal_spawn_plan("p'1", folder);
  ASSERT_TRUE(plan);
  auto spec = env_support::child_spec({plan->program, plan->args[0], plan->args[1]});
  spec.env["SHELL"] = "/bin/true";
  auto r = env_support::run(spec);
  ASSERT_TRUE(r && r->success()) << (r ? r->out + r->err : r.error());
  const auto calls = test_support::read_file(log);
  EXPECT_NE(calls.find("new-session\n-A\n-D\n-s\nveskel-p'1\n-c\n" + folder +
                       "\n-e\nVESKEL_PANE_ID=p'1\n-e\nVESKEL_SESSION_NAME=" +
                       pane_identity::session_name("p'1") +
                       "\n/bin/true\n;\nset\n-g\nmouse\noff\n;\nset\n-g\nstatus\noff\n--\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("set\n-g\nmouse\noff\n"), std::string::npos);
  EXPECT_NE(calls.find("set\n-g\nstatus\noff\n"), std::string::npos);
}

TEST(SessionBackendMissingTmux, ListsAreEmptyAndActionsFail) {
  const TmuxSessionBackend b("/nonexistent/tmux");
  EXPECT_TRUE(b.list_panes()->empty());
  EXPECT_TRUE(b.list_sessions()->empty());
  EXPECT_EQ(*b.pane_pid("p1"), std::nullopt);
  EXPECT_EQ(*b.pane_current_command("p1"), "");
  EXPECT_EQ(b.capture_text("p1", 10).error(),
            "session backend operation 'tmux capture-pane' failed: failed to capture tmux pane "
            "p1: No such file or directory");
  EXPECT_EQ(b.kill_session("p1").error(),
            "session backend operation 'tmux kill-session' failed: No such file or directory");
  EXPECT_EQ(b.toggle_scroll_mode("p1").error(),
            "session backend operation 'tmux scroll-mode' failed: No such file or directory");
}

TEST_F(TmuxServer, WithoutAServerListsAreEmptyAndKillSucceeds) {
  EXPECT_TRUE(backend.list_sessions()->empty());
  EXPECT_TRUE(backend.list_panes()->empty());
  EXPECT_TRUE(backend.kill_session("nope"));
  auto missing = backend.capture_text("nope", 160);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("session backend operation 'tmux capture-pane' failed: "))
      << missing.error();
  EXPECT_GT(missing.error().size(), std::string("session backend operation 'tmux capture-pane' failed: ").size());
}

TEST_F(TmuxServer, CaptureClampsTheLineCount) {
  detached_session("veskel-c", "seq 1 1000; exec sleep 300");
  ASSERT_TRUE(test_support::eventually(
      [&] { return backend.capture_text("c", 20).value_or("").find("1000") != std::string::npos; }));
  const int height = std::stoi(tmux({"display-message", "-p", "-t", "veskel-c", "#{pane_height}"}).out);
  for (auto [asked, used] : std::vector<std::pair<std::uint32_t, int>>{{5, 20}, {160, 160}, {10000, 500}}) {
    auto text = backend.capture_text("c", asked);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), used + height) << asked;
  }
  EXPECT_TRUE(backend.pane_pid("c")->has_value());
  EXPECT_EQ(*backend.pane_current_command("c"), "sleep\n");
  auto panes = backend.list_panes();
  ASSERT_EQ(panes->size(), 1u);
  EXPECT_EQ((*panes)[0].pane_id, "c");
  EXPECT_EQ((*panes)[0].command, "sleep");
}

TEST_F(TmuxServer, ScrollModeToggles) {
  detached_session("veskel-s", "seq 1 200; exec sleep 300");
  auto in_mode = [&] {
    return tmux({"display-message", "-p", "-t", "veskel-s", "#{pane_in_mode}"}).out;
  };
  EXPECT_EQ(in_mode(), "0\n");
  ASSERT_TRUE(backend.toggle_scroll_mode("s"));
  EXPECT_EQ(in_mode(), "1\n");
  ASSERT_TRUE(backend.toggle_scroll_mode("s"));
  EXPECT_EQ(in_mode(), "0\n");
  EXPECT_TRUE(backend.toggle_scroll_mode("no-such-pane"));  // tmux's own error is ignored
}

TEST_F(TmuxServer, GcKillsOnlyUnkeptUnattachedSessionsOfOurPrefix) {
  for (const char* s : {"veskel-p1", "veskel-p2", "other"}) detached_session(s);
  auto killed = backend.gc_orphan_sessions({"p2"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 1u);
  auto left = backend.list_sessions();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].pane_id, "p2");
  EXPECT_TRUE(tmux({"has-session", "-t", "other"}).success());
  EXPECT_EQ(*backend.gc_orphan_sessions({}), 1u);
  EXPECT_TRUE(backend.list_sessions()->empty());
}

TEST_F(TmuxServer, PaneIdsWithTargetSeparatorsReachTheirSession) {
  // tmux itself turns "veskel-codeterm:s1" into "veskel-codeterm_s1".
  detached_session("veskel-codeterm:s1");
  ASSERT_TRUE(tmux({"has-session", "-t", "veskel-codeterm_s1"}).success());
  auto pid = backend.pane_pid("codeterm:s1");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(pid->has_value());
  // Kept under its own id, the session survives the collector; unkept, it goes.
  EXPECT_EQ(*backend.gc_orphan_sessions({"codeterm:s1"}), 0u);
  EXPECT_EQ(backend.list_sessions()->size(), 1u);
  ASSERT_TRUE(backend.kill_session("codeterm:s1"));
  EXPECT_TRUE(backend.list_sessions()->empty());
}

}  // namespace
}  // namespace session_backend_test
