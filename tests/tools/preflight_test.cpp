// The dependency rows on a PATH made for the test, and the brain row against a stand-in
// service on a loopback port.
#include "tools/preflight.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "fixtures/tools/tool_fixtures.hpp"
#include "graph/ai_brain.hpp"
#include "graph/memory.hpp"
#include "graph/onnx_model.hpp"
#include "support/net.hpp"
#include "support/paths.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace preflight_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;
using tool_fixtures::write_text;

// Answers /health with what the test sets, and only to a caller holding the token.
class Brain {
 public:
  explicit Brain(std::string token) : token_(std::move(token)) {
    server_.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      const auto delay = delay_;
      lock.unlock();
      if (delay > 0ms) std::this_thread::sleep_for(delay);
      lock.lock();
      if (req.get_header_value("X-Brain-Token") != token_) {
        res.status = 401;
        return;
      }
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~Brain() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  void answer(std::string body, int status = 200, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    status_ = status;
    delay_ = delay;
  }

 private:
  std::string token_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string body_;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
};

void brain_on(std::uint16_t port) {
  auto s = ai_brain::settings();
  s.port = port;
  s.connect_timeout = 500ms;
  s.request_timeout = 3000ms;
  ai_brain::set_settings(s);
}

class Preflight : public ::testing::Test {
 protected:
  test_support::TempHome home;
  fs::path bin = home.path() / "bin";
  ScopedEnv path{"PATH", bin.string()};
  ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};

  void SetUp() override {
    fs::create_directories(bin);
    brain_on(test_support::unused_loopback_port());
  }
  const preflight::DepStatus& row(const std::vector<preflight::DepStatus>& rows,
                                  const std::string& key) {
    for (const auto& r : rows)
      if (r.key == key) return r;
    ADD_FAILURE() << "no row " << key;
    return rows.front();
  }
};

TEST_F(Preflight, NothingInstalledGivesSixFailingRowsInOrder) {
  const auto rows = preflight::preflight_check();
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>>
      want = {
          {"tmux", "Terminal engine (tmux)", "required", "not found on PATH",
           "sudo apt-get install -y tmux"},
          {"node", "Memory tools runtime (node)", "recommended", "not found on PATH",
           "sudo apt-get install -y nodejs"},
          {"python3", "AI brain runtime (Python 3)", "recommended", "no venv-capable python3 found",
           "sudo apt-get install -y python3 python3-venv"},
          {"claude", "Claude Code (your agent)", "required", "not found on PATH", ""},
          {"codex", "Codex (optional agent)", "optional", "not found", ""},
          {"brain", "AI brain (semantic memory)", "recommended",
           "not running (starts after Python is ready; first run downloads a ~90MB model)", ""},
      };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [key, label, severity, detail, install] = want[i];
    EXPECT_EQ(rows[i].key, key);
    EXPECT_EQ(rows[i].label, label);
    EXPECT_FALSE(rows[i].ok) << key;
    EXPECT_EQ(rows[i].severity, severity);
    EXPECT_EQ(rows[i].detail, detail);
    EXPECT_EQ(rows[i].install_cmd, install);
    EXPECT_FALSE(rows[i].fix_hint.empty());
  }
  EXPECT_EQ(
      rows[3].fix_hint,
      "Plorin runs YOUR Claude Code in the panes \u2014 bring your own. Install it to use agents.");
  EXPECT_TRUE(rows[0].help_url.starts_with("https://")) << rows[0].help_url;
  EXPECT_EQ(rows[5].help_url, "");

  // Every member always present, in the row's order, empty strings where there is nothing.
  const auto brain = preflight::to_json(rows)[5];
  std::vector<std::string> keys;
  for (const auto& [k, v] : brain.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "label", "ok", "severity", "detail", "fix_hint",
                                            "install_cmd", "help_url"}));
  EXPECT_EQ(brain["install_cmd"], "");
  EXPECT_EQ(brain["help_url"], "");
}

TEST_F(Preflight, ToolsAreFoundAsRegularFilesInPathOrder) {
  const fs::path later = home.path() / "later";
  ScopedEnv two_dirs("PATH", bin.string() + "::" + later.string());
  write_text(bin / "tmux", "not even executable");  // found: the execute bit is not tested
  write_text(later / "real-node", "#!/bin/sh\n", true);
  fs::create_directories(bin);
  fs::create_symlink(later / "real-node", bin / "node");  // a link to a file counts
  fs::create_directories(bin / "claude");                 // a folder does not
  write_text(later / "claude", "#!/bin/sh\n", true);
  fs::create_symlink(home.path() / "nowhere", bin / "codex");  // nor does a dangling link

  const auto rows = preflight::preflight_check();
  EXPECT_TRUE(row(rows, "tmux").ok);
  EXPECT_EQ(row(rows, "tmux").detail, "found at " + (bin / "tmux").string());
  EXPECT_EQ(row(rows, "node").detail, "found at " + (bin / "node").string());
  EXPECT_EQ(row(rows, "claude").detail, "found at " + (later / "claude").string());
  EXPECT_FALSE(row(rows, "codex").ok);
  EXPECT_EQ(row(rows, "codex").detail, "not found");
  // ~/.local/bin comes first on the augmented PATH.
  write_text(home.path() / ".local" / "bin" / "tmux", "");
  EXPECT_EQ(preflight::which("tmux"), home.path() / ".local" / "bin" / "tmux");
}

