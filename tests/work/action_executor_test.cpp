// The action executor: its command checks as tables, and real children in a temp project (a
// fake npm on the temp home's ~/.local/bin, node scripts, a real git repository).
#include "work/action_executor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "support/env_support.hpp"
#include "support/temp_home.hpp"
#include "work/work_item_records.hpp"

namespace action_executor_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::write_file;
using work_items::check_command_form;
using work_items::validate_executor_command;

const std::string kShell = "shell operators are not allowed in action executor v0";
const std::string kProgram = "command program is not allowed for action executor v0";
const std::string kReadOnly = "git executor is read-only in v0";
const std::string kOutside =
    "cwd is outside this startup's granted project folder \u2014 grant the folder first";

using Words = std::vector<std::string>;

TEST(ValidateExecutorCommand, ChecksInOrder) {
  const std::string at_limit = "echo " + std::string(295, 'a');
  struct Case {
    std::string command;
    std::expected<Words, std::string> want;
  };
  const std::vector<Case> cases = {
      {"", std::unexpected(std::string("command required"))},
      {" \t\u3000 ", std::unexpected(std::string("command required"))},
      {at_limit, Words{"echo", std::string(295, 'a')}},
      {"  " + at_limit + "\n", Words{"echo", std::string(295, 'a')}},
      {at_limit + "a", std::unexpected(std::string("command too long"))},
      {"rm " + std::string(300, ';'), std::unexpected(std::string("command too long"))},
      {"npm test && echo ok", std::unexpected(kShell)},
      {"echo a|b", std::unexpected(kShell)},
      {"ls > out", std::unexpected(kShell)},
      {"ls < in", std::unexpected(kShell)},
      {"echo $(date)", std::unexpected(kShell)},
      {"echo `id`", std::unexpected(kShell)},
      {"echo a;b", std::unexpected(kShell)},
      {"rm a || true", std::unexpected(kShell)},  // operators before the program list
      {"echo a & b $HOME", Words{"echo", "a", "&", "b", "$HOME"}},
      {"echo \"a b\"  'c'", Words{"echo", "\"a", "b\"", "'c'"}},
      {"echo\u3000a\u00a0b", Words{"echo", "a", "b"}},
      {"git status", Words{"git", "status"}},
      {"git log --oneline", Words{"git", "log", "--oneline"}},
      {"git diff", Words{"git", "diff"}},
      {"git branch", Words{"git", "branch"}},
      {"git show HEAD", Words{"git", "show", "HEAD"}},
      {"git", std::unexpected(kReadOnly)},
      {"git push", std::unexpected(kReadOnly)},
      {"git commit -m x", std::unexpected(kReadOnly)},
      {"git -C x status", std::unexpected(kReadOnly)},
      {"python3 -m pytest", Words{"python3", "-m", "pytest"}},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_executor_command(c.command), c.want) << c.command;
  for (const char* refused : {"Git status", "GIT", "/usr/bin/git status", "rm -rf x", "sh", "bash",
                              "make", "python2", "./npm test", "npx vitest"})
    EXPECT_EQ(validate_executor_command(refused), std::unexpected(kProgram)) << refused;
}

class CommandForm : public ::testing::Test {
 protected:
  test_support::TempDir root;
  fs::path granted = fs::canonical(root.path()) / "project";
  test_support::TempDir elsewhere;
  void SetUp() override {
    write_file(granted / "script.js", "console.log('hi')\n");
    write_file(granted / "tools" / "check.py", "print('ok')\n");
    write_file(elsewhere.path() / "evil.js", "console.log('out')\n");
    fs::create_symlink(elsewhere.path() / "evil.js", granted / "link.js");
    fs::create_directories(granted / "dir.js");
  }
  std::expected<void, std::string> form(const std::string& command, fs::path folder = {}) {
    auto words = validate_executor_command(command);
    EXPECT_TRUE(words) << command << ": " << words.error();
    if (!words) return {};
    return check_command_form(*words, folder.empty() ? granted : folder, granted);
  }
};

