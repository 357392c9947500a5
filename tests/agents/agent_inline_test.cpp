#include "agents/agent_inline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "agents/agent_push.hpp"
#include "agents/summary_cards.hpp"
#include "agents/verify.hpp"
#include "graph/capture.hpp"
#include "panes/pane_identity.hpp"
#include "support/env_support.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace agent_inline_test {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempHome;

void executable(const fs::path& p, const std::string& body) {
  test_support::write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

// A stand-in for Claude Code that prints each argument on its own line between markers.
const std::string kFakeClaude =
    "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n";

std::string last_line(const std::string& s) {
  auto body = s.substr(0, s.size() - 1);
  return body.substr(body.rfind('\n') + 1);
}

env_support::RunResult run_wrapper(const fs::path& dir, std::vector<std::string> args,
                                   std::map<std::string, std::string> env = {},
                                   std::optional<std::string> path = std::nullopt) {
  std::vector<std::string> argv = {"/bin/bash", (dir / "claude").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spec = env_support::child_spec(argv);
  spec.env.erase("VESKEL_PANE_ID");
  spec.env.erase("VESKEL_SESSION_NAME");
  for (auto& [k, v] : env) spec.env[k] = v;
  env_support::RunOptions o;
  o.hygiene = false;
  o.timeout = std::chrono::seconds(10);
  if (path) spec.env["PATH"] = *path;
  auto r = env_support::run(spec, o);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : env_support::RunResult{};
}

// What the machine itself provides outside HOME, which the lookups fall back to.
std::optional<std::string> system_install(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates)
    if (fs::exists(c)) return std::string(c);
  return std::nullopt;
}

TEST(FindClaude, HomeInstallFirstElseTheBareName) {
  TempHome home;
  const auto system = system_install({"/opt/homebrew/bin/claude", "/usr/local/bin/claude"});
  EXPECT_EQ(agent_inline::find_claude(), system.value_or("claude"));
  executable(home.path() / ".claude/local/claude", kFakeClaude);
  EXPECT_EQ(agent_inline::find_claude(), (home.path() / ".claude/local/claude").string());
  executable(home.path() / ".local/bin/claude", kFakeClaude);
  EXPECT_EQ(agent_inline::find_claude(), (home.path() / ".local/bin/claude").string());
}

TEST(FindNode, NewestNameInByteOrder) {
  TempHome home;
  ScopedEnv path("PATH", (home.path() / "no-node").string());  // the last fallback
  const auto nvm = home.path() / ".nvm/versions/node";
  fs::create_directories(nvm / "v9.11.2");  // no node inside
  EXPECT_EQ(agent_inline::find_node(),
            system_install({"/opt/homebrew/bin/node", "/usr/local/bin/node"}));
  executable(nvm / "v18.19.0/bin/node", "");
  EXPECT_EQ(agent_inline::find_node(), (nvm / "v18.19.0/bin/node").string());
  executable(nvm / "v20.10.0/bin/node", "");
  EXPECT_EQ(agent_inline::find_node(), (nvm / "v20.10.0/bin/node").string());
  executable(nvm / "v9.11.2/bin/node", "");  // "v9" sorts after "v20"
  EXPECT_EQ(agent_inline::find_node(), (nvm / "v9.11.2/bin/node").string());
}

TEST(LocalMcpIndex, EnvironmentThenRememberedResource) {
  TempHome home;
  const auto resources = home.path() / "res";
  test_support::write_file(resources / "local-mcp-server/dist/src/index.js", "");
  agent_inline::init_bundled_mcp_index(resources);
  agent_inline::init_bundled_mcp_index(std::nullopt);  // set once: ignored
  const auto bundled = resources / "local-mcp-server/dist/src/index.js";
  {
    ScopedEnv missing("VESKEL_MCP_INDEX", (home.path() / "missing.js").string());
    EXPECT_EQ(agent_inline::local_mcp_index(), bundled);
  }
  test_support::write_file(home.path() / "own.js", "");
  ScopedEnv own("VESKEL_MCP_INDEX", (home.path() / "own.js").string());
  EXPECT_EQ(agent_inline::local_mcp_index(), home.path() / "own.js");
}

TEST(EnsureWrapper, WritesDirectiveScriptAndMcpConfig) {
  TempHome home;
  executable(home.path() / ".local/bin/claude", kFakeClaude);
  executable(home.path() / ".nvm/versions/node/v20.1.0/bin/node", "");
  test_support::write_file(home.path() / "mcp/index.js", "");
  ScopedEnv index("VESKEL_MCP_INDEX", (home.path() / "mcp/index.js").string());

  auto dir = agent_inline::ensure_wrapper();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, paths::app_dir() / "bin");
  EXPECT_EQ(test_support::read_file(*dir / "tv-directive.txt"), agent_inline::directive_text());
  const auto script = test_support::read_file(*dir / "claude");
  EXPECT_TRUE(script.starts_with("#!/bin/bash\nTV_DIR='" + dir->string() + "'\n"));
  EXPECT_EQ(last_line(script),
            "exec \"" + (home.path() / ".local/bin/claude").string() + "\" \"${ARGS[@]}\" \"$@\"");
  struct stat st {};
  ASSERT_EQ(::stat((*dir / "claude").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const auto mcp = nlohmann::json::parse(test_support::read_file(*dir / "veskel-mcp.json"));
  const auto& v = mcp["mcpServers"]["veskel"];
  EXPECT_EQ(v["command"], (home.path() / ".nvm/versions/node/v20.1.0/bin/node").string());
  EXPECT_EQ(v["args"], nlohmann::json::array({"--lite-mode", "--no-expose-wasm",
                                              (home.path() / "mcp/index.js").string()}));
  EXPECT_EQ(v["env"]["TOLVANE_LOCAL_MCP_GRAPH_DIR"], (paths::app_dir() / "graph").string());
  EXPECT_EQ(v["env"]["TOLVANE_LOCAL_MCP_MODE"], "jsonl");
  EXPECT_TRUE(test_support::read_file(*dir / "veskel-mcp.json").starts_with("{\n  \"mcpServers\""));
}

TEST(EnsureWrapper, DirectiveHasItsElevenSectionsInOrder) {
  const std::string d(agent_inline::directive_text());
  std::size_t at = 0;
  for (const char* h : {"VESKEL HONESTY", "VESKEL CONSTITUTION", "VESKEL VERIFY", "VESKEL MEMORY",
                        "VESKEL ACTIONS", "VESKEL ENGLISH", "VESKEL GRAPH", "VESKEL WORKITEM",
                        "VESKEL INTENT", "VESKEL COMPLETION CONTROL", "VESKEL INLINE SUMMARY"}) {
    const auto pos = d.find(std::string(h) + "\n", at);
    ASSERT_NE(pos, std::string::npos) << h;
    at = pos + 1;
  }
  for (const char* t : {"<tv-verify>", "<tv-node>", "<tv-workitem>", "<tv-intent>", "<tv-summary>",
                        "mcp__veskel__graph.search", "mcp__veskel__propose.reply",
                        "mcp__veskel__rule.set", "DONE_CANDIDATE", "SCOPE_CHANGE"})
    EXPECT_NE(d.find(t), std::string::npos) << t;
}

// One example block of the directive, tags included, as an agent would copy it into a reply.
struct ExampleBlock {
  std::string tag;   // "tv-verify", "tv-node", …
  std::string text;  // "<tv-verify>{…}</tv-verify>"
  std::string payload;
};

// Every "<tv-" of the directive opens an example (its prose names the blocks without angle
// brackets), and each example closes on its own line.
std::vector<ExampleBlock> example_blocks(std::string_view d) {
  std::vector<ExampleBlock> out;
  for (std::size_t at = d.find("<tv-"); at != std::string_view::npos; at = d.find("<tv-", at)) {
    const auto name_end = d.find('>', at);
    const auto line_end = std::min(d.find('\n', at), d.size());
    if (name_end == std::string_view::npos || name_end > line_end) {
      ADD_FAILURE() << "an unterminated tag: " << d.substr(at, line_end - at);
      break;
    }
    const std::string tag(d.substr(at + 1, name_end - at - 1));
    const std::string close = "</" + tag + ">";
    const auto close_at = d.find(close, name_end);
    if (close_at == std::string_view::npos || close_at > line_end) {
      ADD_FAILURE() << "<" << tag << "> is not closed on its line";
      break;
    }
    out.push_back({tag, std::string(d.substr(at, close_at + close.size() - at)),
                   std::string(d.substr(name_end + 1, close_at - name_end - 1))});
    at = close_at + close.size();
  }
  return out;
}

// The payload a pushed-node reader takes from the block, as the agent-push worker finds it.
std::optional<nlohmann::json> pushed_payload(const ExampleBlock& b) {
  const auto blocks = agent_push::extract_tag_blocks(b.text, "<" + b.tag + ">", "</" + b.tag + ">");
  if (blocks.size() != 1) return std::nullopt;
  return agent_push::first_json_value(blocks[0]);
}

// What the directive shows in one example must be what the program reads from it: every
// block goes through the reader of its kind, as an agent's reply would.
TEST(Directive, EveryExampleBlockIsReadAsItShows) {
  using nlohmann::json;
  TempHome home;
  auto dir = agent_inline::ensure_wrapper();
  ASSERT_TRUE(dir) << dir.error();
  const std::string directive = test_support::read_file(*dir / "tv-directive.txt");
  capture::GraphStoreOptions options;
  options.root = home.path() / "graph";
  capture::GraphStore store(options);
  const std::string startup = "s1", pane = "p1", transcript = "/t.jsonl";
  auto stored = [&](const std::expected<json, std::string>& record) {
    ASSERT_TRUE(record) << record.error();
    auto r = store.append(startup, *record);
    EXPECT_TRUE(r) << r.error();
  };
  const fs::path claude_transcript = home.path() / ".claude/projects/demo/s.jsonl";

  std::set<std::string> tags, card_kinds;
  bool card_with_verify_points = false;
  const auto blocks = example_blocks(directive);
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.text);
    tags.insert(b.tag);
    const json shown = json::parse(b.payload, nullptr, false);  // as the agent reads it
    if (shown.is_discarded()) {
      ADD_FAILURE() << "the example is not JSON";
      continue;
    }
    if (b.tag == "tv-verify") {
      const auto claims = verify::extract_verify_claims("Tests ran.\n" + b.text + "\n");
      ASSERT_EQ(claims.size(), 1u) << "the claim was dropped";
      const auto& c = claims[0];
      EXPECT_EQ(c.id, shown["id"]);
      EXPECT_EQ(c.claim, shown["claim"]);
      EXPECT_EQ(c.kind_text, shown["kind"]);
      EXPECT_EQ(c.verify, shown["verify"]);
      const json& expect = shown["expect"];
      if (expect.contains("exit")) {
        const auto* e = std::get_if<verify::ExpectExit>(&c.expect);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->exit, expect["exit"]);
        EXPECT_EQ(e->stdout_contains, expect.contains("stdout_contains")
                                          ? std::optional<std::string>(expect["stdout_contains"])
                                          : std::nullopt);
      } else if (expect.contains("contains")) {
        const auto* e = std::get_if<verify::ExpectFileContains>(&c.expect);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->file, expect["file"]);
        EXPECT_EQ(e->contains, expect["contains"]);
      } else {
        const auto* e = std::get_if<verify::ExpectFileExists>(&c.expect);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->file, expect["file"]);
        EXPECT_EQ(e->exists, expect["exists"]);
      }
      auto argv = verify::check_command(c.verify, c.cwd);
      EXPECT_TRUE(argv) << "the example's command would never run: " << argv.error();
    } else if (b.tag == "tv-node") {
      const auto payload = pushed_payload(b);
      ASSERT_TRUE(payload);
      const auto node = agent_push::build_memory_node(startup, pane, *payload);
      stored(node);
      if (!node) continue;
      EXPECT_EQ((*node)["node_type"], shown["node_type"]);
      EXPECT_EQ((*node)["title"], shown["title"]) << "the directive's titles fit in 100 characters";
      EXPECT_EQ((*node)["body"], shown["body"]);
      EXPECT_EQ((*node)["domain"], shown["domain"]);
      EXPECT_EQ((*node)["evidence"]["detail"], shown["evidence"]["detail"]);
    } else if (b.tag == "tv-workitem") {
      const auto payload = pushed_payload(b);
      ASSERT_TRUE(payload);
      const auto item = agent_push::build_work_item_node(startup, pane, transcript, *payload);
      stored(item);
      if (!item) continue;
      EXPECT_EQ((*item)["title"], shown["title"]);
      EXPECT_EQ((*item)["status"], shown["status"]);
      EXPECT_EQ((*item)["risk"], shown["risk"]);
      EXPECT_EQ((*item)["domain"], shown["domain"]);
      EXPECT_EQ((*item)["source"]["kind"], shown["source_kind"]);
    } else if (b.tag == "tv-intent") {
      const auto payload = pushed_payload(b);
      ASSERT_TRUE(payload);
      const auto intent = agent_push::build_intent_node(startup, pane, transcript, *payload);
      stored(intent);
      if (!intent) continue;
      EXPECT_EQ((*intent)["title"], "Intent: " + shown["outcome"].get<std::string>());
      EXPECT_EQ((*intent)["risk"], shown["risk"]);
      EXPECT_EQ((*intent)["intent"], shown);
      EXPECT_NE((*intent)["body"].get<std::string>().find("Numbers: " + shown["numbers"].dump()),
                std::string::npos)
          << (*intent)["body"];
    } else if (b.tag == "tv-summary") {
      const json line = {
          {"type", "assistant"},
          {"message", {{"content", json::array({{{"type", "text"},
                                                 {"text", "The retry limit is in.\n" + b.text}}})}}}};
      test_support::write_file(claude_transcript, line.dump() + "\n");
      const auto card = summarize::read_inline_summary(claude_transcript.string());
      ASSERT_TRUE(card) << card.error();
      EXPECT_EQ(*card, shown);
      auto valid = codex::validate_viz_payload(*card);
      EXPECT_TRUE(valid) << valid.error();
      card_kinds.insert((*card)["kind"].get<std::string>());
      if (const auto& data = (*card)["data"]; data.contains("verify")) {
        const auto& points = data["verify"];
        ASSERT_TRUE(points.is_object());
        for (const char* list : {"confirmed", "unverified"}) {
          ASSERT_TRUE(points.contains(list)) << "the card draws data.verify." << list;
          EXPECT_TRUE(points[list].is_array());
          for (const auto& p : points[list]) EXPECT_TRUE(p.is_string());
        }
        card_with_verify_points |= !points["confirmed"].empty() && !points["unverified"].empty();
      }
    } else {
      ADD_FAILURE() << "no reader takes <" << b.tag << "> blocks";
    }
  }
  EXPECT_EQ(tags, (std::set<std::string>{"tv-verify", "tv-node", "tv-workitem", "tv-intent",
                                         "tv-summary"}));
  EXPECT_EQ(card_kinds,
            (std::set<std::string>{"recap", "plan", "question", "concept", "note"}));
  EXPECT_TRUE(card_with_verify_points) << "one card shows its confirmed and unverified points";
}

