#include "panes/pty.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "panes/pane_identity.hpp"
#include "support/paths.hpp"
#include "platform/event_hub.hpp"
#include "support/eventually.hpp"
#include "support/output_recorder.hpp"
#include "support/temp_home.hpp"

namespace pty_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Recorder : test_support::OutputRecorder {
  Recorder() : OutputRecorder(60s) {}
};

pty::PtySession::Spec sh(std::string script) {
  pty::PtySession::Spec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  s.env = {"PATH=/usr/bin:/bin", "TERM=dumb", "LANG=C.UTF-8"};
  return s;
}

bool reaped(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// True once no member of the process group `pgid` is alive (zombies do not count).
bool group_gone(pid_t pgid) {
  return test_support::eventually([pgid] {
    bool alive = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto stat = test_support::read_file(e.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0, pgrp = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
          pgrp == pgid && state != 'Z')
        alive = true;
    }
    return !alive;
  });
}

// ---- text rules -------------------------------------------------------------------------

TEST(DrainUtf8, KeepsOnlyAnIncompleteTailAndReplacesBadBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> out;  // per chunk
    std::string carry_after;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"ascii", {"hello"}, {"hello"}, ""},
      {"two-byte split over reads", {"ab\xC3", "\xA9z"}, {"ab", "\xC3\xA9z"}, ""},
      {"four-byte split in three", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}, ""},
      {"bad byte keeps the rest of the chunk", {"a\xFF" "bcdef"}, {"a" + fffd + "bcdef"}, ""},
      {"broken sequence then ascii", {"x\xE2\x82y"}, {"x" + fffd + "y"}, ""},
      {"overlong lead", {"\xC0\xAF!"}, {fffd + fffd + "!"}, ""},
      {"surrogate", {"\xED\xA0\x80."}, {fffd + fffd + fffd + "."}, ""},
      {"lone continuation", {"\x80z"}, {fffd + "z"}, ""},
      {"incomplete tail is held", {"ok\xE2\x82"}, {"ok"}, "\xE2\x82"},
  };
  for (const auto& c : cases) {
    std::string carry;
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(pty::drain_utf8(carry, c.chunks[i]), c.out[i]) << c.name << " chunk " << i;
    EXPECT_EQ(carry, c.carry_after) << c.name;
  }
}

TEST(PaneText, ClosingLineEventAndControlStripping) {
  EXPECT_EQ(pty::closing_line("pane-1"), "\r\n\x1b[33m[pane pane-1 closed]\x1b[0m\r\n");
  EXPECT_EQ(pty::output_event("p", "x"), (json{{"id", "p"}, {"data", "x"}}));
  EXPECT_EQ(pty::strip_control("ls\r\n\x1b[A\x7f\xC2\x9B" "caf\xC3\xA9\t"), "ls[Acaf\xC3\xA9");
}

// ---- pane environment -------------------------------------------------------------------

std::optional<std::string> var(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return std::nullopt;
}