TEST_F(CommandForm, TestAndReadOnlyFormsRun) {
  for (const char* ok : {"npm test",
                         "npm test -- --watch=false",
                         "npm run test",
                         "npm run test:unit -- -t name",
                         "npm run lint",
                         "npm test src",
                         "pnpm typecheck",
                         "pnpm test",
                         "pnpm run check",
                         "pnpm test:e2e",
                         "yarn lint",
                         "yarn run typecheck",
                         "bun test",
                         "cargo test",
                         "cargo test --workspace",
                         "cargo clippy",
                         "go test ./...",
                         "go test -run TestX ./pkg/...",
                         "go test .",
                         "pytest -q tests",
                         "pytest -k basetemp_name",
                         "python3 -m pytest -x",
                         "python -m unittest discover",
                         "python3 tools/check.py --flag",
                         "python3 ./tools/check.py",
                         "node --test",
                         "node --test tests/ -- --eval",
                         "node script.js -e x",
                         "git log --oneline -n 5",
                         "git diff HEAD~1 --stat",
                         "git show HEAD:README.md",
                         "git status --porcelain",
                         "git branch",
                         "git branch -a",
                         "git branch -vv",
                         "git branch -av",
                         "git branch --show-current",
                         "git branch --list feat*",
                         "git branch -l -r x",
                         "ls",
                         "ls -la src",
                         "echo /etc/passwd ..",
                         "pwd -P"})
    EXPECT_TRUE(form(ok)) << ok << ": " << form(ok).error();
  // A script is resolved from the working folder.
  EXPECT_TRUE(form("python3 check.py", granted / "tools"));
}

TEST_F(CommandForm, EverythingElseIsRefusedWithTheReason) {
  const std::string prefix(work_items::kFormRefused);
  struct Case {
    const char* command;
    const char* detail;  // the start of what follows the prefix
  };
  for (const auto& c : std::vector<Case>{
           {"npm install", "npm install is not a test"},
           {"npm ci", "npm ci is not"},
           {"npm exec vitest", "npm exec is not"},
           {"npm x vitest", "npm x is not"},
           {"npm lint", "npm lint is not"},
           {"npm run build", "npm run allows only"},
           {"npm run", "npm run allows only"},
           {"npm run-script test", "npm run-script is not"},
           {"npm", "npm needs test"},
           {"npm test --foo", "npm option before \"--\": \"--foo\""},
           {"npm --prefix sub test", "npm --prefix is not"},
           {"pnpm dlx cowsay", "pnpm dlx is not"},
           {"pnpm exec tsc", "pnpm exec is not"},
           {"pnpm install", "pnpm install is not"},
           {"pnpm add left-pad", "pnpm add is not"},
           {"yarn x", "yarn x is not"},
           {"bun x cowsay", "bun x is not"},
           {"bun run build", "bun run allows only"},
           {"cargo build", "cargo subcommand not allowlisted: build"},
           {"cargo run", "cargo subcommand not allowlisted: run"},
           {"cargo test --config x", "denied arg"},
           {"go run .", "go runs only"},
           {"go build ./...", "go runs only"},
           {"go test -exec xargs ./...", "go test \"-exec\""},
           {"go test --toolexec=x ./...", "go test \"--toolexec=x\""},
           {"go test ../...", "path traversal not allowed"},
           {"pytest --basetemp=.", "pytest \"--basetemp=.\""},
           {"pytest --basetemp tmp", "pytest \"--basetemp\""},
           {"pytest --basete=.", "pytest \"--basete=.\""},
           {"python3 -m pytest --basetemp=x", "pytest"},
           {"python3 -c print(1)", "python3 runs only"},
           {"python3 -m pip install x", "python3 runs only"},
           {"python3 -m http.server", "python3 runs only"},
           {"python3", "python3 runs only"},
           {"python3 missing.py", "python3 runs only"},
           {"python -B -m pytest", "python runs only"},
           {"node -e 1", "node runs only"},
           {"node -p 1", "node runs only"},
           {"node -r ./script.js script.js", "node runs only"},
           {"node", "node runs only"},
           {"node link.js", "node runs only"},  // a link out of the project
           {"node dir.js", "node runs only"},   // a folder, not a file
           {"node --test --import x", "node --test \"--import\""},
           {"node --test -e x", "node --test \"-e\""},
           {"node --test --require=x", "node --test \"--require=x\""},
           {"node ../x.js", "path traversal not allowed"},
           {"git log --output=out.txt", "git \"--output=out.txt\""},
           {"git show --output-directory=x", "git \"--output-directory=x\""},
           {"git diff --ext-diff", "git \"--ext-diff\""},
           {"git diff --textconv", "git \"--textconv\""},
           {"git diff --no-index a b", "git \"--no-index\""},
           {"git branch topic", "git branch may only list: \"topic\""},
           {"git branch -D main", "git branch may only list: \"-D\""},
           {"git branch -m a b", "git branch may only list: \"-m\""},
           {"git branch -c a b", "git branch may only list: \"-c\""},
           {"git branch --set-upstream-to=x", "git branch may only list"},
           {"git branch -f x HEAD", "git branch may only list"},
           {"git branch --contains HEAD", "git branch may only list"},
           {"git branch -- x", "git branch may only list: \"--\""},
           {"ls /etc", "absolute/home path not allowed"},
           {"ls ~", "absolute/home path not allowed"},
           {"ls ../other", "path traversal not allowed"},
           {"ls .env", "credential-store path not allowed"},
           {"ls -la .ssh", "credential-store path not allowed"},
           {"npm test -- --config=/etc/x", "absolute/home path not allowed"},
       }) {
    const auto r = form(c.command);
    ASSERT_FALSE(r) << c.command;
    EXPECT_TRUE(r.error().starts_with(prefix + c.detail)) << c.command << " -> " << r.error();
  }
}