// The agent rows ask the program's own status command, and without one that answers look for
// its credentials; a program that cannot answer is not ready, and its hint says how to sign in.
TEST_F(Preflight, AgentRowsSayWhetherTheProgramCanAnswer) {
  ScopedEnv anthropic("ANTHROPIC_API_KEY", std::nullopt);
  ScopedEnv openai("OPENAI_API_KEY", std::nullopt);
  auto s = preflight::settings();
  const auto saved = s;
  s.sign_in_timeout = 500ms;
  preflight::set_settings(s);
  const fs::path args = home.path() / "status.args";
  // Prints what the status command printed in the case, having recorded how it was asked.
  const auto program = [&](const std::string& key, const std::string& body) {
    write_text(bin / key, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + args.string() + "'\n" + body + "\n", true);
  };
  const std::string claude_hint =
      "Claude Code is installed but not signed in, so it cannot answer: run `claude` in a pane and "
      "sign in (/login), or set ANTHROPIC_API_KEY; then \u21bb Re-check.";
  const std::string codex_hint =
      "Codex is installed but not signed in, so it cannot answer: run `codex login` in a pane, or "
      "set OPENAI_API_KEY; then \u21bb Re-check.";
  struct Case {
    const char* name;
    std::string key, body;
    std::function<void()> arrange;
    bool signed_in;
    std::string way;
  };
  const fs::path claude_credentials = home.path() / ".claude/.credentials.json";
  const fs::path codex_credentials = home.path() / ".codex/auth.json";
  const auto nothing = [] {};
  const Case cases[] = {
      {"claude signed in", "claude",
       R"(echo '{"loggedIn": true, "authMethod": "claude.ai", "email": "me@example.com"}'; exit 0)", nothing,
       true, "status"},
      {"claude signed out", "claude", R"(echo '{"loggedIn": false, "authMethod": "none"}'; exit 1)",
       [&] { write_text(claude_credentials, "{}"); }, false, "status"},
      {"claude without the command, credentials file", "claude",
       R"(echo "error: unknown command 'auth'" >&2; exit 1)", [&] { write_text(claude_credentials, "{}"); },
       true, "credentials"},
      {"claude without the command, API key", "claude", R"(echo "error: unknown command 'auth'" >&2; exit 1)",
       [&] { ::setenv("ANTHROPIC_API_KEY", "sk-ant-not-shown-1234567890", 1); }, true, "api_key"},
      {"claude without the command or credentials", "claude", "exit 1", nothing, false, "none"},
      {"claude's status hangs: bounded, then the credentials", "claude", "exec /bin/sleep 30",
       [&] { write_text(claude_credentials, "{}"); }, true, "credentials"},
      {"codex signed in", "codex", R"(echo 'Logged in using ChatGPT' >&2; exit 0)", nothing, true, "status"},
      {"codex signed out", "codex", R"(echo 'Not logged in' >&2; exit 1)", nothing, false, "status"},
      {"codex without the command, auth file", "codex", R"(echo 'error: unexpected argument' >&2; exit 2)",
       [&] { write_text(codex_credentials, "{}"); }, true, "credentials"},
      {"codex without the command, API key", "codex", "exit 2",
       [&] { ::setenv("OPENAI_API_KEY", "sk-not-shown-1234567890", 1); }, true, "api_key"},
      {"codex without the command or credentials", "codex", "exit 0", nothing, false, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(claude_credentials, ec);
    fs::remove(codex_credentials, ec);
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("OPENAI_API_KEY");
    fs::remove(bin / "claude", ec);
    fs::remove(bin / "codex", ec);
    program(c.key, c.body);
    c.arrange();
    const auto rows = preflight::preflight_check();
    const auto& r = row(rows, c.key);
    EXPECT_EQ(test_support::read_file(args), c.key == "claude" ? "auth|status|" : "login|status|");
    EXPECT_EQ(r.ok, c.signed_in);
    ASSERT_TRUE(r.sign_in);
    EXPECT_EQ(r.sign_in->signed_in, c.signed_in);
    EXPECT_EQ(r.detail, "found at " + (bin / c.key).string());
    const auto j = r.to_json();
    EXPECT_EQ(j["signed_in"], c.signed_in);
    EXPECT_EQ(j["sign_in"], c.way);
    const std::string said = j.dump();
    for (const char* hidden : {"sk-ant-not-shown", "sk-not-shown", "me@example.com"})
      EXPECT_EQ(said.find(hidden), std::string::npos) << said;
    if (c.signed_in)
      EXPECT_EQ(r.fix_hint, c.key == "claude"
                                ? "Plorin runs YOUR Claude Code in the panes \u2014 bring your own. Install it to use agents."
                                : "Optional \u2014 only if you use Codex instead of (or with) Claude.");
    else
      EXPECT_EQ(r.fix_hint, c.key == "claude" ? claude_hint : codex_hint);
    // The other agent is missing: nothing was asked of it.
    const auto& other = row(rows, c.key == "claude" ? "codex" : "claude");
    EXPECT_FALSE(other.ok);
    EXPECT_FALSE(other.sign_in);
    EXPECT_EQ(other.to_json()["signed_in"], nullptr);
    EXPECT_EQ(other.to_json()["sign_in"], "");
  }
  preflight::set_settings(saved);
  // Rows of other tools carry no sign-in members.
  EXPECT_FALSE(preflight::to_json(preflight::preflight_check())[0].contains("signed_in"));
}

TEST_F(Preflight, PythonCandidatesThatFailTheirVersionRunAreSkipped) {
  write_text(bin / "python3.12", "#!/bin/sh\necho 'Python 3.12.1'\nexit 1\n", true);
  write_text(bin / "python3", "#!/bin/sh\necho 'Python 3.11.2'\n", true);
  write_text(bin / "python", "#!/bin/sh\necho 'Python 2.7.18'\n", true);
  auto found = preflight::venv_capable_python();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, bin / "python3");
  EXPECT_EQ(found->version, "3.11.2");
  EXPECT_EQ(row(preflight::preflight_check(), "python3").detail,
            "Python 3.11.2 at " + (bin / "python3").string());

  // A candidate that hangs on "--version" is given up after its limit.
  write_text(bin / "python3.11", "#!/bin/sh\n/bin/sleep 30\n", true);
  auto s = preflight::settings();
  const auto saved = s;
  s.version_timeout = 300ms;
  preflight::set_settings(s);
  found = preflight::venv_capable_python();
  preflight::set_settings(saved);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, bin / "python3");
}

