// What the Verification Checklist offers a real repository, with the real detection, and the
// verification script it writes (run with a real sh and python3).
#include "missions/verification_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "missions/verify_script.hpp"
#include "support/mission_repos.hpp"
#include "tools/run_buttons.hpp"

namespace verification_commands_test {
namespace {

namespace fs = std::filesystem;
namespace pm = parallel_mission;
using nlohmann::json;
using test_support::write_file;

std::string scripts(std::initializer_list<const char*> names, const char* name = "app") {
  json s = json::object();
  for (const char* n : names) s[n] = "true";
  return json{{"name", name}, {"scripts", s}}.dump();
}

class VerificationCommands : public test_support::MissionRepos {
 protected:
  // "kind command (timeout)" per offer.
  std::vector<std::string> offers(const pm::VerificationCommands& v) {
    std::vector<std::string> out;
    for (const auto& c : v.commands) out.push_back(fmt::format("{} {} ({})", c.kind, c.command, c.timeout_s));
    return out;
  }
  pm::VerificationCommands list() {
    auto v = pm::parallel_mission_verification_commands(allowlist, app_dir.string(), code_panel::check_commands_in);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    return v ? *v : pm::VerificationCommands{};
  }
  std::expected<pm::VerifyScriptResult, std::string> create(std::optional<std::string> content = {}) {
    return pm::parallel_mission_verify_script_create(allowlist, app_dir.string(), content,
                                                     code_panel::check_commands_in);
  }
  static std::string header() {
    return "#!/bin/sh\n"
           "# Full local verification for mission merges: the project's test command.\n"
           "# Written by Plorin from the project's own checks; add the others it should run.\n"
           "set -eu\n"
           "cd \"$(dirname \"$0\")/..\"\n";
  }
};

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> offers;
  std::optional<std::string> language, check_command;
  std::vector<std::string> proposed_lines;  // after the header; empty: no proposal
  std::string example_line;                 // the line to replace; empty: no example
};

TEST_F(VerificationCommands, OffersWhatTheRepositoryGivesTable) {
  const Case cases[] = {
      {"a Node repository without a pnpm workspace: no pnpm filters, no CTest",
       {{"package.json", scripts({"lint", "test", "dev"}, "corvane")}, {"package-lock.json", "{}"}},
       {"detected npm run lint (600)", "detected npm test (600)", "fixed git diff --check (30)"},
       "node", "npm test", {"npm test"}, ""},
      {"a pnpm workspace naming two of the fixed packages",
       {{"package.json", scripts({"test"}, "root")},
        {"pnpm-lock.yaml", ""},
        {"pnpm-workspace.yaml", "# the workspace\npackages:\n  - 'packages/*'   # libraries\n  - \"apps/desktop\"\n"
                                "  - '!**/test/**'\nonlyBuiltDependencies:\n  - esbuild\n"},
        {"packages/shared/package.json", R"({"name":"@tolvane/shared"})"},
        {"packages/other/package.json", R"({"name":"other"})"},
        {"apps/desktop/package.json", R"({"name":"corvane"})"},
        {"esbuild/package.json", R"({"name":"esbuild"})"}},
       {"detected pnpm test (600)", "fixed pnpm --filter @tolvane/shared test (120)",
        "fixed pnpm --filter @tolvane/shared typecheck (120)", "fixed pnpm --filter corvane test (120)",
        "fixed pnpm --filter corvane typecheck (120)", "fixed git diff --check (30)"},
       "node", "pnpm test", {"pnpm test"}, ""},
      {"a flow-style workspace list and the root's own name",
       {{"package.json", R"({"name":"corvane"})"},
        {"pnpm-workspace.yaml", "packages: ['libs/shared', ../outside]\n"},
        {"libs/shared/package.json", R"({"name":"@tolvane/shared"})"}},
       {"fixed pnpm --filter @tolvane/shared test (120)", "fixed pnpm --filter @tolvane/shared typecheck (120)",
        "fixed pnpm --filter corvane test (120)", "fixed pnpm --filter corvane typecheck (120)",
        "fixed git diff --check (30)"},
       "node", std::nullopt, {}, "npm test"},
      {"CMake with testing: its ctest once, the project's labelled run, set-up in the proposal",
       {{"CMakeLists.txt", "project(x)\ninclude(CTest)\n"}},
       {"detected ctest --test-dir build (180)", "fixed ctest --test-dir build -L missions (120)",
        "fixed git diff --check (30)"},
       "cmake", "ctest --test-dir build", {"cmake -S . -B build", "cmake --build build", "ctest --test-dir build"},
       ""},
      {"CMake without testing: no CTest entries, an example for CMake",
       {{"CMakeLists.txt", "project(x)\n"}},
       {"fixed git diff --check (30)"},
       "cmake", std::nullopt, {}, "ctest --test-dir build"},
      {"a Makefile without test targets", {{"Makefile", "all:\n"}},
       {"fixed git diff --check (30)"}, "make", std::nullopt, {}, "make test"},
      {"a Python repository: the test suite before a Makefile's lint",
       {{"Makefile", "lint:\ncheck:\n"}, {"tests/test_x.py", ""}},
       {"detected make check (600)", "detected python3 -m unittest discover -s tests (600)",
        "fixed git diff --check (30)"},
       "python", "python3 -m unittest discover -s tests", {"python3 -m unittest discover -s tests"}, ""},
      {"nothing detected", {}, {"fixed git diff --check (30)"}, std::nullopt, std::nullopt, {},
       "echo 'scripts/verify-local.sh: no test command yet' >&2; exit 1"},
  };
  for (const auto& c : cases) {
    fs::remove_all(app_dir / "case");
    for (const auto& f : {"package.json", "package-lock.json", "pnpm-lock.yaml", "pnpm-workspace.yaml",
                          "CMakeLists.txt", "Makefile"})
      fs::remove(app_dir / f);
    for (const auto& d : {"packages", "apps", "libs", "esbuild", "tests"}) fs::remove_all(app_dir / d);
    for (const auto& [name, content] : c.files) write_file(app_dir / name, content);
    const auto v = list();
    EXPECT_EQ(offers(v), c.offers) << c.name;
    std::vector<std::string> detected;
    for (const auto& o : v.commands)
      if (o.kind == "detected") detected.push_back(o.command);
    EXPECT_EQ(v.check_commands, detected) << c.name;
    EXPECT_FALSE(v.verify_script.present) << c.name;
    EXPECT_EQ(v.verify_script.path, "scripts/verify-local.sh");
    EXPECT_EQ(v.verify_script.language, c.language) << c.name;
    EXPECT_EQ(v.verify_script.check_command, c.check_command) << c.name;
    if (c.proposed_lines.empty()) {
      EXPECT_EQ(v.verify_script.proposed, std::nullopt) << c.name;
    } else {
      std::string want = header();
      for (const auto& l : c.proposed_lines) want += l + "\n";
      EXPECT_EQ(v.verify_script.proposed, want) << c.name;
    }
    if (c.example_line.empty()) {
      EXPECT_EQ(v.verify_script.example, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(v.verify_script.example) << c.name;
      EXPECT_TRUE(v.verify_script.example->starts_with(header())) << c.name;
      EXPECT_TRUE(v.verify_script.example->ends_with(
          "# REPLACE the next line with the command that runs this project's tests.\n" + c.example_line + "\n"))
          << *v.verify_script.example;
    }
  }
}

TEST_F(VerificationCommands, TheScriptIsOfferedOnlyWhenTheRunnerWouldRunIt) {
  const auto last = [&] { return offers(list()).back(); };
  EXPECT_EQ(last(), "fixed git diff --check (30)");
  fs::create_directories(app_dir / "scripts/verify-local.sh");
  EXPECT_TRUE(list().verify_script.present);
  EXPECT_EQ(last(), "fixed git diff --check (30)");
  fs::remove(app_dir / "scripts/verify-local.sh");
  write_file(base / "outside.sh", "#!/bin/sh\n");
  fs::create_symlink(base / "outside.sh", app_dir / "scripts/verify-local.sh");
  EXPECT_EQ(last(), "fixed git diff --check (30)");
  fs::remove(app_dir / "scripts/verify-local.sh");
  write_file(app_dir / "scripts/verify-local.sh", "#!/bin/sh\n");
  EXPECT_EQ(last(), "script scripts/verify-local.sh (600)");
  const json wire = pm::to_json(list());
  EXPECT_EQ(wire["commands"].back(),
            (json{{"command", "scripts/verify-local.sh"}, {"label", "scripts/verify-local.sh"}, {"kind", "script"},
                  {"timeout_s", 600}}));
  EXPECT_EQ(wire["verify_script"]["present"], true);
  EXPECT_TRUE(wire["verify_script"]["check_command"].is_null());
}

TEST_F(VerificationCommands, CreatesTheProposalOrTheFoundersEditAndNeverReplacesAScript) {
  write_file(app_dir / "calc.py", "def add(a, b):\n    return a + b\n");
  write_file(app_dir / "tests/test_calc.py",
             "import unittest\nimport calc\n\nclass Calc(unittest.TestCase):\n"
             "    def test_add(self):\n        self.assertEqual(calc.add(1, 2), 3)\n");
  const fs::path script = app_dir / "scripts/verify-local.sh";

  // Refusals write nothing.
  const std::pair<std::string, std::string> refused[] = {
      {"", "verify script content is empty"},
      {" \n\t ", "verify script content is empty"},
      {std::string(65537, '#'), "verify script content must be 65536 bytes or less"},
      {std::string("#!/bin/sh\n\0echo x\n", 19), "verify script content holds a NUL byte"},
  };
  for (const auto& [content, error] : refused) {
    auto r = create(content);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_FALSE(fs::exists(app_dir / "scripts"));

  // The proposal, written and run from another folder: it runs the project's tests.
  const auto proposed = list().verify_script.proposed;
  ASSERT_TRUE(proposed);
  auto made = create();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->status, "created");
  EXPECT_EQ(made->path, script.string());
  EXPECT_EQ(made->command, "python3 -m unittest discover -s tests");
  EXPECT_EQ(made->content, proposed);
  EXPECT_EQ(test_support::read_file(script), *proposed);
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  auto spec = env_support::child_spec({script.string()});
  spec.cwd = "/";
  auto ran = env_support::run(std::move(spec), env_support::RunOptions{.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->success()) << ran->err;
  EXPECT_NE(ran->err.find("Ran 1 test"), std::string::npos) << ran->err;

  // An existing script is left as it is, whatever is sent.
  auto again = create("#!/bin/sh\necho replaced\n");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "exists");
  EXPECT_EQ(again->content, std::nullopt);
  EXPECT_EQ(test_support::read_file(script), *proposed);
  EXPECT_TRUE(list().verify_script.present);

  // The founder's edit is written byte for byte; `command` names the check only when it kept it.
  fs::remove(script);
  const std::string edited = *proposed + "python3 -c 'print(42)'\n";
  auto kept = create(edited);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status, "created");
  EXPECT_EQ(kept->command, "python3 -m unittest discover -s tests");
  EXPECT_EQ(test_support::read_file(script), edited);
  fs::remove(script);
  auto own = create("#!/bin/sh\nexec ./run-all-checks\n");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->command, std::nullopt);
  EXPECT_EQ(own->content, "#!/bin/sh\nexec ./run-all-checks\n");