TEST(TerminalReport, TellsAnswersToTheProgramFromKeysAndMouse) {
  struct Case {
    std::string_view input;
    bool report;
  };
  const Case cases[] = {
      {"\x1b[>0;276;0c", true},   // secondary device attributes (xterm.js)
      {"\x1b[?1;2c", true},       // primary device attributes
      {"\x1b[12;40R", true},      // cursor position
      {"\x1b[?2004;1$y", true},   // mode report
      {"\x1b]11;rgb:0d0d/1111/1717\x1b\\", true},
      {"\x1b]10;rgb:e6e6/eded/f3f3\a", true},
      {"\x1bP>|xterm.js(6.0.0)\x1b\\", true},
      {"\x1b[A", false},          // arrow key
      {"\x1b[1;5C", false},       // ctrl+right
      {"\x1b[<0;10;5M", false},   // mouse press: the same click twice is two clicks
      {"\x1b[200~x\x1b[201~", false},
      {"\x1b[>0;276;0cecho hi\r", false},  // a report with keys behind it is not wholly one
      {"\x1b]11;x\x1b[A\x1b\\", false},
      {"c", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pty::is_terminal_report(c.input), c.report) << testing::PrintToString(std::string(c.input));
}

// Two pages showing one pane both answer tmux's queries at attach: one answer of each reaches
// the pane, however far behind the other page is, keys always do, and a later query's answer
// does again; a repeated cursor position is held for a moment only, and a pane opened again
// starts afresh.
TEST(TerminalReport, APaneTakesOneAnswerFromSeveralPages) {
  struct Recording : broker_client::PaneHandle {
    std::vector<std::string> written;
    std::expected<void, std::string> write(std::string_view data) override {
      written.emplace_back(data);
      return {};
    }
    std::expected<void, std::string> resize(std::uint16_t, std::uint16_t) override { return {}; }
    std::expected<void, std::string> kill() override { return {}; }
  };
  pty::PtyState state;
  auto pane = std::make_shared<Recording>();
  ASSERT_TRUE(state.file("p1", pane).has_value());
  auto other = std::make_shared<Recording>();
  ASSERT_TRUE(state.file("p2", other).has_value());
  const std::string da2 = "\x1b[>0;276;0c", bg = "\x1b]11;rgb:0000/0000/0000\x1b\\", at = "\x1b[5;1R";
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  const auto write = [&](const std::string& id, const std::string& in, std::chrono::milliseconds after) {
    ASSERT_TRUE(pty::pty_write(state, id, in, t0 + after).has_value());
  };
  write("p1", da2, 0ms);
  write("p1", bg, 10ms);
  write("p1", da2, 4s);  // the second page, seconds behind
  write("p1", bg, 4s + 10ms);
  write("p2", da2, 4s + 20ms);  // another pane's own
  write("p1", "a", 4s + 30ms);
  write("p1", "a", 4s + 40ms);
  write("p1", "\x1b[?1;2c", 4s + 50ms);
  write("p1", da2, pty::PtyState::kReportRepeatWindow + 1ms);
  write("p1", at, 20s);
  write("p1", at, 20s + 100ms);
  write("p1", at, 20s + pty::PtyState::kPositionRepeatWindow + 1ms);
  // opened again: the new attach's query is answered at once
  auto again = std::make_shared<Recording>();
  ASSERT_TRUE(state.file("p1", again).has_value());
  write("p1", da2, 25s);
  write("p1", da2, 25s + 10ms);
  EXPECT_EQ(pane->written, (std::vector<std::string>{da2, bg, "a", "a", "\x1b[?1;2c", da2, at, at}));
  EXPECT_EQ(other->written, (std::vector<std::string>{da2}));
  EXPECT_EQ(again->written, (std::vector<std::string>{da2}));
}

TEST(PaneEnvironment, SetsTerminalPathAndLocaleAndScrubsNpmConfig) {
  test_support::TempHome home;
  std::size_t scrubbed = 0;
  const auto env = pty::pane_environment(
      {"PATH=/usr/bin", "TERM=vt100", "npm_config_prefix=/x", "NPM_CONFIG_CACHE=/y",
       "npm_config_=z", "npmconfig_x=keep", "TMUX=/tmp/sock,1,0", "KEEP=1", "KEEP=2"},
      "/w/bin", &scrubbed);
  EXPECT_EQ(scrubbed, 3u);
  EXPECT_EQ(var(env, "TERM"), "xterm-256color");
  EXPECT_EQ(var(env, "COLORTERM"), "truecolor");
  EXPECT_TRUE(var(env, "PATH")->starts_with("/w/bin:" + home.path().string() + "/.local/bin:"));
  EXPECT_FALSE(var(env, "npm_config_prefix"));
  EXPECT_FALSE(var(env, "NPM_CONFIG_CACHE"));
  EXPECT_FALSE(var(env, "npm_config_"));
  EXPECT_EQ(var(env, "npmconfig_x"), "keep");
  EXPECT_FALSE(var(env, "TMUX"));
  EXPECT_EQ(var(env, "KEEP"), "1");

  struct Case {
    std::optional<std::string> lang;
    std::string want_lang;
    std::optional<std::string> want_ctype;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "en_US.UTF-8", "en_US.UTF-8"},
                                         {"C", "en_US.UTF-8", "en_US.UTF-8"},
                                         {"en_US.utf8", "en_US.utf8", std::nullopt},
                                         {"ko_KR.UTF-8", "ko_KR.UTF-8", std::nullopt}}) {
    std::vector<std::string> in = {"PATH=/bin"};
    if (c.lang) in.push_back("LANG=" + *c.lang);
    const auto e = pty::pane_environment(in, std::nullopt);
    EXPECT_EQ(var(e, "LANG"), c.want_lang) << c.lang.value_or("(unset)");
    EXPECT_EQ(var(e, "LC_CTYPE"), c.want_ctype) << c.lang.value_or("(unset)");
    EXPECT_FALSE(var(e, "PATH")->starts_with(":"));
  }
}

// ---- the session on a real pty ------------------------------------------------------------

TEST(PtySession, EchoesInputAndReportsSize) {
  Recorder rec;
  auto spec = sh("stty size; exec cat");
  spec.cols = 100;
  spec.rows = 30;
  auto s = pty::PtySession::start(rec, "p", spec);
  ASSERT_TRUE(s) << s.error().reason;
  EXPECT_TRUE(rec.wait_for("p", "30 100"));
  ASSERT_TRUE((*s)->write("round-trip\n"));
  EXPECT_TRUE(rec.wait_for("p", "round-trip\r\nround-trip"));  // tty echo, then cat
  ASSERT_TRUE((*s)->resize(120, 40));
}