TEST_F(Preflight, BrainRowFollowsTheHealthAnswer) {
  ASSERT_TRUE(ai_brain::ensure_token());
  const std::string token = test_support::read_file(ai_brain::token_path());
  Brain brain(std::string(token.substr(0, token.find('\n'))));
  brain_on(brain.port());
  const std::string warm = "online, model warm";
  const std::string warming = "running, model still warming / not downloaded";
  const std::string down =
      "not running (starts after Python is ready; first run downloads a ~90MB model)";
  struct Case {
    const char* body;
    int status;
    bool ok;
    const std::string& detail;
  };
  const Case cases[] = {
      {R"({"model_loaded":true,"model":"m"})", 200, true, warm},
      {R"({"model_loaded":false})", 200, false, warming},
      {R"({"model_loaded":"true"})", 200, false, warming},
      {"<html>not json</html>", 200, false, warming},
      {R"({"model_loaded":true})", 503, false, down},
  };
  for (const auto& c : cases) {
    brain.answer(c.body, c.status);
    const auto r = preflight::brain_row();
    EXPECT_EQ(r.ok, c.ok) << c.body << " " << c.status;
    EXPECT_EQ(r.detail, c.detail) << c.body << " " << c.status;
  }

  // The service leaves embeddings to the in-process model: with its files in place, an answer
  // without the flag is a warm brain too.
  const fs::path models = memory::model_folder(paths::app_dir() / "models");
  for (const auto& f : onnx_model::kRemoteFiles) write_text(models / f.local, "x");
  brain.answer(R"({"model_loaded":false})");
  EXPECT_EQ(preflight::brain_row().detail, warm);
  brain.answer("{}", 503);
  EXPECT_EQ(preflight::brain_row().detail, down) << "no answer, no brain, whatever is on disk";

  // A service that takes longer than the probe's limit counts as not running.
  brain.answer(R"({"model_loaded":true})", 200, 2500ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(preflight::brain_row().detail, down);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2000ms);
}

TEST_F(Preflight, TheBrainRefusesAProbeWithoutItsToken) {
  Brain brain("a-token-we-do-not-hold");
  brain_on(brain.port());
  brain.answer(R"({"model_loaded":true})");
  EXPECT_EQ(preflight::brain_row().detail,
            "not running (starts after Python is ready; first run downloads a ~90MB model)");
}

TEST(PreflightEndToEnd, TheCheckAnswersSixRowsThroughTheShell) {
  test_support::TempDir bin;
  write_text(bin.path() / "tmux", "");
  test_support::PlorinProcess plorin(PLORIN_BINARY, {}, {{"PATH", bin.path().string()}});
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  const auto answer = tool_fixtures::invoke(plorin.port(), plorin.token(), "preflight_check");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto& rows = answer["ok"];
  ASSERT_EQ(rows.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(r["key"]);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"tmux", "node", "python3", "claude", "codex", "brain"}));
  EXPECT_EQ(rows[0]["ok"], true);
  EXPECT_EQ(rows[0]["detail"], "found at " + (bin.path() / "tmux").string());
  EXPECT_EQ(rows[3]["ok"], false);
  EXPECT_EQ(rows[3]["install_cmd"], "");
  EXPECT_EQ(rows[5].size(), 8u);
}

}  // namespace
}  // namespace preflight_test
