// Code questions against fake agents on PATH that report what they were given, and a real
// graph store holding a node about the asked file.
#include "tools/code_ask.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "agents/transcript_text.hpp"
#include "fixtures/code/code_fixtures.hpp"

namespace code_ask_test {
namespace {

namespace fs = std::filesystem;
using code_fixtures::get;
using code_fixtures::put;
using namespace std::chrono_literals;
using test_support::ScopedEnv;

// Puts shell scripts in place of the agents, calls code_ask and then reads the files the script
// left in the report folder. Each run overwrites those files, so a test sees the latest run only
// and must check it before asking again. FAKE_MODE picks the outcome: an answer, a failure on
// stderr, a refusal on stdout or a long sleep. Arguments are written with a NUL after each because
// prompts contain newlines, and the answer is padded with blanks to show that it gets trimmed.
constexpr const char* kFakeAgent = R"(#!/bin/sh
r="$FAKE_REPORT"
printf '%s\0' "$0" "$@" > "$r/argv"
cat > "$r/stdin"
env > "$r/env"
pwd > "$r/cwd"
echo $$ > "$r/pid"
case "$FAKE_MODE" in
  fail) head -c 2000 /dev/zero | tr '\0' 'e' >&2; exit 1 ;;
  refuse) printf 'Working...\nNot logged in \302\267 Please run /login\n'; exit 1 ;;
  sleep) sleep 30 ;;
esac
printf '  the answer\n\n\n'
)";

// Each entry must end with a NUL, as the script's printf writes it: "a\0b\0" gives {"a", "b"}. An
// empty argument is kept as an empty string, so the positions stay true.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto nul = s.find('\0', pos);
    out.push_back(s.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return out;
}

capture::GraphStoreOptions graph_options(const fs::path& root) {
  capture::GraphStoreOptions o;
  o.root = root;
  return o;
}

// Builds the world for one question: a home with fake agents, a report folder and a graph store.
// Member order matters, since report must exist before report_env takes its path. The API key and
// pane id are set only so that a test can show they don't reach the agent.
class CodeAsk : public code_fixtures::Project {
 protected:
  fs::path bin = home.path() / ".local/bin";
  fs::path report = home.path() / "report";
  capture::GraphStore store{graph_options(home.path() / "graph")};
  ScopedEnv report_env{"FAKE_REPORT", report.string()};
  ScopedEnv mode_env{"FAKE_MODE", "ok"};
  ScopedEnv key_env{"ANTHROPIC_API_KEY", "sk-test"};
  ScopedEnv pane_env{"VESKEL_PANE_ID", "pane-1"};

  void SetUp() override {
    Project::SetUp();
    // The script redirects into this folder and doesn't create it, so it must be there before the
    // first run.
    fs::create_directories(report);
    // agy is left out on purpose: one test needs it missing, and another installs it itself.
    for (const char* name : {"claude", "codex"}) install(name);
  }
  void install(const char* name) {
    put(bin / name, kFakeAgent);
    ::chmod((bin / name).c_str(), 0755);
  }
  std::vector<std::string> argv() { return split_nul(get(report / "argv")); }
  std::expected<std::string, std::string> ask(code_panel::AskRequest r,
                                              code_panel::AskOptions o = {}) {
    // Overrides whatever the caller set, so requests in the tests can leave startup_id out.
    r.startup_id = "acme";
    return code_panel::code_ask(allowlist, store, r, o);
  }
};

// The closing part of a prompt for the question "why?". With no file to show it is the whole
// prompt, which lets tests compare complete argument lists.
const std::string kQuestionBlock =
    "Question: why?\n\nAnswer concisely and precisely. Focus on the key and risky parts of the "
    "code; mark any guess as a guess.";