TEST(PtySession, ChildGetsNoInheritedDescriptors) {
  Recorder rec;
  // A descriptor the application holds without close-on-exec, as a leaked socket would be.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leaked = ::dup2(opened, 57);
  ::close(opened);
  auto s = pty::PtySession::start(rec, "fd", sh("echo FDS:$(ls /proc/$$/fd) :END"));
  ASSERT_TRUE(s) << s.error().reason;
  ASSERT_TRUE(rec.wait_for("fd", ":END"));
  const auto out = rec.output("fd");
  const auto list = out.substr(out.find("FDS:"), out.find(":END") - out.find("FDS:"));
  // sh itself may hold its own script descriptor; nothing of ours (the leak) may be there.
  EXPECT_EQ(list.find(std::to_string(leaked)), std::string::npos) << list;
  EXPECT_TRUE(list.starts_with("FDS:0 1 2")) << list;
  ::close(leaked);
}

TEST(PtySession, ProgramThatEndsSendsHeldBytesThenTheClosingLineAndIsReaped) {
  Recorder rec;
  auto s = pty::PtySession::start(rec, "end", sh("printf 'bye\\342\\202'"));
  ASSERT_TRUE(s) << s.error().reason;
  ASSERT_TRUE(rec.wait_for("end", "closed]"));
  EXPECT_EQ(rec.output("end"), "bye\xEF\xBF\xBD" + pty::closing_line("end"));
  const pid_t pid = (*s)->pid();
  EXPECT_TRUE(test_support::eventually([pid] { return reaped(pid); }));
}

TEST(PtySession, KillEndsTheProcessGroupAndReaps) {
  Recorder rec;
  // The shell ignores HUP, so the grace runs out and KILL follows; its child goes too.
  auto s = pty::PtySession::start(rec, "k", sh("trap '' HUP; sleep 300 & echo started; wait"));
  ASSERT_TRUE(s) << s.error().reason;
  ASSERT_TRUE(rec.wait_for("k", "started"));
  const pid_t pid = (*s)->pid();
  ASSERT_TRUE((*s)->kill());
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(rec.wait_for("k", "[pane k closed]"));
  s->reset();
  // Nobody of the pane's group is left running (a killed member may linger as init's zombie).
  EXPECT_TRUE(group_gone(pid));
}

TEST(PtySession, ReleaseWithoutKillHangsUpSilently) {
  Recorder rec;
  auto s = pty::PtySession::start(rec, "r", sh("echo up; exec sleep 300"));
  ASSERT_TRUE(s) << s.error().reason;
  ASSERT_TRUE(rec.wait_for("r", "up"));
  const pid_t pid = (*s)->pid();
  s->reset();
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(rec.output("r").find("closed]"), std::string::npos);
}

TEST(PtySession, InputToAPaneThatDoesNotReadIsQueuedNotBlocking) {
  Recorder rec;
  auto stuck = pty::PtySession::start(rec, "stuck", sh("exec sleep 300"));
  ASSERT_TRUE(stuck) << stuck.error().reason;
  const std::string mib(1024 * 1024, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*stuck)->write(mib)) << i;
  auto full = (*stuck)->write("y");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "pane input queue full");

  // Another pane is unaffected.
  auto other = pty::PtySession::start(rec, "other", sh("exec cat"));
  ASSERT_TRUE(other) << other.error().reason;
  ASSERT_TRUE((*other)->write("still-fine\n"));
  EXPECT_TRUE(rec.wait_for("other", "still-fine\r\nstill-fine"));
  stuck->reset();  // must not hang on the blocked writer
}

TEST(PtySession, APageThatReadsNothingSlowsTheProgramAndReleaseStillReturns) {
  platform::EventHub hub(platform::EventHubLimits{
      .max_queued_bytes = 1 << 20, .lane_bytes = 64 * 1024, .stall_limit = 60s});
  auto page = hub.subscribe();
  auto s = pty::PtySession::start(hub, "flood", sh("exec yes"));
  ASSERT_TRUE(s) << s.error().reason;
  std::this_thread::sleep_for(300ms);
  const pid_t pid = (*s)->pid();
  const auto t0 = std::chrono::steady_clock::now();
  s->reset();  // the reader waits for room; releasing must end that wait
  // Well short of the hub's stall limit, which would otherwise end the wait; a release takes
  // the hang-up grace at most, and more only on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // All the page was ever handed is about one lane's worth, not what `yes` could write in that
  // time, and it was not cut off.
  std::size_t queued = 0;
  for (;;) {
    auto block = page->next(0ms);
    ASSERT_TRUE(block) << "the page was cut off";
    if (block->empty()) break;
    queued += block->size();
  }
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, 256 * 1024u);
  EXPECT_TRUE(reaped(pid));
}

