// The secret-guard commands with the installer the build ships (<build>/share/plorin/scripts
// beside <build>/bin/plorin) on a real git repository: the hook it installs refuses a commit
// with a planted key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures/code/code_fixtures.hpp"
#include "fixtures/tools/tool_fixtures.hpp"
#include "support/env_support.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"
#include "tools/secret_guard.hpp"

namespace secret_guard_shipped_test {
namespace {

namespace fs = std::filesystem;
using code_fixtures::git;
using code_fixtures::put;
using nlohmann::json;
using test_support::ScopedEnv;

const fs::path kShipped = fs::path(PLORIN_BINARY).parent_path().parent_path() / "share" / "plorin";

// git commit in `repo`, its status and standard error; unlike the fixture's git, a refusal is
// an answer here.
std::pair<bool, std::string> try_commit(const fs::path& repo, const std::string& message) {
  env_support::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  auto r = env_support::run(env_support::child_spec({"git", "-C", repo.string(), "-c", "user.name=T", "-c",
                                                     "user.email=t@example.invalid", "commit", "-q", "-m", message}),
                            options);
  EXPECT_TRUE(r) << r.error();
  return r ? std::pair{r->success(), r->err} : std::pair{false, std::string()};
}

TEST(SecretGuardShipped, InstallThroughTheShellThenAPlantedKeyIsRefused) {
  ASSERT_TRUE(fs::is_regular_file(kShipped / "scripts" / "install-secret-guard.mjs")) << kShipped;
  test_support::TempDir dir;
  const fs::path repo = dir.path() / "checkout";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  put(repo / "README.md", "# x\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "first"});

  test_support::PlorinProcess plorin(PLORIN_BINARY, {},
                                     {{"PLORIN_RESOURCE_DIR", ""}, {secret_guard::kRepoEnv, repo.string()}});
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  const std::string root = fs::canonical(repo).string();
  const std::string hook = root + "/.git/hooks/pre-commit";
  const auto before = tool_fixtures::invoke(plorin.port(), plorin.token(), "secret_guard_status");
  ASSERT_TRUE(before.contains("ok")) << before.dump();
  EXPECT_EQ(before["ok"], (json{{"repoRoot", root}, {"hookPath", hook}, {"hookExists", false},
                               {"managedHook", false}, {"installed", false},
                               {"blockedByExistingHook", false}, {"dryRun", false}}));
  const auto in = tool_fixtures::invoke(plorin.port(), plorin.token(), "secret_guard_install");
  ASSERT_TRUE(in.contains("ok")) << in.dump();
  EXPECT_EQ(in["ok"]["installed"], true);
  EXPECT_EQ(in["ok"]["managedHook"], true);

  put(repo / "config/.env", "ANTHROPIC_API_KEY=sk-ant-api03-0123456789abcdef\n");
  git(repo, {"add", "-A"});
  const auto [refused, why] = try_commit(repo, "leak");
  EXPECT_FALSE(refused);
  EXPECT_NE(why.find("config/.env:1: vendor key"), std::string::npos) << why;
  EXPECT_EQ(why.find("0123456789abcdef"), std::string::npos) << "the key itself is never echoed";

  put(repo / "config/.env", "ANTHROPIC_API_KEY=\n");
  git(repo, {"add", "-A"});
  const auto [passed, err] = try_commit(repo, "clean");
  EXPECT_TRUE(passed) << err;
}

class SecretGuardShippedDirect : public ::testing::Test {
 protected:
  test_support::TempHome home;
  fs::path repo = home.path() / "checkout";
  ScopedEnv res{"PLORIN_RESOURCE_DIR", kShipped.string()};
  ScopedEnv root{secret_guard::kRepoEnv, repo.string()};
  void SetUp() override { fs::create_directories(repo); }
};

TEST_F(SecretGuardShippedDirect, AForeignHookIsKeptAndReported) {
  git(repo, {"init", "-q"});
  const fs::path hook = repo / ".git/hooks/pre-commit";
  put(hook, "#!/bin/sh\nexec ./lint.sh\n");
  ::chmod(hook.c_str(), 0755);
  for (auto* call : {&secret_guard::secret_guard_status, &secret_guard::secret_guard_install}) {
    auto s = (*call)({});
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->hookExists);
    EXPECT_TRUE(s->blockedByExistingHook);
    EXPECT_FALSE(s->managedHook);
    EXPECT_FALSE(s->installed);
  }
  EXPECT_EQ(test_support::read_file(hook), "#!/bin/sh\nexec ./lint.sh\n");
}

TEST_F(SecretGuardShippedDirect, AFolderThatIsNoRepositoryIsRefusedWithTheInstallersReason) {
  auto s = secret_guard::secret_guard_install({});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("not a git repository: " + fs::canonical(repo).string()))
      << s.error();
  EXPECT_FALSE(fs::exists(repo / ".git"));
}

}  // namespace
}  // namespace secret_guard_shipped_test