TEST_F(CodeAsk, CommandLinesEnvironmentAndAnswer) {
  const std::string claude = (bin / "claude").string();
  struct Case {
    code_panel::AskRequest req;
    std::vector<std::string> want;
  } cases[] = {
      {{.provider = "claude", .question = "why?"},
       {claude, "-p", kQuestionBlock, "--strict-mcp-config"}},
      {{.provider = "Claude", .question = "why?", .rel_path = "  ", .model = " opus ",
        .effort = "high"},
       {claude, "-p", kQuestionBlock, "--model", "opus", "--effort", "high",
        "--strict-mcp-config"}},
      {{.provider = "gemini", .question = "why?", .model = "  "},
       {claude, "-p", kQuestionBlock, "--strict-mcp-config"}},
      {{.provider = "codex", .question = "why?", .model = "gpt-5", .effort = "high"},
       {(bin / "codex").string(), "exec", kQuestionBlock, "--model", "gpt-5"}},
  };
  // The cases show that the provider name ignores case, that model is trimmed and left out when
  // blank, that an unknown provider such as gemini runs claude, and that codex gets no --effort
  // even when one is asked for.
  for (const auto& c : cases) {
    auto answer = ask(c.req);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "the answer");
    EXPECT_EQ(argv(), c.want) << c.req.provider;
  }
  // From here on the reports are those of the last case, codex. Its stdin is empty because the
  // prompt went in as an argument.
  EXPECT_EQ(get(report / "stdin"), "");
  EXPECT_EQ(get(report / "cwd"), home.path().string() + "\n");
  const std::string env = get(report / "env");
  EXPECT_EQ(env.find("ANTHROPIC_API_KEY="), std::string::npos);
  EXPECT_EQ(env.find("VESKEL_PANE_ID="), std::string::npos);
  // The agents' folder must come first in PATH, ahead of the inherited entries.
  EXPECT_NE(env.find("PATH=" + bin.string() + ":"), std::string::npos);
  EXPECT_NE(env.find("FAKE_MODE=ok"), std::string::npos) << "the rest is inherited";
}