TEST(PtySession, InputKeepsItsOrder) {
  Recorder rec;
  auto s = pty::PtySession::start(rec, "o", sh("stty -echo; echo ready; exec cat"));
  ASSERT_TRUE(s) << s.error().reason;
  ASSERT_TRUE(rec.wait_for("o", "ready"));
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const auto line = std::to_string(i) + "\n";
    ASSERT_TRUE((*s)->write(line));
    expected += std::to_string(i) + "\r\n";
  }
  ASSERT_TRUE(rec.wait_for("o", "299\r\n"));
  EXPECT_NE(rec.output("o").find(expected), std::string::npos);
}

TEST(PtySession, MissingProgramIsAnExecFailure) {
  Recorder rec;
  auto spec = sh("");
  spec.program = "/nonexistent/bash";
  auto s = pty::PtySession::start(rec, "x", spec);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().exec_failed);
  EXPECT_EQ(s.error().reason, "No such file or directory");
}

// ---- source locations ---------------------------------------------------------------------

std::vector<std::string> g_launched;
std::expected<void, std::string> record_launch(std::vector<std::string> argv) {
  g_launched = std::move(argv);
  return {};
}

TEST(SourceLocation, OpensOnlyFilesInsideTheGrantedFolder) {
  test_support::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path()) / "proj";
  test_support::write_file(root / "src/main.cpp", "int main(){}\n");
  test_support::write_file(dir.path() / "outside.txt", "x");
  std::filesystem::create_symlink(dir.path() / "outside.txt", root / "link.txt");
  paths::PathAllowlist allow;
  ASSERT_TRUE(allow.grant("s1", root.string()));
  const std::string file = (root / "src/main.cpp").string();

  struct Case {
    std::string path;
    std::uint32_t line;
    std::optional<std::uint32_t> column;
    std::optional<std::string> editor;
    std::string error;  // empty: opens
    std::string location = {};
    std::string editor_used = {};
  };
  const std::vector<Case> cases = {
      {"src/main.cpp", 3, std::nullopt, std::nullopt, "", file + ":3", "cursor"},
      {"  " + file + " ", 3, 7, "Code", "", file + ":3:7", "code"},
      {"src/main.cpp", 0, std::nullopt, std::nullopt, "line must be greater than zero"},
      {"src/main.cpp", 1, 0, std::nullopt, "column must be greater than zero"},
      {"   ", 1, std::nullopt, std::nullopt, "source path required"},
      {"../outside.txt", 1, std::nullopt, std::nullopt,
       "source path is outside the granted project folder"},
      {"link.txt", 1, std::nullopt, std::nullopt,
       "source path is outside the granted project folder"},
      {"src", 1, std::nullopt, std::nullopt, "source path must be an existing file"},
      {"src/main.cpp", 1, std::nullopt, "vim", "editor must be cursor or code"},
      {"nope.cpp", 1, std::nullopt, std::nullopt,
       "cannot resolve source path: No such file or directory"},
  };
  for (const auto& c : cases) {
    g_launched.clear();
    auto r = pty::open_source_location(allow, "s1", c.path, c.line, c.column, c.editor,
                                       record_launch);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
      EXPECT_TRUE(g_launched.empty());
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ((*r)["path"], file);
    EXPECT_EQ((*r)["editor"], c.editor_used);
    EXPECT_EQ((*r)["column"], c.column ? json(*c.column) : json());
    ASSERT_EQ(g_launched.size(), 5u);
    EXPECT_EQ(g_launched[0], c.editor_used);  // no editor installed here: the bare name
    EXPECT_EQ(g_launched[1], "-r");
    EXPECT_EQ(g_launched[2], root.string());
    EXPECT_EQ(g_launched[3], "-g");
    EXPECT_EQ(g_launched[4], c.location);
  }

  auto ungranted = pty::open_source_location(allow, "s2", file, 1, {}, {}, record_launch);
  EXPECT_EQ(ungranted.error(), "no confirmed path grant for startup s2");

  pane_identity::PaneStartups startups;
  auto unregistered = pty::open_terminal_source_location(allow, startups, "pane-9", file, 1, {},
                                                         {}, record_launch);
  EXPECT_EQ(unregistered.error(), "no startup registered for pane pane-9");
  startups.register_pane("pane-9", "s1");
  EXPECT_TRUE(pty::open_terminal_source_location(allow, startups, "pane-9", file, 1, {}, {},
                                                 record_launch));

  // Started for real: no editor is installed here, so the bare name is not found either.
  auto missing = pty::open_source_location(allow, "s1", file, 1, {}, std::string("cursor"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cursor command not found");
}

}  // namespace
}  // namespace pty_test
