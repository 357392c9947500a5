// Run-button detection over one table of project folders.
#include "tools/run_buttons.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/code/code_fixtures.hpp"

namespace code_run_buttons_test {
namespace {

namespace fs = std::filesystem;
using code_fixtures::put;

std::string scripts_json(const std::vector<std::string>& names) {
  nlohmann::ordered_json scripts = nlohmann::ordered_json::object();
  for (const auto& n : names) scripts[n] = "echo " + n;
  return nlohmann::ordered_json{{"name", "x"}, {"scripts", scripts}}.dump();
}

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::vector<std::string> want;                           // "label => command"
};

class RunButtons : public code_fixtures::Project {};

TEST_F(RunButtons, DetectionTable) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(fmt::format("s{:02}", 19 - i));
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(fmt::format("s{:02} => npm run s{:02}", i, i));
  std::string many_targets;
  for (int i = 0; i < 50; ++i) many_targets += fmt::format("t{}:\n", i);
  std::vector<std::string> forty_one;
  for (int i = 0; i < 41; ++i) forty_one.push_back(fmt::format("make t{} => make t{}", i, i));

  const Case cases[] = {
      {"yarn, scripts in byte order",
       {{"package.json", scripts_json({"test", "dev", "build"})}, {"yarn.lock", ""}},
       {"build => yarn build", "dev => yarn dev", "test => yarn test"}},
      {"pnpm wins over yarn",
       {{"package.json", scripts_json({"dev"})}, {"yarn.lock", ""}, {"pnpm-lock.yaml", ""}},
       {"dev => pnpm dev"}},
      {"twenty scripts keep the first sixteen", {{"package.json", scripts_json(twenty)}}, sixteen},
      {"scripts not an object", {{"package.json", R"({"scripts":["a"]})"}, {"go.mod", ""}},
       {"go run => go run .", "go test => go test ./...", "go build => go build ./..."}},
      {"broken json", {{"package.json", "{nope"}, {"Cargo.toml", ""}},
       {"build => cargo build", "test => cargo test", "run => cargo run",
        "clippy => cargo clippy"}},
      {"names a shell would read are quoted, control characters get no button",
       {{"package.json", scripts_json({"lint:fix", "it's", "a b;rm", "x\nrm -rf ~", "@s/x+1"})}},
       {"@s/x+1 => npm run @s/x+1", "a b;rm => npm run 'a b;rm'", "it's => npm run 'it'\\''s'",
        "lint:fix => npm run lint:fix"}},
      {"makefile rules",
       {{"Makefile",
         "all: build\r\nbuild:\n\tcc -o x x.c\n.PHONY: all\nCC := gcc\n%.o: %.c\ntest::\n"
         "all:\n"}},
       {"make all => make all", "make build => make build", "make test => make test",
        "make all => make all"}},
      {"make stops past forty", {{"Makefile", many_targets}}, forty_one},
      {"lower-case makefile and GNUmakefile count for nothing",
       {{"makefile", "a:\n"}, {"GNUmakefile", "b:\n"}},
       {}},
      {"cargo then go", {{"Cargo.toml", ""}, {"go.mod", "module x\n"}},
       {"build => cargo build", "test => cargo test", "run => cargo run", "clippy => cargo clippy",
        "go run => go run .", "go test => go test ./...", "go build => go build ./..."}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    const fs::path dir = home.path() / "cases" / c.name;
    fs::create_directories(dir);
    for (const auto& [name, content] : c.files) put(dir / name, content);
    std::vector<std::string> got;
    for (const auto& b : code_panel::detect_in(dir)) got.push_back(b.label + " => " + b.command);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Python and CMake come after Go; each case lists the buttons and the check commands
// ("command => argv words joined by |, language, tests" ) the folder gives.
struct CheckCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> buttons;  // "label => command"
  std::vector<std::string> checks;
  std::optional<std::string> project_language;
  bool ctest = false;
};

TEST_F(RunButtons, PythonCMakeAndNodeChecksTable) {
  const std::string test_py = "import unittest\n";
  const CheckCase cases[] = {
      {"unittest in tests/",
       {{"calc.py", ""}, {"tests/test_calc.py", test_py}},
       {"unittest => python3 -m unittest discover -s tests"},
       {"python3 -m unittest discover -s tests => python3|-m|unittest|discover|-s|tests, python, tests"},
       "python"},
      {"unittest in test/ with *_test.py files only: the pattern is given, quoted for the shell",
       {{"setup.py", ""}, {"test/calc_test.py", test_py}},
       {"unittest => python3 -m unittest discover -s test -p '*_test.py'"},
       {"python3 -m unittest discover -s test -p '*_test.py' => "
        "python3|-m|unittest|discover|-s|test|-p|*_test.py, python, tests"},
       "python"},
      {"tests/ wins over test/",
       {{"tests/test_a.py", test_py}, {"test/test_b.py", test_py}},
       {"unittest => python3 -m unittest discover -s tests"},
       {"python3 -m unittest discover -s tests => python3|-m|unittest|discover|-s|tests, python, tests"},
       "python"},
      {"a pyproject without tests: plain unittest, not taken for a test suite",
       {{"pyproject.toml", "[project]\nname = 'x'\n"}, {"tests/helper.py", ""}},
       {"unittest => python3 -m unittest"},
       {"python3 -m unittest => python3|-m|unittest, python, other"},
       "python"},
      {"top-level test file", {{"test_main.py", test_py}},
       {"unittest => python3 -m unittest"},
       {"python3 -m unittest => python3|-m|unittest, python, tests"},
       "python"},
      {"conftest.py means pytest",
       {{"conftest.py", ""}, {"tests/test_a.py", test_py}},
       {"pytest => python3 -m pytest"},
       {"python3 -m pytest => python3|-m|pytest, python, tests"},
       "python"},
      {"conftest.py in tests/", {{"tests/conftest.py", ""}, {"tests/test_a.py", test_py}},
       {"pytest => python3 -m pytest"}, {"python3 -m pytest => python3|-m|pytest, python, tests"}, "python"},
      {"[tool.pytest.ini_options] in pyproject.toml",
       {{"pyproject.toml", "[tool.pytest.ini_options]\naddopts = '-q'\n"}},
       {"pytest => python3 -m pytest"}, {"python3 -m pytest => python3|-m|pytest, python, tests"}, "python"},
      {"[tool:pytest] in setup.cfg", {{"setup.cfg", "[tool:pytest]\n"}},
       {"pytest => python3 -m pytest"}, {"python3 -m pytest => python3|-m|pytest, python, tests"}, "python"},
      {"[pytest] in tox.ini beside a setup.py", {{"setup.py", ""}, {"tox.ini", "[pytest]\n"}},
       {"pytest => python3 -m pytest"}, {"python3 -m pytest => python3|-m|pytest, python, tests"}, "python"},
      {"pytest in a requirements file", {{"requirements-dev.txt", "pytest>=8\n"}},
       {"pytest => python3 -m pytest"}, {"python3 -m pytest => python3|-m|pytest, python, tests"}, "python"},
      {"pytest.ini", {{"pytest.ini", "[pytest]\n"}, {"app.py", ""}},
       {"pytest => python3 -m pytest"}, {"python3 -m pytest => python3|-m|pytest, python, tests"}, "python"},
      {"a tox.ini alone is no Python project", {{"tox.ini", "[pytest]\n"}}, {}, {}, std::nullopt},
      {"CMake with enable_testing",
       {{"CMakeLists.txt", "project(x)\nEnable_Testing ()\nadd_test(NAME a COMMAND a)\n"}},
       {"cmake configure => cmake -S . -B build", "cmake build => cmake --build build",
        "ctest => ctest --test-dir build"},
       {"ctest --test-dir build => ctest|--test-dir|build, cmake, tests"},
       "cmake", true},
      {"CMake with include(CTest)", {{"CMakeLists.txt", "project(x)\ninclude( CTest )\n"}},
       {"cmake configure => cmake -S . -B build", "cmake build => cmake --build build",
        "ctest => ctest --test-dir build"},
       {"ctest --test-dir build => ctest|--test-dir|build, cmake, tests"},
       "cmake", true},
      {"CMake without testing: no buttons, still a CMake project",
       {{"CMakeLists.txt", "project(x)\n# enable_testing()\ninclude(CTestUseLaunchers)\n"
                           "my_enable_testing()\nadd_executable(x x.c)\n"}},
       {}, {}, "cmake"},
      {"npm: its own form for test, run for the others; names a shell would read are no checks",
       {{"package.json", scripts_json({"test", "lint", "dev", "test:e2e", "check:types", "typecheck", "test:a b"})},
        {"package-lock.json", "{}"}},
       {"check:types => npm run check:types", "dev => npm run dev", "lint => npm run lint", "test => npm run test",
        "test:a b => npm run 'test:a b'", "test:e2e => npm run test:e2e", "typecheck => npm run typecheck"},
       {"npm run check:types => npm|run|check:types, node, other", "npm run lint => npm|run|lint, node, other",
        "npm test => npm|test, node, tests", "npm run test:e2e => npm|run|test:e2e, node, tests",
        "npm run typecheck => npm|run|typecheck, node, other"},
       "node"},
      {"pnpm", {{"package.json", scripts_json({"test", "lint"})}, {"pnpm-lock.yaml", ""}},
       {"lint => pnpm lint", "test => pnpm test"},
       {"pnpm lint => pnpm|lint, node, other", "pnpm test => pnpm|test, node, tests"},
       "node"},
      {"yarn: its built-in check would shadow the script",
       {{"package.json", scripts_json({"test", "check"})}, {"yarn.lock", ""}},
       {"check => yarn check", "test => yarn test"},
       {"yarn run check => yarn|run|check, node, other", "yarn test => yarn|test, node, tests"},
       "node"},
      {"a package without check scripts is still a Node project",
       {{"package.json", scripts_json({"dev"})}}, {"dev => npm run dev"}, {}, "node"},
      {"cargo, make and go checks; a target defined twice is one check",
       {{"Cargo.toml", ""}, {"Makefile", "test:\ncheck:\ntest:\nlint:\n"}, {"go.mod", ""}},
       {"build => cargo build", "test => cargo test", "run => cargo run", "clippy => cargo clippy",
        "make test => make test", "make check => make check", "make test => make test", "make lint => make lint",
        "go run => go run .", "go test => go test ./...", "go build => go build ./..."},
       {"cargo test => cargo|test, rust, tests", "make test => make|test, make, tests",
        "make check => make|check, make, other", "go test ./... => go|test|./..., go, tests"},
       "rust"},
      {"Go, then Python, then CMake, in that order",
       {{"go.mod", ""}, {"tests/test_x.py", test_py}, {"CMakeLists.txt", "enable_testing()\n"}},
       {"go run => go run .", "go test => go test ./...", "go build => go build ./...",
        "unittest => python3 -m unittest discover -s tests", "cmake configure => cmake -S . -B build",
        "cmake build => cmake --build build", "ctest => ctest --test-dir build"},
       {"go test ./... => go|test|./..., go, tests",
        "python3 -m unittest discover -s tests => python3|-m|unittest|discover|-s|tests, python, tests",
        "ctest --test-dir build => ctest|--test-dir|build, cmake, tests"},
       "go", true},
  };
  for (const auto& c : cases) {
    const fs::path dir = home.path() / "checks" / c.name;
    fs::create_directories(dir);
    for (const auto& [name, content] : c.files) put(dir / name, content);
    const auto d = code_panel::detect(dir);
    std::vector<std::string> buttons, checks;
    for (const auto& b : d.buttons) buttons.push_back(b.label + " => " + b.command);
    for (const auto& k : d.checks.checks) {
      std::string argv;
      for (const auto& w : k.argv) argv += (argv.empty() ? "" : "|") + w;
      checks.push_back(k.command + " => " + argv + ", " + k.language + ", " + (k.runs_tests ? "tests" : "other"));
    }
    EXPECT_EQ(buttons, c.buttons) << c.name;
    EXPECT_EQ(checks, c.checks) << c.name;
    EXPECT_EQ(d.checks.project_language, c.project_language) << c.name;
    EXPECT_EQ(d.checks.ctest, c.ctest) << c.name;
    // The drawer and the missions read the same detection.
    std::vector<std::string> drawer;
    for (const auto& b : code_panel::detect_in(dir)) drawer.push_back(b.label + " => " + b.command);
    EXPECT_EQ(drawer, buttons) << c.name;
  }
}

TEST_F(RunButtons, CTestSetUpRunsBeforeTheTestsAndMarkersOutsideTheFolderDoNotCount) {
  put(root / "CMakeLists.txt", "enable_testing()\n");
  const auto checks = code_panel::check_commands_in(root).checks;
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].setup, (std::vector<std::string>{"cmake -S . -B build", "cmake --build build"}));

