// The architecture commands with the engine and set-up script the build ships
// (<build>/share/plorin/scripts beside <build>/bin/plorin), on a real git repository.
#include <gtest/gtest.h>

#include <set>

#include "fixtures/code/code_fixtures.hpp"
#include "fixtures/tools/tool_fixtures.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"
#include "tools/arch.hpp"

namespace arch_shipped_test {
namespace {

namespace fs = std::filesystem;
using code_fixtures::git;
using code_fixtures::put;
using nlohmann::json;

const fs::path kShipped = fs::path(PLORIN_BINARY).parent_path().parent_path() / "share" / "plorin";

std::set<std::string> edges_of(const json& model) {
  std::set<std::string> out;
  for (const auto& e : model["edges"]) out.insert(e["from"].get<std::string>() + " -> " + e["to"].get<std::string>());
  return out;
}

json file_of(const json& model, const std::string& id) {
  for (const auto& f : model["files"])
    if (f["id"] == id) return f;
  return nullptr;
}

TEST(ArchShipped, ModelAndPromptOfARealRepositoryThroughTheShell) {
  ASSERT_TRUE(fs::is_regular_file(kShipped / "scripts" / "archengine.py")) << kShipped;
  ASSERT_TRUE(fs::is_regular_file(kShipped / "scripts" / "archsetup.py")) << kShipped;
  test_support::TempDir dir;
  const fs::path project = dir.path() / "shop";
  fs::create_directories(project);
  git(project, {"init", "-q"});
  put(project / "package.json", "{\"name\":\"shop\"}\n");
  put(project / "src/api/routes.ts", "// HTTP routes of the shop.\nimport { query } from '../db/pool';\n"
                                     "export function listOrders() { return query('x'); }\n");
  put(project / "src/db/pool.ts", "export function query(sql: string) { return sql; }\n");
  put(project / "worker/jobs.py", "\"\"\"Nightly jobs.\"\"\"\nimport worker.mail\n\ndef run():\n    pass\n");
  put(project / "worker/mail.py", "def send():\n    pass\n");
  git(project, {"add", "-A"});
  git(project, {"commit", "-q", "-m", "first"});
  put(project / "src/db/pool.ts", "export function query(sql: string) { return sql + ';'; }\n");
  git(project, {"commit", "-q", "-am", "second"});

  // no PLORIN_RESOURCE_DIR: the program finds its resources beside its own folder
  test_support::PlorinProcess plorin(PLORIN_BINARY, {},
                                     {{"PLORIN_RESOURCE_DIR", ""}, {"XDG_RUNTIME_DIR", ""}});
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  ASSERT_TRUE(tool_fixtures::invoke(plorin.port(), plorin.token(), "grant_project_path",
                                    {{"startupId", "shop"}, {"requestedPath", project.string()}})
                  .contains("ok"));
  const std::string root = fs::canonical(project).string();
  const json args = {{"path", root}, {"label", "Shop"}, {"scope", "."}, {"meta", ""}};
  auto load = [&] {
    const auto reply = tool_fixtures::invoke(plorin.port(), plorin.token(), "arch_model", args);
    EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_string()) << reply.dump();
    return reply.contains("ok") ? json::parse(reply["ok"].get<std::string>()) : json();
  };
  const json model = load();
  EXPECT_EQ(model["root"], "Shop");
  EXPECT_EQ(model["coverage"], 0);
  EXPECT_EQ(model["files"].size(), 4u);
  EXPECT_EQ(edges_of(model), (std::set<std::string>{"src/api/routes.ts -> src/db/pool.ts",
                                                    "worker/jobs.py -> worker/mail.py"}));
  EXPECT_EQ(file_of(model, "src/db/pool.ts")["churn"], 2);
  EXPECT_EQ(file_of(model, "src/api/routes.ts")["comp"], "src/api");
  EXPECT_EQ(file_of(model, "src/api/routes.ts")["doc"], "HTTP routes of the shop.");
  EXPECT_EQ(file_of(model, "src/api/routes.ts")["cursor"],
            "cursor://file/" + root + "/src/api/routes.ts:3");
  EXPECT_FALSE(model.contains("flow"));

  const auto prompt = tool_fixtures::invoke(plorin.port(), plorin.token(), "arch_setup_prompt",
                                            {{"path", root}, {"label", "Shop"}, {"scope", "."}});
  ASSERT_TRUE(prompt.contains("ok")) << prompt.dump();
  const std::string text = prompt["ok"];
  EXPECT_TRUE(text.starts_with("# Set up the architecture map of Shop\n")) << text;
  EXPECT_NE(text.find("`src/api`"), std::string::npos) << text;
  EXPECT_NE(text.find(".veskel/flow.json"), std::string::npos);

  // what the agent writes following the prompt is in the next model
  put(project / ".veskel/arch.json",
      R"({"components":{"src/api":{"name":"API","summary":"The routes."}}})");
  put(project / ".veskel/flow.json",
      R"({"layers":["Web"],"nodes":[{"id":"w","label":"Web","layer":"Web","kind":"actor"}],)"
      R"("flows":[{"name":"List","steps":["Web → API: GET /orders"]}]})");
  const json declared = load();
  EXPECT_EQ(declared["coverage"], 25);
  EXPECT_EQ(declared["flow"]["flows"][0]["name"], "List");
}

TEST(ArchShipped, TheEnginesOwnRefusalIsReported) {
  test_support::TempHome home;
  test_support::ScopedEnv res("PLORIN_RESOURCE_DIR", kShipped.string());
  test_support::ScopedEnv run("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path project = home.path() / "acme";
  fs::create_directories(project);
  paths::PathAllowlist allowlist;
  ASSERT_TRUE(allowlist.grant("acme", project.string()));
  const std::string root = fs::canonical(project).string();
  const std::pair<std::string, std::string> cases[] = {
      {"../..", "arch engine failed: scope must be a folder inside the project: ../.."},
      {"missing", "arch engine failed: scope is not a folder: missing"},
  };
  for (const auto& [scope, error] : cases) {
    auto r = arch::arch_model(allowlist, root, "Acme", scope, "");
    ASSERT_FALSE(r) << scope;
    EXPECT_EQ(r.error(), error);
  }
  auto meta = arch::arch_model(allowlist, root, "Acme", ".", "[1]");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), "arch engine failed: meta must be a JSON object");
  auto ok = arch::arch_model(allowlist, root, "Acme", ".", R"({"maxFiles":5})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(json::parse(*ok)["files"], json::array());
}

}  // namespace
}  // namespace arch_shipped_test