  // Nothing detected, nothing sent: nothing written.
  fs::remove_all(app_dir / "scripts");
  fs::remove(app_dir / "calc.py");
  fs::remove_all(app_dir / "tests");
  auto none = create();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->status, "no-test-command");
  EXPECT_FALSE(fs::exists(app_dir / "scripts"));
  // A scripts file in the folder's place is refused, not followed.
  write_file(app_dir / "scripts", "");
  auto blocked = create("#!/bin/sh\n");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "cannot write " + script.string() + ": scripts is not a folder");
}

// Written and committed on request, alone: what the captain had staged stays staged, and the
// checkout is clean for the merge guard. A commit git refuses leaves the script written.
TEST_F(VerificationCommands, CommitsTheWrittenScriptAloneWhenAsked) {
  write_file(app_dir / "notes.txt", "staged, not for this commit\n");
  app.git({"add", "notes.txt"});
  auto made = pm::parallel_mission_verify_script_create(allowlist, app_dir.string(), "#!/bin/sh\ntrue\n",
                                                        code_panel::check_commands_in, true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->status, "created");
  EXPECT_TRUE(made->committed) << made->commit_error.value_or("");
  EXPECT_EQ(made->commit, app.git({"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_EQ(app.git({"show", "--name-only", "--format=", "HEAD"}), "scripts/verify-local.sh\n");
  EXPECT_EQ(app.git({"status", "--short"}), "A  notes.txt\n");

  // Asked again: the script exists, nothing is committed.
  auto again = pm::parallel_mission_verify_script_create(allowlist, app_dir.string(), "#!/bin/sh\ntrue\n",
                                                         code_panel::check_commands_in, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "exists");
  EXPECT_FALSE(again->committed);

  // A pre-commit hook that refuses: the script stays, uncommitted, with git's reason.
  fs::remove(app_dir / "scripts/verify-local.sh");
  app.git({"commit", "-q", "-m", "drop the script", "--", "scripts/verify-local.sh"});
  write_file(app_dir / ".git/hooks/pre-commit", "#!/bin/sh\necho no commits today >&2\nexit 1\n");
  fs::permissions(app_dir / ".git/hooks/pre-commit", fs::perms::owner_all);
  auto refused = pm::parallel_mission_verify_script_create(allowlist, app_dir.string(), "#!/bin/sh\ntrue\n",
                                                           code_panel::check_commands_in, true);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, "created");
  EXPECT_FALSE(refused->committed);
  ASSERT_TRUE(refused->commit_error);
  EXPECT_NE(refused->commit_error->find("no commits today"), std::string::npos) << *refused->commit_error;
  EXPECT_TRUE(fs::exists(app_dir / "scripts/verify-local.sh"));
}

}  // namespace
}  // namespace verification_commands_test
