// The allow-listed verification runner on a real repository: real scripts, real process
// groups, an injected time-out and clock.
#include "missions/verification_runner.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "missions/repo.hpp"
#include "support/mission_repos.hpp"
#include "tools/run_buttons.hpp"

namespace verification_runner_test {
namespace {

namespace fs = std::filesystem;
namespace pm = parallel_mission;
using namespace std::chrono_literals;

class VerificationRunner : public test_support::MissionRepos {
 protected:
  void script(const fs::path& at, const std::string& body) {
    fs::create_directories(at.parent_path());
    test_support::write_file(at, "#!/bin/sh\n" + body);
    fs::permissions(at, fs::perms::owner_all);
  }
  void repo_script(const std::string& body) { script(app_dir / "scripts/verify-local.sh", body); }
  std::expected<pm::MissionControlVerificationCommandRunResult, std::string> run(
      const std::string& command, std::optional<std::string> cwd = {}, pm::VerificationOptions options = {}) {
    emitter.clear();
    return pm::parallel_mission_verification_command_run(allowlist, store, emitter, app_dir.string(), {command, cwd},
                                                         options);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  if (all.empty()) return true;
  const auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && (all[close + 2] == 'Z' || all[close + 2] == 'X');
}

TEST_F(VerificationRunner, LongOutputKeepsARedactedTailAndIsStored) {
  repo_script(
      "head -c 5242880 /dev/zero | tr '\\0' 'x'\n"
      "printf '\\nexport GITHUB_TOKEN=ghp_abcdefghijklmnop1234\\nlast line\\n'\n"
      "echo 'to stderr' >&2\n");
  auto r = run("scripts/verify-local.sh");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "passed");
  EXPECT_EQ(r->message, "command exited successfully with code 0");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->argv, std::vector<std::string>{"./scripts/verify-local.sh"});
  EXPECT_EQ(r->cwd, app_dir.string());
  EXPECT_TRUE(r->stdout_tail.starts_with("[truncated]\n")) << r->stdout_tail.substr(0, 40);
  EXPECT_EQ(pm::char_count(r->stdout_tail), 6000u + 12u);
  EXPECT_NE(r->stdout_tail.find("export GITHUB_TOKEN=[REDACTED]\nlast line\n"), std::string::npos);
  EXPECT_EQ(r->stdout_tail.find("ghp_"), std::string::npos);
  EXPECT_EQ(r->stderr_tail, "to stderr\n");
  EXPECT_EQ(r->state_path, ".veskel/mission-control/verification-runs.json");
  ASSERT_TRUE(r->receipt_id);
  EXPECT_TRUE(r->receipt_id->starts_with("verification-run-passed-"));
  EXPECT_NE(r->evidence_markdown.find("- Command: `scripts/verify-local.sh`\n- CWD: `" + app_dir.string() +
                                      "`\n- Status: passed\n- Exit code: 0\n"),
            std::string::npos);
  EXPECT_TRUE(r->evidence_markdown.ends_with("### Stderr tail\n\n```text\nto stderr\n\n```\n"));

  auto file = pm::read_verification_runs_file(app_dir);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->runs.size(), 1u);
  EXPECT_EQ(file->runs[0].id, *r->receipt_id);
  EXPECT_EQ(file->runs[0].stdout_tail, r->stdout_tail);
  EXPECT_EQ(read(app_dir / ".veskel/mission-control/verification-runs.json").find("ghp_"), std::string::npos);
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["kind"], "verification_run");
  EXPECT_EQ(events[0].second["id"], *r->receipt_id);
}

