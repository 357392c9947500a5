// The installer's events against a stand-in apt-get on a PATH made for the test.
#include "tools/installer.hpp"
#include "panes/pty.hpp"

#include <gtest/gtest.h>

#include "fixtures/tools/tool_fixtures.hpp"
#include "support/runtime.hpp"
#include "support/plorin_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace installer_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ScopedEnv;
using tool_fixtures::Event;
using tool_fixtures::install_recorder;
using tool_fixtures::read_lines;
using tool_fixtures::write_text;

class Installer : public ::testing::Test {
 protected:
  test_support::TempHome home;
  fs::path bin = home.path() / "bin";
  ScopedEnv path{"PATH", bin.string()};
  tool_fixtures::RecordingEmitter emitter;
  app_state::StateRegistry states;
  app_state::AppHandle app{states, emitter};

  void SetUp() override { fs::create_directories(bin); }

  // The lines and the final event of one install run for `key`.
  std::pair<std::vector<std::string>, json> finished(const std::string& key) {
    EXPECT_TRUE(
        emitter.wait_for([&](const Event& e) { return tool_fixtures::is_done_for(e, key); }));
    std::vector<std::string> lines;
    json done;
    for (const auto& e : emitter.events()) {
      if (e.payload.value("key", "") != key) continue;
      if (e.name == "install:log") {
        EXPECT_TRUE(done.is_null()) << "a line after install:done: " << e.payload.dump();
        lines.push_back(e.payload["line"]);
      } else if (e.name == "install:done") {
        done = e.payload;
      }
    }
    return {lines, done};
  }
};

TEST_F(Installer, APresentToolGetsTheAlreadyInstalledPairBeforeTheCallReturns) {
  write_text(bin / "tmux", "");
  write_text(bin / "claude", "");
  for (const char* key : {"tmux", "claude"}) {
    ASSERT_TRUE(installer::run_install(app, key)) << key;
  }
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "install:log");
  EXPECT_EQ(events[0].payload,
            (json{{"key", "tmux"}, {"line", "$ Already installed — leaving it untouched."}}));
  EXPECT_EQ(events[1].name, "install:done");
  EXPECT_EQ(events[1].payload, (json{{"key", "tmux"}, {"ok", true}}));
  EXPECT_EQ(events[3].payload, (json{{"key", "claude"}, {"ok", true}}));
}

TEST_F(Installer, BringYourOwnAndUnknownKeysAreRefusedWithoutEvents) {
  for (const char* key : {"claude", "codex", "", "brew; rm -rf ~", "brain"}) {
    auto r = installer::run_install(app, key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), std::string("no auto-installer for '") + key + "' (it's bring-your-own)");
  }
  EXPECT_TRUE(emitter.events().empty());
}

TEST_F(Installer, AMissingToolIsCheckedWithApt) {
  const fs::path apt = install_recorder(bin, "apt-get");
  write_text(apt.string() + ".stdout",
             "Inst tmux (3.3a-3 Debian:12.5/stable [amd64])\r\nConf tmux\n");
  write_text(apt.string() + ".stderr", "W: simulation only\n");
  ASSERT_TRUE(installer::run_install(app, "tmux"));
  auto [lines, done] = finished("tmux");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "$ sudo apt-get install -y tmux",
                       "Inst tmux (3.3a-3 Debian:12.5/stable [amd64])",
                       "Conf tmux",
                       "W: simulation only",
                       installer::hint_line("sudo apt-get install -y tmux"),
                   }));
  EXPECT_EQ(done, (json{{"key", "tmux"}, {"ok", true}}));
  EXPECT_EQ(read_lines(apt.string() + ".argv"),
            (std::vector<std::string>{"--simulate", "install", "tmux"}));
  const auto env = tool_fixtures::recorded_env(apt);
  EXPECT_TRUE(env.at("PATH").starts_with((home.path() / ".local" / "bin").string()));
}

