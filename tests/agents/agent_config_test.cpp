// The four installers on a temp HOME, against golden files (tests/fixtures/agent_config), and
// the texts they write run for real by bash.
#include "agents/agent_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>

#include "agents/agent_inline.hpp"
#include "support/env_support.hpp"
#include "agents/hooks.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace agent_config_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempHome;
using test_support::write_file;

const fs::path kFixtures = fs::path(PLORIN_TEST_SOURCE_DIR) / "fixtures/agent_config";

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

void executable(const fs::path& p, const std::string& body) {
  write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

struct FileState {
  std::string bytes;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

FileState state_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {read_file(p), st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

env_support::RunResult bash(const std::string& script, std::map<std::string, std::string> env = {},
                            std::optional<std::string> stdin_data = std::nullopt) {
  auto spec = env_support::child_spec({"/bin/bash", "-c", script});
  spec.env.erase("VESKEL_PANE_ID");
  for (auto& [k, v] : env) spec.env[k] = v;
  env_support::RunOptions o;
  o.stdin_data = std::move(stdin_data);
  o.timeout = std::chrono::seconds(20);
  auto r = env_support::run(spec, o);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : env_support::RunResult{};
}

// A home with a node program and an MCP entry script, so every installer has what it needs.
class Installers : public ::testing::Test {
 protected:
  TempHome home;
  fs::path node = home.path() / ".nvm/versions/node/v20.1.0/bin/node";
  fs::path index = home.path() / "mcp/dist/src/index.js";
  ScopedEnv index_env{"VESKEL_MCP_INDEX", index.string()};

  void SetUp() override {
    executable(node, "");
    write_file(index, "");
  }

  fs::path h(const char* rel) const { return home.path() / rel; }

  // A fixture file with the paths of this home filled in.
  std::string golden(const char* name) const {
    std::string s = read_file(kFixtures / name);
    EXPECT_FALSE(s.empty()) << name;
    replace_all(s, "@APP@", paths::app_dir().string());
    replace_all(s, "@HOME@", home.path().string());
    return s;
  }
};

TEST_F(Installers, GoldenBeforeAndAfterThenASecondRunChangesNothing) {
  struct Case {
    const char* file;
    const char* before;
    const char* after;
    void (*install)();
  };
  const Case cases[] = {
      {".zshrc", "zshrc.before", "zshrc.after", agent_inline::ensure_shell_function},
      {".claude/settings.json", "settings.before.json", "settings.after.json",
       agent_inline::ensure_claude_hooks},
      {".codex/config.toml", "config.before.toml", "config.after.toml",
       agent_inline::ensure_codex_mcp},
      {".codex/AGENTS.md", "AGENTS.before.md", "AGENTS.after.md",
       agent_inline::ensure_codex_agents},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto before = golden(c.before);
    write_file(h(c.file), before);
    c.install();
    EXPECT_EQ(read_file(h(c.file)), golden(c.after));
    const fs::path backup = h(c.file).string() + ".veskel-bak";
    EXPECT_EQ(read_file(backup), before);

    const auto installed = state_of(h(c.file));
    const auto backed_up = state_of(backup);
    c.install();
    EXPECT_EQ(state_of(h(c.file)), installed) << "a second start must not touch the file";
    EXPECT_EQ(state_of(backup), backed_up);
  }
}

// Codex starts the server as the block says: node, its options, then the script, each in TOML.
TEST(CodexMcpBlock, StartsTheServerWithItsNodeOptionsThenTheScript) {
  const auto block =
      agent_inline::codex_mcp_block("/usr/bin/node", "/opt/a \"b\"/index.js", "/home/u/g");
  EXPECT_NE(block.find("\nargs = [\"--lite-mode\", \"--no-expose-wasm\", "
                       "\"/opt/a \\\"b\\\"/index.js\"]\n"),
            std::string::npos)
      << block;
}

TEST_F(Installers, MissingFilesGetTheBlockAloneAndNoBackup) {
  agent_inline::ensure_shell_function();
  agent_inline::ensure_claude_hooks();
  agent_inline::ensure_codex_mcp();
  agent_inline::ensure_codex_agents();

  EXPECT_EQ(read_file(h(".zshrc")), agent_inline::shell_block(paths::app_dir() / "bin/claude"));
  EXPECT_EQ(read_file(h(".claude/settings.json")), golden("settings.missing.after.json"));
  EXPECT_EQ(read_file(h(".codex/config.toml")),
            agent_inline::codex_mcp_block(node.string(), index.string(),
                                          (paths::app_dir() / "graph").string()));
  const auto agents = read_file(h(".codex/AGENTS.md"));
  EXPECT_EQ(agents, agent_inline::codex_identity_block(paths::app_dir()));
  EXPECT_TRUE(agents.starts_with("\n# >>> VeskelAI (auto) \xE2\x80\x94 Plorin session identity"));
  for (const char* f :
       {".zshrc", ".claude/settings.json", ".codex/config.toml", ".codex/AGENTS.md"})
    EXPECT_FALSE(fs::exists(h(f).string() + ".veskel-bak")) << f;
}

TEST_F(Installers, SettingsThatAreNotAJsonObjectAreLeftAlone) {
  for (const std::string text : {"{\"hooks\": {", "[1, 2]", "\"text\"", "{\"a\":\"\xC3\x28\"}"}) {
    SCOPED_TRACE(text);
    write_file(h(".claude/settings.json"), text);
    const auto before = state_of(h(".claude/settings.json"));
    agent_inline::ensure_claude_hooks();
    EXPECT_EQ(state_of(h(".claude/settings.json")), before);
    EXPECT_FALSE(fs::exists(h(".claude/settings.json.veskel-bak")));
  }
}

TEST_F(Installers, SettingsEdgeShapes) {
  struct Case {
    std::string before;
    std::function<void(const json&)> check;
  };
  const std::vector<Case> cases = {
      {"{\"hooks\": [1, 2]}",  // an array where the object belongs is replaced
       [](const json& doc) {
         ASSERT_TRUE(doc["hooks"].is_object());
         EXPECT_EQ(doc["hooks"].size(), 5u);
       }},
      {"null", [](const json& doc) { EXPECT_EQ(doc["hooks"]["Stop"].size(), 1u); }},
      {"  \n\t ",  // only white space counts as empty
       [](const json& doc) { EXPECT_EQ(doc.size(), 1u); }},
      {"{\"hooks\": {\"Stop\": {\"not\": \"an array\"}, \"Custom\": [7]}, \"b\": 1, \"a\": 2}",
       [](const json& doc) {
         EXPECT_EQ(doc["hooks"]["Stop"].size(), 1u);
         EXPECT_EQ(doc["hooks"]["Custom"], json::array({7}));
         EXPECT_EQ(doc["a"], 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    fs::remove_all(h(".claude"));
    write_file(h(".claude/settings.json"), c.before);
    agent_inline::ensure_claude_hooks();
    const auto text = read_file(h(".claude/settings.json"));
    EXPECT_FALSE(text.ends_with("\n"));
    const auto doc = json::parse(text);
    c.check(doc);
    for (const char* event :
         {"UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop", "Notification"})
      EXPECT_EQ(doc["hooks"][event].back()["hooks"][0]["command"],
                agent_inline::claude_hook_command(paths::app_dir()))
          << event;
  }
}

TEST_F(Installers, AnEarlierHookCommandIsUpgradedInPlace) {
  const std::string current = agent_inline::claude_hook_command(paths::app_dir());
  auto ours_per_event = [&](const json& doc) {
    std::map<std::string, int> n;
    for (const auto& [event, groups] : doc["hooks"].items())
      for (const auto& g : groups)
        for (const auto& hook : g["hooks"])
          if (agent_inline::is_own_hook_command(hook.value("command", ""))) ++n[event];
    return n;
  };
  // Today's file with the command of the first version: the same file with today's command,
  // nothing added.
  const auto earlier = golden("settings.earlier.json");
  write_file(h(".claude/settings.json"), earlier);
  agent_inline::ensure_claude_hooks();
  const auto upgraded = read_file(h(".claude/settings.json"));
  EXPECT_EQ(upgraded, golden("settings.after.json"));
  EXPECT_EQ(read_file(h(".claude/settings.json.veskel-bak")), earlier);
  for (const auto& [event, n] : ours_per_event(json::parse(upgraded))) EXPECT_EQ(n, 1) << event;
  const auto installed = state_of(h(".claude/settings.json"));
  agent_inline::ensure_claude_hooks();
  EXPECT_EQ(state_of(h(".claude/settings.json")), installed) << "up to date: not touched";

  // The form that names the folder through $HOME is ours too; the user's own hooks, even one
  // that reads the same file, are left as they are.
  const std::string users = "tail -n1 ~/.local/share/VeskelAI/session-events.jsonl";
  const json mixed = {
      {"hooks",
       {{"Stop",
         json::array(
             {{{"hooks", json::array({{{"command", users}, {"type", "command"}}})},
               {"matcher", ""}},
              {{"hooks",
                json::array({{{"command",
                               "[ -n \"$VESKEL_PANE_ID\" ] || exit 0; d=\"$HOME/Library/"
                               "Application Support/VeskelAI\"; mkdir -p \"$d\"; sed "
                               "\"s/^{/{\\\"pane\\\":\\\"$VESKEL_PANE_ID\\\",\\\"ts\\\":$(date "
                               "+%s),/\" >> \"$d/session-events.jsonl\" 2>/dev/null || true"},
                              {"type", "command"}}})},
               {"matcher", ""}}})}}}};
  fs::remove(h(".claude/settings.json.veskel-bak"));
  write_file(h(".claude/settings.json"), mixed.dump());
  agent_inline::ensure_claude_hooks();
  const auto doc = json::parse(read_file(h(".claude/settings.json")));
  ASSERT_EQ(doc["hooks"].size(), 1u) << "no event is added to an earlier install";
  ASSERT_EQ(doc["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"], users);
  EXPECT_EQ(doc["hooks"]["Stop"][1]["hooks"][0]["command"], current);

  // Only the user's hook mentions the file: nothing of ours to bring up to date.
  const std::string only_users =
      json{{"hooks", {{"Stop", json::array({{{"hooks", json::array({{{"command", users}}})}}})}}}}
          .dump();
  write_file(h(".claude/settings.json"), only_users);
  const auto before = state_of(h(".claude/settings.json"));
  agent_inline::ensure_claude_hooks();
  EXPECT_EQ(state_of(h(".claude/settings.json")), before);
}

TEST_F(Installers, SymlinkedDotfilesKeepTheirLinks) {
  // Dotfiles kept in a repository of their own and linked into HOME.
  const fs::path dots = home.path() / "dotfiles";
  struct Case {
    const char* file;
    void (*install)();
  };
  for (const auto& c : {Case{".zshrc", agent_inline::ensure_shell_function},
                        Case{".claude/settings.json", agent_inline::ensure_claude_hooks},
                        Case{".codex/config.toml", agent_inline::ensure_codex_mcp},
                        Case{".codex/AGENTS.md", agent_inline::ensure_codex_agents}}) {
    SCOPED_TRACE(c.file);
    const fs::path real = dots / fs::path(c.file).filename();
    write_file(real, std::string(c.file).ends_with(".json") ? "{\"model\": \"x\"}" : "mine\n");
    ::chmod(real.c_str(), 0640);
    fs::create_directories(h(c.file).parent_path());
    fs::create_symlink(real, h(c.file));
    c.install();
    EXPECT_TRUE(fs::is_symlink(h(c.file)));
    EXPECT_EQ(fs::read_symlink(h(c.file)), real);
    EXPECT_NE(read_file(real).find("VeskelAI"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";
  }
  // A dangling link is not replaced by a file.
  fs::remove(h(".codex/AGENTS.md"));
  fs::create_symlink(dots / "gone.md", h(".codex/AGENTS.md"));
  agent_inline::ensure_codex_agents();
  EXPECT_TRUE(fs::is_symlink(h(".codex/AGENTS.md")));
  EXPECT_FALSE(fs::exists(dots / "gone.md"));
}

TEST_F(Installers, AnExistingBackupIsNeverRefreshed) {
  write_file(h(".zshrc"), "new content\n");
  write_file(h(".zshrc.veskel-bak"), "from the first install\n");
  agent_inline::ensure_shell_function();
  EXPECT_EQ(read_file(h(".zshrc.veskel-bak")), "from the first install\n");
  EXPECT_TRUE(read_file(h(".zshrc")).starts_with("new content\n\n# >>> VeskelAI (auto) v2"));
}

TEST_F(Installers, AFileThatCannotBeReadIsLeftAlone) {
  for (const char* f :
       {".zshrc", ".claude/settings.json", ".codex/config.toml", ".codex/AGENTS.md"})
    fs::create_directories(h(f));  // a folder where the file belongs
  agent_inline::ensure_shell_function();
  agent_inline::ensure_claude_hooks();
  agent_inline::ensure_codex_mcp();
  agent_inline::ensure_codex_agents();
  for (const char* f :
       {".zshrc", ".claude/settings.json", ".codex/config.toml", ".codex/AGENTS.md"}) {
    EXPECT_TRUE(fs::is_directory(h(f))) << f;
    EXPECT_TRUE(fs::is_empty(h(f))) << f;
  }
}

TEST_F(Installers, TextsThatAreNotUtf8AreKeptByteForByte) {
  const std::string latin1 = "# caf\xE9\n";
  write_file(h(".zshrc"), latin1);
  write_file(h(".codex/AGENTS.md"), latin1);
  agent_inline::ensure_shell_function();
  agent_inline::ensure_codex_agents();
  EXPECT_TRUE(read_file(h(".zshrc")).starts_with(latin1));
  EXPECT_EQ(read_file(h(".codex/AGENTS.md")),
            "# caf\xE9" + agent_inline::codex_identity_block(paths::app_dir()));
  agent_inline::ensure_shell_function();
  EXPECT_EQ(read_file(h(".zshrc")).find("VeskelAI (auto) v2"),
            read_file(h(".zshrc")).rfind("VeskelAI (auto) v2"))
      << "installed once";
}

TEST_F(Installers, NothingWithoutHomeAndNoCodexBlockWithoutNode) {
  {
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    agent_inline::ensure_shell_function();
    agent_inline::ensure_claude_hooks();
    agent_inline::ensure_codex_mcp();
    agent_inline::ensure_codex_agents();
  }
  for (const char* f : {".zshrc", ".claude", ".codex"}) EXPECT_FALSE(fs::exists(h(f))) << f;

  ScopedEnv no_index("VESKEL_MCP_INDEX", (home.path() / "missing.js").string());
  if (agent_inline::local_mcp_index()) GTEST_SKIP() << "this build has a bundled MCP server";
  agent_inline::ensure_codex_mcp();
  EXPECT_FALSE(fs::exists(h(".codex/config.toml")));
}

TEST(AgentsBlock, ReplaceOrAppend) {
  const std::string block =
      "\n# >>> VeskelAI (auto) \xE2\x80\x94 Plorin session identity; x >>>\nnew\n"
      "# <<< VeskelAI (auto) <<<\n";
  const std::string old =
      "# >>> VeskelAI (auto) \xE2\x80\x94 Plorin session identity; x >>>\nold\n"
      "# <<< VeskelAI (auto) <<<\n";
  struct Case {
    std::string current, expected;
  };
  for (const auto& c : std::vector<Case>{
           {"", block},
           {"first\n\n" + old + "\nlast\n", "first\nlast" + block},
           {old, block},
           {"first\n\n\n" + old, "first" + block},
           {old + "\n\nlast", "last" + block},
           {"mine\n\n\n", "mine" + block},
       }) {
    EXPECT_EQ(agent_inline::with_identity_block(c.current, block), c.expected) << c.current;
    EXPECT_EQ(agent_inline::with_identity_block(c.expected, block), c.expected) << "stable";
  }
  // A begin marker without an end marker stays text and a whole block follows it; the next
  // start pairs that marker with the block's end marker and so drops the torn remains.
  const std::string torn =
      "a\n# >>> VeskelAI (auto) \xE2\x80\x94 Plorin session identity; x >>>\ncut\n";
  const auto once = agent_inline::with_identity_block(torn, block);
  EXPECT_EQ(once, torn.substr(0, torn.size() - 1) + block);
  EXPECT_EQ(agent_inline::with_identity_block(once, block), "a" + block);
}

TEST(TomlEscape, QuotesBackslashesAndControls) {
  EXPECT_EQ(agent_inline::toml_escape("/a \"b\"\\c"), "/a \\\"b\\\"\\\\c");
  EXPECT_EQ(agent_inline::toml_escape("x\ny\t\x01\x7F"), "x\\ny\\t\\u0001\\u007F");
  EXPECT_EQ(agent_inline::toml_escape("\xED\x8C\xA8"), "\xED\x8C\xA8");
}

// The resolved folder may hold quotes, dollars, backslashes and blanks; every text must still
// name it exactly.
class AwkwardFolder : public Installers {
 protected:
  ScopedEnv data{"XDG_DATA_HOME", (home.path() / "it's \"my\" $HOME \\ data").string()};
  fs::path app = paths::app_dir();
};

TEST_F(AwkwardFolder, ShellBlockCallsTheWrapperWithTheArgumentsUnchanged) {
  executable(app / "bin/claude", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done\n");
  agent_inline::ensure_shell_function();
  const std::string zshrc = h(".zshrc").string();
  auto in_pane =
      bash(". \"$RC\"; claude 'a b' '$c' \"\"", {{"RC", zshrc}, {"VESKEL_PANE_ID", "p1"}});
  EXPECT_EQ(in_pane.out, "<a b><$c><>") << in_pane.err;
  auto outside = bash(". \"$RC\"; type claude >/dev/null 2>&1 && echo defined || echo absent",
                      {{"RC", zshrc}});
  EXPECT_EQ(outside.out, "absent\n");
}

TEST_F(AwkwardFolder, HookCommandAppendsToTheFileTheWatcherReads) {
  agent_inline::ensure_claude_hooks();
  const auto doc = json::parse(read_file(h(".claude/settings.json")));
  const std::string cmd = doc["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
  EXPECT_EQ(bash(cmd, {{"VESKEL_PANE_ID", "p1"}}, "{\"hook_event_name\":\"Stop\"}").exit_code, 0);
  EXPECT_EQ(bash(cmd, {}, "{\"hook_event_name\":\"Stop\"}\n").exit_code, 0) << "outside a pane";
  const auto events = hooks::events_path();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->parent_path(), app);
  const auto lines = hooks::clean_lines(read_file(*events));
  ASSERT_EQ(lines.size(), 1u);
  const auto record = json::parse(lines[0]);
  EXPECT_EQ(record["pane"], "p1");
  EXPECT_TRUE(record["ts"].is_number_integer());
  EXPECT_EQ(record["hook_event_name"], "Stop");
}

TEST_F(AwkwardFolder, CodexTextsNameTheFolderExactly) {
  agent_inline::ensure_codex_mcp();
  const auto toml = read_file(h(".codex/config.toml"));
  std::string escaped = (app / "graph").string();
  replace_all(escaped, "\\", "\\\\");
  replace_all(escaped, "\"", "\\\"");
  EXPECT_NE(toml.find("TOLVANE_LOCAL_MCP_GRAPH_DIR = \"" + escaped + "\" }"), std::string::npos)
      << toml;

  agent_inline::ensure_codex_agents();
  const auto agents = read_file(h(".codex/AGENTS.md"));
  const auto at = agents.find("`cat ");
  ASSERT_NE(at, std::string::npos);
  const auto command = agents.substr(at + 1, agents.find('`', at + 1) - at - 1);
  write_file(app / "sessions/pane-7", "atlas-falcon-e991");
  EXPECT_EQ(bash(command, {{"VESKEL_PANE_ID", "pane-7"}}).out, "atlas-falcon-e991") << command;
}

TEST(FindNode, FallsBackToTheSearchPath) {
  TempHome home;
  const fs::path bin = home.path() / "somewhere/bin";
  executable(bin / "node", "");
  write_file(home.path() / "plain/node", "");  // not executable
  {
    ScopedEnv path("PATH", "relative:" + (home.path() / "plain").string() + ":" + bin.string());
    if (fs::exists("/opt/homebrew/bin/node") || fs::exists("/usr/local/bin/node"))
      GTEST_SKIP() << "this machine has node where the earlier candidates look";
    EXPECT_EQ(agent_inline::find_node(), (bin / "node").string());
  }
  ScopedEnv empty("PATH", (home.path() / "plain").string());
  EXPECT_EQ(agent_inline::find_node(), std::nullopt);
  executable(home.path() / ".nvm/versions/node/v22.0.0/bin/node", "");
  EXPECT_EQ(agent_inline::find_node(),
            (home.path() / ".nvm/versions/node/v22.0.0/bin/node").string())
      << "the search path comes last";
}

}  // namespace
}  // namespace agent_config_test