TEST_F(CodeAsk, PromptCarriesTheFileCutByCharactersAndItsMemory) {
  std::string text;
  // Mixes one-byte and three-byte characters to tell a cut by characters from a cut by bytes: the
  // first 16000 characters take 8000 + 24000 = 32000 bytes, while 16000 bytes would hold only 8000
  // characters.
  for (int i = 0; i < 20000; ++i) text += (i % 2 ? "가" : "a");
  put(root / "src/app.ts", text);
  put(root / "big.bin", std::string("\0", 1));
  // The title names the file, which ties this node to the question about src/app.ts.
  nlohmann::json node = {{"schema_version", 1},
                         {"node_id", "acme/decision/router"},
                         {"startup_id", "acme"},
                         {"node_type", "decision"},
                         {"provenance", "inferred"},
                         {"created_at", "2026-01-01T00:00:00Z"},
                         {"title", "Split src/app.ts into routes"}};
  { auto a = store.append("acme", node); ASSERT_TRUE(a) << a.error(); }

  const std::string prompt = code_panel::ask_prompt(
      allowlist, store, {.startup_id = "acme", .question = "why?", .rel_path = " src/app.ts "});
  const std::string head = "Here is the file `src/app.ts` the user is currently viewing:\n```\n";
  ASSERT_EQ(prompt.substr(0, head.size()), head);
  // A view into prompt, skipping the head; the ASSERT above makes sure that this offset is right.
  const std::string_view body(prompt.data() + head.size(), prompt.size() - head.size());
  // The text holds no backticks, so the first match is the closing fence.
  const auto fence = body.find("\n```\n\n");
  ASSERT_NE(fence, std::string::npos);
  EXPECT_EQ(std::string(body.substr(0, fence)),
            std::string(transcript_text::first_chars(text, 16000)));
  EXPECT_EQ(transcript_text::char_count(body.substr(0, fence)), 16000u);
  EXPECT_NE(prompt.find("The following is our operating memory related to this file"),
            std::string::npos);
  EXPECT_NE(prompt.find("acme/decision/router"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with(kQuestionBlock));

  // A file that cannot be shown gives no file block; its memory still counts.
  node["node_id"] = "acme/decision/bin";
  node["title"] = "big.bin is generated";
  { auto a = store.append("acme", node); ASSERT_TRUE(a) << a.error(); }
  const std::string binary = code_panel::ask_prompt(
      allowlist, store, {.startup_id = "acme", .question = "why?", .rel_path = "big.bin"});
  EXPECT_EQ(binary.find("Here is the file"), std::string::npos);
  EXPECT_NE(binary.find("acme/decision/bin"), std::string::npos);
  // Without a path the memory is left out too, although the store now holds two nodes for acme.
  EXPECT_EQ(code_panel::ask_prompt(allowlist, store,
                                   {.startup_id = "acme", .question = "why?", .rel_path = ""}),
            kQuestionBlock);
}

TEST_F(CodeAsk, FailuresTimeOutAndStartErrors) {
  {
    // Replaces the fixture's "ok" until the end of the block, where the old value returns for the
    // next step.
    ScopedEnv fail("FAKE_MODE", "fail");
    auto r = ask({.provider = "codex", .question = "q"});
    ASSERT_FALSE(r);
    // The script writes 2000 bytes to stderr, and the message keeps 300 of them.
    EXPECT_EQ(r.error(), "codex failed: " + std::string(300, 'e'));
  }
  {
    // A signed-out agent says why on stdout and nothing on stderr.
    ScopedEnv refuse("FAKE_MODE", "refuse");
    auto r = ask({.provider = "claude", .question = "q"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "claude failed: Working...\nNot logged in · Please run /login");
  }
  {
    ScopedEnv slow("FAKE_MODE", "sleep");
    const auto start = std::chrono::steady_clock::now();
    auto r = ask({.provider = "claude", .question = "q"}, {.timeout = 1s, .kill_grace = 200ms});
    // The sleep lasts 30 seconds, so finishing within 10 proves that the timeout ended the run;
    // the margin is for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Timed out (1s)");
    const pid_t pid = std::stoi(get(report / "pid"));
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie would still
    // count as existing, so this also shows that the agent was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the agent was left running";
  }
  auto missing = ask({.provider = "agy", .question = "q"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Failed to run agy (No such file or directory). Check it is installed / on PATH.");
}

TEST_F(CodeAsk, APromptTooLongForOneArgumentGoesOnStdin) {
  install("agy");
  // Far below the length of kQuestionBlock, so even this short question is too long for an
  // argument.
  const code_panel::AskOptions small{.arg_limit = 64};
  ASSERT_TRUE(ask({.provider = "claude", .question = "why?", .model = "m"}, small));
  // For claude the prompt is dropped from behind -p and the other options stay; codex below gets
  // "-" in its place.
  EXPECT_EQ(argv(), (std::vector<std::string>{(bin / "claude").string(), "-p", "--model", "m",
                                              "--strict-mcp-config"}));
  EXPECT_EQ(get(report / "stdin"), kQuestionBlock);
  ASSERT_TRUE(ask({.provider = "codex", .question = "why?"}, small));
  EXPECT_EQ(argv(), (std::vector<std::string>{(bin / "codex").string(), "exec", "-"}));
  EXPECT_EQ(get(report / "stdin"), kQuestionBlock);
  auto agy = ask({.provider = "agy", .question = "why?"}, small);
  // agy has no stdin route here, so the long prompt is an error and not a run without its
  // question.
  ASSERT_FALSE(agy);
  EXPECT_NE(agy.error().find("too long for agy"), std::string::npos) << agy.error();

  // Under the limit agy takes the prompt as its argument.
  ASSERT_TRUE(ask({.provider = "agy", .question = "why?"}));
  EXPECT_EQ(argv(), (std::vector<std::string>{(bin / "agy").string(), "-p", kQuestionBlock}));
}

}  // namespace
}  // namespace code_ask_test