TEST_F(VerificationRunner, TimeOutEndsTheWholeGroupEvenWithAGrandchildOnThePipes) {
  const fs::path pids = base / "pids";
  repo_script("echo $$ > '" + pids.string() + "'\n(sleep 300; echo late) &\necho $! >> '" + pids.string() +
              "'\necho started\nsleep 300\n");
  pm::VerificationOptions options;
  options.timeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto r = run("./scripts/verify-local.sh", std::nullopt, options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->message, "command timed out after 2s and was killed");
  EXPECT_EQ(r->exit_code, std::nullopt);
  EXPECT_NE(r->evidence_markdown.find("- Exit code: none\n"), std::string::npos);
  EXPECT_EQ(r->stdout_tail, "started\n");
  std::ifstream in(pids);
  pid_t pid = 0;
  int n = 0;
  while (in >> pid) {
    ++n;
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
  EXPECT_EQ(n, 2);
}

TEST_F(VerificationRunner, ExitCodeSubfolderDecoyAndChildEnvironment) {
  const fs::path marker = base / "decoy-ran";
  repo_script(
      "echo \"in $(pwd)\"\n"
      "env | grep -c '^PLORIN_TEST_SECRET_TOKEN=' || true\n"
      "read line || echo 'stdin closed'\n"
      "exit 3\n");
  script(app_dir / "sub/scripts/verify-local.sh", "touch '" + marker.string() + "'\n");
  test_support::ScopedEnv secret("PLORIN_TEST_SECRET_TOKEN", "s3cr3t-value");
  auto r = run("./scripts/verify-local.sh", "sub");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->message, "command exited with code 3");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->cwd, (app_dir / "sub").string());
  EXPECT_EQ(r->stdout_tail, "in " + (app_dir / "sub").string() + "\n0\nstdin closed\n");
  EXPECT_EQ(r->argv, std::vector<std::string>{"./scripts/verify-local.sh"});
  auto file = pm::read_verification_runs_file(app_dir);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->runs.size(), 1u);
  EXPECT_EQ(file->runs[0].exit_code, 3);
}

TEST_F(VerificationRunner, RefusedCommandsAndFoldersAreErrorsThatRunNothing) {
  const fs::path marker = base / "ran";
  repo_script("touch '" + marker.string() + "'\n");
  struct Case {
    std::string command;
    std::optional<std::string> cwd;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"   ", {}, "verification command is empty"},
      {"git diff --check; ls", {}, "verification command contains shell control, redirection, or substitution syntax"},
      {"git diff --check | cat", {}, "verification command contains shell control, redirection, or substitution syntax"},
      {"scripts/verify-local.sh $HOME", {}, "verification command contains shell control, redirection, or substitution syntax"},
      {"git diff --check\nls", {}, "verification command contains shell control, redirection, or substitution syntax"},
      {"git  diff --check", {}, "verification command is not in the explicit Davedaz Udedizo allowlist: git  diff --check"},
      {"GIT DIFF --CHECK", {}, "verification command is not in the explicit Davedaz Udedizo allowlist: GIT DIFF --CHECK"},
      {"rm -rf /", {}, "verification command is not in the explicit Davedaz Udedizo allowlist: rm -rf /"},
      {"git diff --check", "..", "verification cwd resolves outside the repository root"},
      {"git diff --check", "/tmp", "verification cwd resolves outside the repository root"},
  };
  for (const auto& c : cases) {
    auto r = run(c.command, c.cwd);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
  auto missing = run("git diff --check", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("verification cwd could not be canonicalized at " + (app_dir / "nope").string() + ": "))
      << missing.error();

  fs::remove(app_dir / "scripts/verify-local.sh");
  script(base / "outside.sh", "touch '" + marker.string() + "'\n");
  fs::create_symlink(base / "outside.sh", app_dir / "scripts/verify-local.sh");
  EXPECT_EQ(run("scripts/verify-local.sh").error(), "repo verification script resolves outside the repository root");
  fs::remove(app_dir / "scripts/verify-local.sh");
  fs::create_directories(app_dir / "scripts/verify-local.sh");
  EXPECT_EQ(run("scripts/verify-local.sh").error(), "repo verification script path is not a file");
  fs::remove(app_dir / "scripts/verify-local.sh");
  auto none = run("scripts/verify-local.sh");
  EXPECT_TRUE(none.error().starts_with("repo verification script could not be found at " +
                                       (app_dir / "scripts/verify-local.sh").string()))
      << none.error();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(app_dir / ".veskel/mission-control/verification-runs.json"));
  EXPECT_TRUE(emitter.events().empty());
}