TEST_F(Installer, PythonNeedsTwoPackagesAndAFailedSimulationIsNotOk) {
  const fs::path apt = install_recorder(bin, "apt-get");
  write_text(apt.string() + ".stderr", "E: Unable to locate package python3-venv \xff\n");
  write_text(apt.string() + ".status", "100");
  write_text(bin / "python3", "#!/bin/sh\nexit 1\n", true);  // present but unusable
  ASSERT_TRUE(installer::run_install(app, "python3"));
  auto [lines, done] = finished("python3");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "$ sudo apt-get install -y python3 python3-venv");
  EXPECT_EQ(lines[1], "E: Unable to locate package python3-venv \xef\xbf\xbd");
  EXPECT_EQ(done, (json{{"key", "python3"}, {"ok", false}}));
  EXPECT_EQ(read_lines(apt.string() + ".argv"),
            (std::vector<std::string>{"--simulate", "install", "python3", "python3-venv"}));
}

TEST_F(Installer, WithoutAptTheDoneEventCarriesTheStartError) {
  ASSERT_TRUE(installer::run_install(app, "node"));
  auto [lines, done] = finished("node");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "$ sudo apt-get install -y nodejs");
  EXPECT_EQ(done, (json{{"error", "No such file or directory"}, {"key", "node"}, {"ok", false}}));
}

TEST_F(Installer, AHungAptIsStoppedAndTheRuntimeOwnsTheThread) {
  const fs::path apt = install_recorder(bin, "apt-get");
  write_text(apt.string() + ".sleep", "30");
  runtime::Runtime rt(2, 2);
  installer::install(states, rt);
  states.try_get<installer::Settings>()->simulate_timeout = 300ms;
  ASSERT_TRUE(installer::run_install(app, "tmux"));
  auto [lines, done] = finished("tmux");
  EXPECT_EQ(done, (json{{"key", "tmux"}, {"ok", false}}));
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "apt-get did not finish within 1 s and was stopped"),
      lines.end());

  // Quitting mid-run ends the child and joins the thread before anything it reports to goes.
  fs::remove(apt.string() + ".env");
  states.try_get<installer::Settings>()->simulate_timeout = 60s;
  ASSERT_TRUE(installer::run_install(app, "node"));
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(apt.string() + ".env"); }));
  const auto before = std::chrono::steady_clock::now();
  rt.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  EXPECT_TRUE(
      emitter.wait_for([](const Event& e) { return tool_fixtures::is_done_for(e, "node"); }, 0ms));
}

