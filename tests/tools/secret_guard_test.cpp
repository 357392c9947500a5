// The secret-guard bridge against a stand-in installer run by the real node.
#include "tools/secret_guard.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "fixtures/tools/tool_fixtures.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace secret_guard_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ScopedEnv;
using tool_fixtures::kFixtures;
using tool_fixtures::read_text;
using tool_fixtures::write_text;

TEST(SecretGuardParse, RequiredMembersTypesAndDefaults) {
  const std::string base =
      R"("repoRoot":"/r","hookPath":"/r/.git/hooks/pre-commit","hookExists":true,"managedHook":false,)"
      R"("installed":false,"blockedByExistingHook":true)";
  auto s = secret_guard::SecretGuardStatus::parse("{" + base + R"(,"extra":[1,2]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->dryRun) << "absent means false";
  EXPECT_TRUE(s->blockedByExistingHook);
  EXPECT_EQ(
      s->to_json().dump(),
      R"({"repoRoot":"/r","hookPath":"/r/.git/hooks/pre-commit","hookExists":true,)"
      R"("managedHook":false,"installed":false,"blockedByExistingHook":true,"dryRun":false})");

  const std::pair<std::string, std::string> bad[] = {
      {R"({"repoRoot":"/r","hookExists":true})", "missing field `hookPath`"},
      {"{" + base + R"(,"dryRun":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"repoRoot":5})", "invalid type: integer `5`, expected a string"},
      {"[1]", "invalid type: sequence, expected struct SecretGuardStatus"},
  };
  for (const auto& [text, error] : bad) {
    auto r = secret_guard::SecretGuardStatus::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
  auto syntax = secret_guard::SecretGuardStatus::parse("{nope");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().starts_with("parse error at line 1, column 3: syntax error"))
      << syntax.error();
}

TEST(SecretGuardExit, WordedAsTheSystemDoes) {
  EXPECT_EQ(secret_guard::describe_exit(2, std::nullopt), "exit status: 2");
  EXPECT_EQ(secret_guard::describe_exit(std::nullopt, SIGKILL), "signal: 9 (SIGKILL)");
}

class SecretGuard : public ::testing::Test {
 protected:
  test_support::TempHome home;
  fs::path resources = home.path() / "res";
  fs::path repo = home.path() / "checkout";
  fs::path record = home.path() / "record.json";
  ScopedEnv res_env{"PLORIN_RESOURCE_DIR", resources.string()};
  ScopedEnv repo_env{secret_guard::kRepoEnv,
                     (home.path() / "checkout" / ".." / "checkout").string()};
  ScopedEnv mode{"SECRET_GUARD_STANDIN", std::nullopt};
  ScopedEnv rec{"SECRET_GUARD_RECORD", record.string()};

  void SetUp() override { fs::create_directories(repo / ".git" / "hooks"); }
  void with_installer() {
    write_text(resources / "scripts" / "install-secret-guard.mjs",
               read_text(kFixtures / "install-secret-guard.mjs"));
  }
  std::string status(secret_guard::Settings settings = {}) {
    auto r = secret_guard::secret_guard_status(settings);
    return r ? r->to_json().dump() : "error: " + r.error();
  }
};

TEST_F(SecretGuard, TheInstallerIsTakenFromTheResourceFolderOnly) {
  // A copy inside the checkout is never run.
  write_text(repo / "scripts" / "install-secret-guard.mjs",
             read_text(kFixtures / "install-secret-guard.mjs"));
  EXPECT_EQ(status(), "error: secret guard installer not found at " +
                          (resources / "scripts" / "install-secret-guard.mjs").string());
  fs::create_directories(resources / "scripts" / "install-secret-guard.mjs");
  EXPECT_TRUE(status().starts_with("error: secret guard installer not found at "))
      << "a folder is no file";
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(SecretGuard, StatusAndInstallRunInTheCanonicalRoot) {
  with_installer();
  const std::string root = fs::canonical(repo).string();
  EXPECT_EQ(status(), R"({"repoRoot":")" + root + R"(","hookPath":")" + root +
                          R"(/.git/hooks/pre-commit","hookExists":false,"managedHook":false,)"
                          R"("installed":false,"blockedByExistingHook":false,"dryRun":false})");
  auto st = secret_guard::secret_guard_status();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->repoRoot, root);
  EXPECT_FALSE(st->installed);
  auto seen = json::parse(read_text(record));
  EXPECT_EQ(seen["argv"], (json{"--status", "--json", "--repo", root}));
  EXPECT_EQ(seen["cwd"], root);

  auto in = secret_guard::secret_guard_install();
  ASSERT_TRUE(in) << in.error();
  EXPECT_TRUE(in->installed);
  EXPECT_EQ(json::parse(read_text(record))["argv"][0], "--install");

  ScopedEnv extra("SECRET_GUARD_STANDIN", "extra");
  st = secret_guard::secret_guard_status();
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->dryRun);
}

TEST_F(SecretGuard, FailuresSayWhatTheInstallerSaid) {
  with_installer();
  const std::pair<const char*, std::string> cases[] = {
      {"missing", "error: cannot parse secret guard status: missing field `hookPath`"},
      {"stdout-message", "error: refusing: not a git repository"},
      {"stderr", "error: hook is unrelated"},
      {"silent", "error: secret guard installer exited with exit status: 2"},
      {"not-utf8", "error: installer output was not UTF-8: invalid utf-8 sequence from index 1"},
  };
  for (const auto& [m, expected] : cases) {
    ScopedEnv mode_env("SECRET_GUARD_STANDIN", m);
    EXPECT_EQ(status(), expected) << m;
  }
  ScopedEnv missing("SECRET_GUARD_STANDIN", "missing");
  auto in = secret_guard::secret_guard_install();
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error(), "cannot parse secret guard install result: missing field `hookPath`");

  ScopedEnv sleeping("SECRET_GUARD_STANDIN", "sleep");
  EXPECT_EQ(status({.timeout = 500ms}),
            "error: secret guard installer did not finish within 1 s and was stopped");
}

TEST_F(SecretGuard, TheRootMustResolve) {
  with_installer();
  ScopedEnv gone(secret_guard::kRepoEnv, (home.path() / "no-such-checkout").string());
  EXPECT_EQ(status(), "error: cannot resolve repo root: No such file or directory");
}

TEST(SecretGuardEndToEnd, StatusAndInstallThroughTheShell) {
  test_support::TempDir dir;
  const fs::path resources = dir.path() / "res", repo = dir.path() / "checkout";
  fs::create_directories(repo);
  write_text(resources / "scripts" / "install-secret-guard.mjs",
             read_text(kFixtures / "install-secret-guard.mjs"));
  test_support::PlorinProcess plorin(PLORIN_BINARY, {},
                                     {{"PLORIN_RESOURCE_DIR", resources.string()},
                                      {secret_guard::kRepoEnv, repo.string()},
                                      {"SECRET_GUARD_STANDIN", "ok"}});
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  const auto st = tool_fixtures::invoke(plorin.port(), plorin.token(), "secret_guard_status");
  ASSERT_TRUE(st.contains("ok")) << st.dump();
  EXPECT_EQ(st["ok"]["repoRoot"], fs::canonical(repo).string());
  EXPECT_EQ(st["ok"]["installed"], false);
  EXPECT_EQ(st["ok"].size(), 7u);
  const auto in = tool_fixtures::invoke(plorin.port(), plorin.token(), "secret_guard_install");
  ASSERT_TRUE(in.contains("ok")) << in.dump();
  EXPECT_EQ(in["ok"]["installed"], true);
}

}  // namespace
}  // namespace secret_guard_test