TEST_F(VerificationRunner, SameMillisecondRunsGetDistinctIdsTheLaterStoredFirst) {
  pm::VerificationOptions options;
  options.state.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'750'000'000'000)); };
  auto first = run("  git diff --check  ", "  ", options);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->command, "git diff --check");
  EXPECT_EQ(first->status, "passed");
  EXPECT_EQ(first->argv, (std::vector<std::string>{"git", "diff", "--check"}));
  auto second = run("git diff --check", std::nullopt, options);
  ASSERT_TRUE(second);
  ASSERT_TRUE(first->receipt_id && second->receipt_id);
  // The id carries the status and the command's hash: equal runs in one millisecond differ only
  // by the suffix.
  EXPECT_TRUE(first->receipt_id->starts_with("verification-run-passed-1750000000000-")) << *first->receipt_id;
  EXPECT_EQ(*second->receipt_id, *first->receipt_id + "-2");
  auto file = pm::read_verification_runs_file(app_dir);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->runs.size(), 2u);
  // Newest first; of two in the same millisecond the later-stored one is the newer.
  EXPECT_EQ(file->runs[0].id, *second->receipt_id);
  EXPECT_EQ(file->runs[1].id, *first->receipt_id);
  EXPECT_EQ(file->updated_at_ms, 1'750'000'000'000);

  // A runs file that does not decode fails the command after the child ran; nothing is written.
  test_support::write_file(app_dir / ".veskel/mission-control/verification-runs.json", "{not json");
  auto broken = run("git diff --check", std::nullopt, options);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("verification runs are not valid JSON"), std::string::npos) << broken.error();
  EXPECT_EQ(read(app_dir / ".veskel/mission-control/verification-runs.json"), "{not json");
}

// The repository's own detected checks, with the real detection and a real python3: a small
// package at the top, its tests in tests/ (not a package), two tests.
TEST_F(VerificationRunner, RunsTheRepositorysDetectedCheckByItsFixedWords) {
  test_support::write_file(app_dir / "calc.py", "def add(a, b):\n    return a + b\n");
  test_support::write_file(app_dir / "tests/test_calc.py",
                           "import unittest\nimport calc\n\n"
                           "class Calc(unittest.TestCase):\n"
                           "    def test_add(self):\n        self.assertEqual(calc.add(1, 2), 3)\n"
                           "    def test_zero(self):\n        self.assertEqual(calc.add(0, 0), 0)\n");
  pm::VerificationOptions detected;
  detected.detect_checks = code_panel::check_commands_in;
  const std::string command = "python3 -m unittest discover -s tests";

  // Plain discovery from the root skips tests/ and would pass having run nothing.
  auto spec = env_support::child_spec({"python3", "-m", "unittest"});
  spec.cwd = app_dir;
  auto plain = env_support::run(std::move(spec), env_support::RunOptions{.timeout = 60s});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE(plain->err.find("Ran 0 tests"), std::string::npos) << plain->err;

  auto r = run(command, std::nullopt, detected);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "passed") << r->stderr_tail;
  EXPECT_EQ(r->command, command);
  EXPECT_EQ(r->argv, (std::vector<std::string>{"python3", "-m", "unittest", "discover", "-s", "tests"}));
  EXPECT_NE(r->stderr_tail.find("Ran 2 tests"), std::string::npos) << r->stderr_tail;
  auto file = pm::read_verification_runs_file(app_dir);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->runs.size(), 1u);
  EXPECT_EQ(file->runs[0].argv, r->argv);

  // A failing test is a stored "failed" run with the suite's exit code.
  test_support::write_file(app_dir / "calc.py", "def add(a, b):\n    return a - b\n");
  auto failing = run(command, std::nullopt, detected);
  ASSERT_TRUE(failing) << failing.error();
  EXPECT_EQ(failing->status, "failed");
  EXPECT_EQ(failing->exit_code, 1);

  // Only the detected texts select anything, and only while the repository still gives them.
  const std::pair<std::string, std::string> refused[] = {
      {"python3 -m unittest -k x",
       "verification command is not in the explicit Davedaz Udedizo allowlist: python3 -m unittest -k x"},
      {"python3 -m unittest discover -s tests; rm -rf ~",
       "verification command contains shell control, redirection, or substitution syntax"},
      {"python3 -m unittest discover -s test",
       "verification command is not in the explicit Davedaz Udedizo allowlist: python3 -m unittest discover -s test"},
  };
  for (const auto& [text, error] : refused) {
    auto e = run(text, std::nullopt, detected);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error(), error);
  }
  EXPECT_EQ(run(command).error(), "verification command is not in the explicit Davedaz Udedizo allowlist: " + command);
  test_support::write_file(app_dir / "conftest.py", "");
  EXPECT_EQ(run(command, std::nullopt, detected).error(),
            "verification command is not in the explicit Davedaz Udedizo allowlist: " + command);
  file = pm::read_verification_runs_file(app_dir);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->runs.size(), 2u);
}

}  // namespace
}  // namespace verification_runner_test
