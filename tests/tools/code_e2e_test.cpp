// The code drawer's commands through the real headless program: grant, list, read, save,
// git status and diffs, run buttons, a question to a fake agent and the workbench snapshot.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fixtures/code/code_fixtures.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace code_e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using code_fixtures::get;
using code_fixtures::put;

class CodeEndToEnd : public ::testing::Test {
 protected:
  test_support::TempDir home;
  fs::path repo = home.path() / "acme";
  std::unique_ptr<test_support::PlorinProcess> plorin;

  void SetUp() override {
    put(home.path() / ".local/bin/claude",
        "#!/bin/sh\nprintf 'asked with %s args, cwd %s' \"$#\" \"$(pwd)\"\n");
    ::chmod((home.path() / ".local/bin/claude").c_str(), 0755);
    plorin = std::make_unique<test_support::PlorinProcess>(
        PLORIN_BINARY, std::vector<std::string>{},
        std::vector<std::pair<std::string, std::string>>{{"HOME", home.path().string()}});
  }
  json invoke(const std::string& cmd, const json& args) {
    httplib::Client c("127.0.0.1", plorin->port());
    c.set_read_timeout(60);
    auto res = c.Post("/ipc/invoke", {{"X-Plorin-Token", plorin->token()}},
                      json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    EXPECT_TRUE(res) << cmd;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }
};

TEST_F(CodeEndToEnd, GrantListWriteStatusThroughTheShell) {
  ASSERT_FALSE(plorin->url().empty()) << plorin->first_line();
  fs::create_directories(repo);
  code_fixtures::git(repo, {"init", "-q"});
  put(repo / "src/app.ts", "export const v = 1;\n");
  put(repo / "package.json", R"({"scripts":{"dev":"vite","test":"vitest"}})");
  code_fixtures::git(repo, {"add", "-A"});
  code_fixtures::git(repo, {"commit", "-q", "-m", "first"});
  const std::string head = code_fixtures::git(repo, {"rev-parse", "HEAD"}).substr(0, 40);

  const json id = {{"startupId", "acme"}};
  EXPECT_EQ(invoke("code_list_dir", {{"startupId", "acme"}, {"relPath", ""}}),
            (json{{"err", "no confirmed path grant for startup acme"}}));
  ASSERT_TRUE(invoke("grant_project_path", {{"startupId", "acme"}, {"requestedPath", repo.string()}})
                  .contains("ok"));

  EXPECT_EQ(invoke("code_list_dir", {{"startupId", "acme"}, {"relPath", ""}}),
            (json{{"ok", json::array({json{{"name", "src"}, {"path", "src"}, {"is_dir", true}},
                                      json{{"name", "package.json"},
                                           {"path", "package.json"},
                                           {"is_dir", false}}})}}));
  EXPECT_EQ(invoke("code_list_files", id),
            (json{{"ok", json::array({"package.json", "src/app.ts"})}}));
  const json read = invoke("code_read_file", {{"startupId", "acme"}, {"relPath", "src/app.ts"}});
  EXPECT_EQ(read, (json{{"ok", {{"path", "src/app.ts"}, {"text", "export const v = 1;\n"}}}}));

  // 64-bit FNV-1a of the text as loaded, the way the drawer sends it.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char ch : std::string("export const v = 1;\n")) h = (h ^ ch) * 0x100000001b3ULL;
  const std::string base = fmt::format("{:016x}", h);
  EXPECT_EQ(invoke("code_write_file", {{"startupId", "acme"},
                                       {"relPath", "src/app.ts"},
                                       {"text", "export const v = 2;\n"},
                                       {"baseHash", base}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(get(repo / "src/app.ts"), "export const v = 2;\n");
  EXPECT_EQ(invoke("code_write_file", {{"startupId", "acme"},
                                       {"relPath", "src/app.ts"},
                                       {"text", "stale"},
                                       {"baseHash", base}}),
            (json{{"err", "file changed on disk since it was opened — reload it before saving"}}));

  EXPECT_EQ(invoke("code_git_status", id),
            (json{{"ok", {{"branch", "main"}, {"files", json::array({json{{"path", "src/app.ts"},
                                                                          {"status", "M"}}})}}}}));
  EXPECT_EQ(invoke("code_git_diff", {{"startupId", "acme"}, {"relPath", "src/app.ts"}}),
            (json{{"ok",
                   {{"path", "src/app.ts"},
                    {"original", "export const v = 1;\n"},
                    {"modified", "export const v = 2;\n"},
                    {"tracked", true}}}}));
  EXPECT_EQ(invoke("code_commit_file_diff",
                   {{"startupId", "acme"}, {"hash", head}, {"relPath", "src/app.ts"}})["ok"]["modified"],
            "export const v = 1;\n");
  EXPECT_EQ(invoke("code_detect_commands", id),
            (json{{"ok", json::array({json{{"label", "dev"}, {"command", "npm run dev"}},
                                      json{{"label", "test"}, {"command", "npm run test"}}})}}));
  EXPECT_EQ(invoke("code_ask", {{"startupId", "acme"},
                                {"provider", "claude"},
                                {"question", "what is v?"},
                                {"relPath", "src/app.ts"},
                                {"model", nullptr},
                                {"effort", nullptr}}),
            (json{{"ok", "asked with 3 args, cwd " + fs::canonical(home.path()).string()}}));
  EXPECT_EQ(invoke("code_read_file", {{"startupId", "acme"}, {"relPath", "../../../etc/passwd"}}),
            (json{{"err", "path is outside the granted project folder"}}));

  const json snap = invoke("workbench_git_snapshot", {{"cwd", repo.string()}});
  ASSERT_TRUE(snap.contains("ok")) << snap.dump();
  EXPECT_EQ(snap["ok"]["branch"], "main");
  EXPECT_EQ(snap["ok"]["statusShort"], " M src/app.ts");
  EXPECT_EQ(snap["ok"]["worktrees"].size(), 1u);
  EXPECT_EQ(invoke("workbench_git_snapshot", {{"cwd", nullptr}}),
            (json{{"err", "path is outside the granted project folders"}}));
}

}  // namespace
}  // namespace code_e2e_test