// A project folder granted to "acme" with a work item, and a fake npm on ~/.local/bin that
// behaves as its third argument says (`npm test -- <mode>`).
class Executor : public ::testing::Test {
 protected:
  test_support::TempHome home;
  test_support::TempDir graph_dir;
  test_support::TempDir project_root;
  fs::path project = fs::canonical(project_root.path());
  capture::GraphStore store{capture::GraphStoreOptions{.root = graph_dir.path()}};
  paths::PathAllowlist allowlist;
  std::string item_id;

  void SetUp() override {
    write_file(home.path() / ".local/bin/npm", R"(#!/bin/sh
case "$3" in
  exit1) echo failing; echo oops >&2; exit 1 ;;
  selfkill) kill -9 $$ ;;
  big) head -c 20000 /dev/zero | tr '\0' x ;;
  huge) head -c 3000000 /dev/zero | tr '\0' y ;;
  badutf8) printf 'ok\377\376end' ;;
  sleep) sleep 30 & echo $! > "$PWD/sleeper.pid"; sleep 30 ;;
  env) env ;;
  path) case "$PATH" in "$HOME/.local/bin:$HOME/.cargo/bin:"*) echo path-first ;; *) echo other ;; esac ;;
  secret) echo "deploy api_key=sk-live-0123456789abcdef done" ;;
  pwd) pwd ;;
  *) echo passing ;;
esac
)");
    fs::permissions(home.path() / ".local/bin/npm", fs::perms::owner_all);
    ASSERT_TRUE(allowlist.grant("acme", project.string()));
    auto item = work_items::workitem_create(store, {"acme", "Fix login", {}, {}, {}, {}});
    ASSERT_TRUE(item);
    item_id = (*item)["node_id"];
  }

  std::expected<json, std::string> run(const std::string& command,
                                       std::optional<std::string> cwd = std::nullopt,
                                       work_items::ExecutorOptions options = {}) {
    return work_items::workitem_execute_action(
        store, allowlist, {"acme", item_id, "run_tests", "Run tests", command, std::move(cwd)},
        options);
  }
  std::size_t nodes() { return store.read_all()->size(); }
};