TEST(EnsureWrapper, NoNodeMeansNoMcpFileButTheRestIsWritten) {
  TempHome home;
  ScopedEnv path("PATH", (home.path() / "no-node").string());  // the last fallback
  if (system_install({"/opt/homebrew/bin/node", "/usr/local/bin/node"}))
    GTEST_SKIP() << "this machine has a node program outside HOME";
  auto dir = agent_inline::ensure_wrapper();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_FALSE(fs::exists(*dir / "veskel-mcp.json"));
  EXPECT_TRUE(fs::exists(*dir / "tv-directive.txt"));
  EXPECT_TRUE(fs::exists(*dir / "claude"));
}

TEST(EnsureWrapper, RewritesOnlyWhatChangedAndAtomically) {
  TempHome home;
  auto dir = agent_inline::ensure_wrapper();
  ASSERT_TRUE(dir);
  auto inode = [&](const char* name) {
    struct stat st {};
    ::stat((*dir / name).c_str(), &st);
    return st.st_ino;
  };
  const auto script_ino = inode("claude"), directive_ino = inode("tv-directive.txt");
  ASSERT_TRUE(agent_inline::ensure_wrapper());
  EXPECT_EQ(inode("claude"), script_ino);
  EXPECT_EQ(inode("tv-directive.txt"), directive_ino);

  test_support::write_file(*dir / "claude", "#!/bin/bash\necho torn");
  ::chmod((*dir / "claude").c_str(), 0755);
  ::chmod((*dir / "tv-directive.txt").c_str(), 0600);
  ASSERT_TRUE(agent_inline::ensure_wrapper());
  EXPECT_TRUE(test_support::read_file(*dir / "claude").starts_with("#!/bin/bash\nTV_DIR="));
  struct stat st {};
  ::stat((*dir / "tv-directive.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& e : fs::directory_iterator(*dir))  // no temp file left behind
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST(Wrapper, PassesDirectiveSessionNameMcpAndTheUsersArguments) {
  TempHome home;
  executable(home.path() / ".local/bin/claude", kFakeClaude);
  executable(home.path() / ".nvm/versions/node/v20.1.0/bin/node", "");
  test_support::write_file(home.path() / "mcp/index.js", "");
  ScopedEnv index("VESKEL_MCP_INDEX", (home.path() / "mcp/index.js").string());
  auto dir = agent_inline::ensure_wrapper();
  ASSERT_TRUE(dir);
  pane_identity::write_pane_session_name("pane-1");

  auto in_pane = run_wrapper(*dir, {"fix the bug", "--resume"}, {{"VESKEL_PANE_ID", "pane-1"}});
  ASSERT_TRUE(in_pane.success()) << in_pane.err;
  const std::string prompt = "<" + std::string(agent_inline::directive_text().substr(
                                       0, agent_inline::directive_text().size() - 1)) +
                             "\nVESKEL SESSION IDENTITY";
  EXPECT_TRUE(in_pane.out.starts_with("<--append-system-prompt>\n" + prompt)) << in_pane.out;
  EXPECT_NE(in_pane.out.find("session name (the label shown on the pane badge) is: "
                             "flint-crane-0e77. If the user"),
            std::string::npos);
  EXPECT_TRUE(in_pane.out.ends_with("<--mcp-config>\n<" + (*dir / "veskel-mcp.json").string() +
                                    ">\n<fix the bug>\n<--resume>\n"))
      << in_pane.out;

  auto outside = run_wrapper(*dir, {});
  EXPECT_NE(outside.out.find("is: unknown."), std::string::npos);
  test_support::write_file(paths::app_dir() / "sessions/empty-pane", "");
  auto empty = run_wrapper(*dir, {}, {{"VESKEL_PANE_ID", "empty-pane"},
                                      {"VESKEL_SESSION_NAME", "from-env-1234"}});
  EXPECT_NE(empty.out.find("is: from-env-1234."), std::string::npos);
}

TEST(Wrapper, WithoutAnInstallItSearchesPathButNeverRunsItself) {
  TempHome home;
  if (system_install({"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}))
    GTEST_SKIP() << "this machine has Claude Code outside HOME";
  auto dir = agent_inline::ensure_wrapper();
  ASSERT_TRUE(dir);
  EXPECT_EQ(last_line(test_support::read_file(*dir / "claude")),
            "exec \"$REAL\" \"${ARGS[@]}\" \"$@\"");
  // The wrapper folder first on PATH and twice more through a link: still no loop.
  fs::create_directory_symlink(*dir, home.path() / "alias");
  auto none = run_wrapper(*dir, {"hi"}, {},
                          dir->string() + ":" + (home.path() / "alias").string() + ":/usr/bin:/bin");
  EXPECT_EQ(none.exit_code, 127);
  EXPECT_NE(none.err.find("Claude Code is not installed"), std::string::npos) << none.err;

  executable(home.path() / "elsewhere/claude", kFakeClaude);
  auto found = run_wrapper(*dir, {"hi"}, {},
                           dir->string() + ":" + (home.path() / "elsewhere").string() + ":/usr/bin:/bin");
  ASSERT_TRUE(found.success()) << found.err;
  EXPECT_TRUE(found.out.ends_with("<hi>\n"));
}

}  // namespace
}  // namespace agent_inline_test
