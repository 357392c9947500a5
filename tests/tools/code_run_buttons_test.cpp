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