TEST_F(Executor, RecordsAPassingRun) {
  auto r = run("  npm test  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["exit_code"], 0);
  EXPECT_EQ((*r)["status_after"], "remembered");
  EXPECT_EQ((*r)["stdout"], "passing\n");
  EXPECT_EQ((*r)["stderr"], "");
  const auto& action = (*r)["action"];
  EXPECT_EQ(action["title"], "Run tests (npm test)");
  const std::string action_id = action["node_id"];
  EXPECT_TRUE(action_id.starts_with("acme/action/executed-")) << action_id;
  EXPECT_TRUE(action_id.ends_with("-run-tests-npm-test")) << action_id;
  EXPECT_EQ(action["body"], "Executed command: `npm test`\nCWD: `" + project.string() +
                                "`\nExit code: 0\nStatus after: remembered");
  EXPECT_EQ(action["evidence"]["source"], "veskel");
  const auto& artifact = (*r)["artifact"];
  EXPECT_TRUE(artifact["node_id"].get<std::string>().ends_with("-run-tests-command-output"));
  EXPECT_EQ(artifact["title"], "Run tests command output");
  EXPECT_EQ(artifact["body"], "Command: `npm test`\nCWD: `" + project.string() +
                                  "`\nExit code: 0\n\nSTDOUT:\npassing\n\n\nSTDERR:\n");
  EXPECT_EQ(artifact["command"], "npm test");
  EXPECT_EQ(artifact["cwd"], project.string());
  EXPECT_EQ(artifact["exit_code"], 0);
  ASSERT_EQ((*r)["edges"].size(), 3u);
  EXPECT_EQ((*r)["edges"][0]["edge_id"], action_id + "__created_from__" + item_id);
  EXPECT_EQ((*r)["edges"][1]["edge_id"],
            item_id + "__answered_by__" + artifact["node_id"].get<std::string>());
  EXPECT_EQ((*r)["edges"][2]["kind"], "created_from");
  auto timeline = work_items::workitem_timeline(store, "acme", item_id);
  ASSERT_TRUE(timeline);
  EXPECT_EQ((*timeline)["status"], "remembered");
  EXPECT_EQ((*timeline)["activity"].size(), 2u);
}

TEST_F(Executor, ExitCodesSignalsAndOutputs) {
  auto failing = run("npm test -- exit1");
  ASSERT_TRUE(failing) << failing.error();
  EXPECT_EQ((*failing)["exit_code"], 1);
  EXPECT_EQ((*failing)["status_after"], "needs_user");
  EXPECT_EQ((*failing)["stderr"], "oops\n");
  EXPECT_EQ((*failing)["edges"].size(), 3u);

  auto killed = run("npm test -- selfkill");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ((*killed)["exit_code"], -1);
  EXPECT_EQ((*killed)["status_after"], "needs_user");
  EXPECT_NE((*killed)["action"]["body"].get<std::string>().find("Exit code: -1"), std::string::npos);

  auto big = run("npm test -- big");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ((*big)["stdout"], std::string(20000, 'x'));
  const std::string body = (*big)["artifact"]["body"];
  EXPECT_NE(body.find("STDOUT:\n" + std::string(12000, 'x') + "\u2026\n[truncated]\n\nSTDERR:\n"),
            std::string::npos);

  auto bad = run("npm test -- badutf8");
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ((*bad)["stdout"], "ok\ufffd\ufffdend");
  EXPECT_NE((*bad)["artifact"]["body"].get<std::string>().find("ok\ufffd\ufffdend"), std::string::npos);

  // Past the cap the stream is cut and marked as cut.
  work_items::ExecutorOptions small;
  small.output_cap = 1000;
  auto huge = run("npm test -- huge", std::nullopt, small);
  ASSERT_TRUE(huge) << huge.error();
  EXPECT_EQ((*huge)["stdout"], std::string(1000, 'y') + "\u2026\n[truncated]");

  auto secret = run("npm test -- secret");
  ASSERT_TRUE(secret) << secret.error();
  const std::string shown = (*secret)["stdout"];
  EXPECT_EQ(shown.find("sk-live"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[REDACTED]"), std::string::npos) << shown;
  for (const auto& n : *store.read_all())
    EXPECT_EQ(n.dump().find("sk-live-0123456789abcdef"), std::string::npos);
}

TEST_F(Executor, ASleeperPastTheLimitIsEndedWithItsGroupAndWritesNothing) {
  const auto before = nodes();
  work_items::ExecutorOptions quick;
  quick.timeout = 300ms;
  quick.kill_grace = 200ms;
  const auto started = std::chrono::steady_clock::now();
  auto r = run("npm test -- sleep", std::nullopt, quick);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r, std::unexpected(std::string("command timed out after 300ms")));
  EXPECT_EQ(nodes(), before);
  const std::string pid_text = test_support::read_file(project / "sleeper.pid");
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);
  // Gone, or a zombie waiting for its new parent: nothing of the group runs on.
  const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.empty()) {
    const auto close = stat.rfind(')');
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(stat.substr(close + 2, 1), "Z") << stat;
  }
}