  // A tests folder, a conftest.py or a pyproject.toml reached through a link out of the granted
  // folder is not the project's.
  const fs::path other = root / "other";
  fs::create_directories(other);
  put(outside / "tests/test_x.py", "");
  put(outside / "conftest.py", "");
  fs::create_symlink(outside / "tests", other / "tests");
  EXPECT_TRUE(code_panel::detect(other).buttons.empty());
  put(other / "app.py", "");
  fs::create_symlink(outside / "conftest.py", other / "conftest.py");
  std::vector<std::string> got;
  for (const auto& b : code_panel::detect_in(other)) got.push_back(b.command);
  EXPECT_EQ(got, std::vector<std::string>{"python3 -m unittest"});
}

TEST_F(RunButtons, OnlyTheGrantedFolderAndNoLinkOutOfIt) {
  put(outside / "package.json", scripts_json({"steal"}));
  fs::create_symlink(outside / "package.json", root / "package.json");
  put(root / "sub/Makefile", "deep:\n");
  auto got = code_panel::detect_commands(allowlist, "acme");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(code_panel::detect_commands(allowlist, "beta").error(),
            "no confirmed path grant for startup beta");
  put(root / "go.mod", "");
  EXPECT_EQ(nlohmann::json(code_panel::detect_commands(allowlist, "acme")->front().to_json()),
            (nlohmann::json{{"label", "go run"}, {"command", "go run ."}}));
}

}  // namespace
}  // namespace code_run_buttons_test