TEST(InstallerEndToEnd, EveryPageSeesTheInstallEvents) {
  test_support::TempDir bin;
  write_text(bin.path() / "node", "");
  test_support::PlorinProcess plorin(PLORIN_BINARY, {}, {{"PATH", bin.path().string()}});
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  const fs::path apt = install_recorder(plorin.home() / ".local" / "bin", "apt-get");
  write_text(apt.string() + ".stdout", "Inst tmux (3.3a-3 Debian:12)\n");
  tool_fixtures::EventStream first(plorin.port(), plorin.token());
  tool_fixtures::EventStream second(plorin.port(), plorin.token());
  ASSERT_TRUE(first.connected() && second.connected());

  EXPECT_EQ(tool_fixtures::invoke(plorin.port(), plorin.token(), "run_install", {{"key", "tmux"}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(tool_fixtures::invoke(plorin.port(), plorin.token(), "run_install", {{"key", "node"}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(tool_fixtures::invoke(plorin.port(), plorin.token(), "run_install", {{"key", "codex"}}),
            (json{{"err", "no auto-installer for 'codex' (it's bring-your-own)"}}));
  for (auto* stream : {&first, &second}) {
    ASSERT_TRUE(
        stream->wait_for([](const Event& e) { return tool_fixtures::is_done_for(e, "tmux"); }));
    ASSERT_TRUE(
        stream->wait_for([](const Event& e) { return tool_fixtures::is_done_for(e, "node"); }));
    std::vector<std::string> tmux_lines;
    for (const auto& e : stream->events()) {
      if (e.payload.value("key", "") == "node" && e.name == "install:log") {
        EXPECT_EQ(e.payload["line"], "$ Already installed — leaving it untouched.");
      }
      if (e.payload.value("key", "") == "tmux" && e.name == "install:log")
        tmux_lines.push_back(e.payload["line"]);
      if (tool_fixtures::is_done_for(e, "tmux")) {
        EXPECT_EQ(e.payload, (json{{"key", "tmux"}, {"ok", true}}));
      }
    }
    ASSERT_EQ(tmux_lines.size(), 3u);
    EXPECT_EQ(tmux_lines[0], "$ sudo apt-get install -y tmux");
    EXPECT_EQ(tmux_lines[1], "Inst tmux (3.3a-3 Debian:12)");
  }
}

}  // namespace

// ---- the install in a terminal the user sees ------------------------------------------------

namespace {

std::string pane_text(tool_fixtures::RecordingEmitter& emitter, const std::string& id) {
  std::string out;
  for (const auto& e : emitter.events())
    if (e.name == "pty-output" && e.payload.value("id", "") == id) out += e.payload.value("data", "");
  return out;
}

// Polled: the text may span several output events.
bool pane_shows(tool_fixtures::RecordingEmitter& emitter, const std::string& id, const std::string& text) {
  return test_support::eventually([&] { return pane_text(emitter, id).find(text) != std::string::npos; });
}

}  // namespace

TEST_F(Installer, TheInstallRunsUnderSudoInATerminalThatTakesTheUsersTyping) {
  // A sudo that asks for the password on the terminal, as the real one does, and records what
  // it was asked to run and what was typed.
  const auto calls = home.path() / "sudo.calls";
  write_text(bin / "sudo",
             "#!/bin/sh\nprintf '[sudo] password for me: '\nIFS= read -r typed\n"
             "printf '%s|%s\\n' \"$*\" \"$typed\" > '" + calls.string() + "'\necho 'Setting up tmux'\n",
             true);
  pty::PtyState panes;
  ASSERT_TRUE(installer::install_in_pane(panes, emitter, "tmux", "install-tmux-1", 100, 30));
  ASSERT_TRUE(pane_shows(emitter, "install-tmux-1", "password for me"));
  ASSERT_TRUE(pty::pty_write(panes, "install-tmux-1", "my own secret\r"));
  ASSERT_TRUE(pane_shows(emitter, "install-tmux-1", "[pane install-tmux-1 closed]"));
  EXPECT_EQ(read_lines(calls), std::vector<std::string>{"apt-get install -y tmux|my own secret"});
  EXPECT_NE(pane_text(emitter, "install-tmux-1").find("Setting up tmux"), std::string::npos);
  // nothing claims an install: the events are the terminal's only
  for (const auto& e : emitter.events()) EXPECT_EQ(e.name, "pty-output");
  ASSERT_TRUE(pty::pty_kill(panes, "install-tmux-1"));
}

TEST_F(Installer, AnInstallPaneIsRefusedWithoutPackagesAPaneIdOrSudo) {
  pty::PtyState panes;
  struct Case {
    std::string key, id, error;
  };
  for (const Case& c : std::vector<Case>{
           {"claude", "install-c", "no auto-installer for 'claude' (it's bring-your-own)"},
           {"tmux", "pane-1", "invalid install pane id"},
           {"tmux", "install-", "invalid install pane id"},
           {"tmux", "install-a/../b", "invalid install pane id"},
           {"tmux", "install-" + std::string(60, 'a'), "invalid install pane id"},
           {"tmux", "install-ok", "sudo was not found: run `sudo apt-get install -y tmux` as root in a terminal"},
       }) {
    auto r = installer::install_in_pane(panes, emitter, c.key, c.id, 80, 24);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
  }
  EXPECT_TRUE(panes.ids()->empty());
}
}  // namespace installer_test