TEST_F(Executor, TheChildGetsTheRerunEnvironment) {
  test_support::ScopedEnv token("GITHUB_TOKEN", "ghp_not_for_children");
  test_support::ScopedEnv npm_config("npm_config_registry", "http://127.0.0.1:9");
  test_support::ScopedEnv plain("PLORIN_PLAIN_VALUE", "kept");
  auto r = run("npm test -- env");
  ASSERT_TRUE(r) << r.error();
  const std::string env = (*r)["stdout"];
  EXPECT_NE(env.find("PLORIN_PLAIN_VALUE=kept"), std::string::npos);
  EXPECT_EQ(env.find("GITHUB_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find("ghp_not_for_children"), std::string::npos);
  EXPECT_EQ(env.find("npm_config_registry"), std::string::npos);
  EXPECT_NE(env.find("GIT_TERMINAL_PROMPT=0"), std::string::npos);
  EXPECT_NE(env.find("PWD=" + project.string()), std::string::npos);
  // ~/.local/bin and ~/.cargo/bin come first (output naming the home folder is redacted, so
  // the child compares for itself).
  auto path = run("npm test -- path");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ((*path)["stdout"], "path-first\n");
}

TEST_F(Executor, WorkingFolderChecks) {
  fs::create_directories(project / "sub" / "deeper");
  test_support::TempDir outside;
  fs::create_symlink(outside.path(), project / "escape");
  fs::create_symlink(project / "sub" / "deeper", project / "shortcut");
  write_file(project / "file.txt", "x");

  struct Case {
    std::optional<std::string> cwd;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"sub", "cwd must be an absolute path"},
           {"./sub", "cwd must be an absolute path"},
           {(project / "file.txt").string(), "cwd must be an existing directory"},
           {(project / "missing").string(), "cwd must be an existing directory"},
           {outside.path().string(), kOutside},
           {(project / "escape").string(), kOutside},
           {(project / "sub" / ".." / "..").string(), kOutside},
       })
    EXPECT_EQ(run("npm test", c.cwd), std::unexpected(c.error)) << c.cwd.value_or("-");

  for (const auto& [cwd, ran_in] : std::vector<std::pair<std::optional<std::string>, fs::path>>{
           {std::nullopt, project},
           {"   ", project},
           {"  " + (project / "sub").string() + " ", project / "sub"},
           {(project / "shortcut").string(), project / "sub" / "deeper"},  // the canonical folder
       }) {
    auto r = run("npm test -- pwd", cwd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], ran_in.string() + "\n") << cwd.value_or("-");
    EXPECT_EQ((*r)["artifact"]["cwd"], ran_in.string());
  }

  allowlist.revoke("acme");
  EXPECT_EQ(run("npm test"), std::unexpected(std::string("no confirmed path grant for startup acme")));
  EXPECT_EQ(run("npm test", project.string()), std::unexpected(kOutside));
}

TEST_F(Executor, ChecksComeInOrderAndRunNothing) {
  const auto before = nodes();
  auto exec = [&](std::string kind, std::string title, std::string command,
                  std::optional<std::string> cwd = std::nullopt, std::string wid = "") {
    return work_items::workitem_execute_action(
        store, allowlist,
        {"acme", wid.empty() ? item_id : wid, std::move(kind), std::move(title), std::move(command),
         std::move(cwd)});
  };
  struct Case {
    std::expected<json, std::string> got;
    std::string error;
  };
  const std::vector<Case> cases = {
      {exec("Run_tests", " ", "rm -rf /"), "executor v0 only supports run_tests actions"},
      {exec(" run_tests", "T", "npm test"), "executor v0 only supports run_tests actions"},
      {exec("run_tests", " ", "rm -rf /"), "action title required"},
      {exec("run_tests", "T", "rm -rf x", "relative"), kProgram},
      {exec("run_tests", "T", "npm install", "relative"), "cwd must be an absolute path"},
      {exec("run_tests", "T", "npm install", std::nullopt, "acme/work_item/none"),
       "work item not found"},
      {exec("run_tests", "T", "npm install"),
       std::string(work_items::kFormRefused) + "npm install is not a test, lint, check or typecheck script"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, std::unexpected(c.error));
  EXPECT_EQ(nodes(), before);
}

TEST_F(Executor, AProgramThatCannotStartWritesNothing) {
  test_support::ScopedEnv path("PATH", "/nonexistent-plorin-dir");
  const auto before = nodes();
  auto r = run("pnpm test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_EQ(nodes(), before);
}

TEST_F(Executor, ReadsARealGitRepository) {
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", project.string(), "-c", "user.name=T",
                                  "-c", "user.email=t@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = env_support::run(env_support::child_spec(argv), {.timeout = 30s});
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
  };
  git({"init", "-q", "-b", "main"});
  write_file(project / "README.md", "hello\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "Add readme"});

  auto log = run("git log --oneline");
  ASSERT_TRUE(log) << log.error();
  EXPECT_NE((*log)["stdout"].get<std::string>().find("Add readme"), std::string::npos);
  auto branch = run("git branch --show-current");
  ASSERT_TRUE(branch) << branch.error();
  EXPECT_EQ((*branch)["stdout"], "main\n");
  auto status = run("git status --porcelain");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["exit_code"], 0);

  EXPECT_FALSE(run("git branch topic"));
  auto list = run("git branch --list");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["stdout"], "* main\n");  // no branch was made
}

TEST_F(Executor, RunsANodeScriptOfTheProject) {
  write_file(project / "tests" / "check.js", "console.log('script ran', process.argv.slice(2).join(','))\n");
  auto r = run("node tests/check.js a b");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["stdout"], "script ran a,b\n");
}

}  // namespace
}  // namespace action_executor_test
