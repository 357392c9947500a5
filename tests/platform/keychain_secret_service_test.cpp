// The vault against a real Secret Service: gnome-keyring on a private D-Bus session, with its
// keyring in a temp home. The outer test starts the session and runs the inner tests of this
// same program inside it; run alone, the inner tests skip.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/keychain.hpp"
#include "sources/vault.hpp"
#include "support/env_support.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace keychain_secret_service_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kInner = "PLORIN_KEYRING_SESSION";

bool inside_session() { return std::getenv(kInner) != nullptr; }

std::string run_tool(std::vector<std::string> argv, std::optional<std::string> in = std::nullopt) {
  env_support::RunOptions o;
  o.stdin_data = std::move(in);
  o.timeout = 20s;
  auto r = env_support::run(env_support::child_spec(std::move(argv)), o);
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
  return r ? r->out : "";
}

// Items under the vault's service, as the Secret Service lists them.
int vault_items() {
  env_support::RunOptions o;
  o.timeout = 20s;
  auto r = env_support::run(
      env_support::child_spec({"secret-tool", "search", "--all", "service", "VeskelAI.Vault"}), o);
  if (!r) return -1;
  int n = 0;
  for (std::size_t at = 0; (at = r->err.find("[/", at)) != std::string::npos; ++at) ++n;
  for (std::size_t at = 0; (at = r->out.find("[/", at)) != std::string::npos; ++at) ++n;
  return n;
}

// Runs the tests of `filter` in a private D-Bus session whose keyring daemon `start_daemon`
// starts, with HOME and the XDG folders in a temp folder (the daemon keeps its keyrings there).
void run_in_session(const std::string& start_daemon, const std::string& filter, int tests) {
  test_support::TempDir home;
  const fs::path run = home.path() / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  char self[4096] = {0};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);

  auto spec = env_support::child_spec(
      {"dbus-run-session", "--", "sh", "-c",
       start_daemon + " >/dev/null; exec \"$0\" --gtest_filter='" + filter + "'", self});
  spec.env["HOME"] = home.path().string();
  spec.env["XDG_DATA_HOME"] = (home.path() / "data").string();
  spec.env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
  spec.env["XDG_CACHE_HOME"] = (home.path() / "cache").string();
  spec.env["XDG_STATE_HOME"] = (home.path() / "state").string();
  spec.env["XDG_RUNTIME_DIR"] = run.string();
  spec.env[kInner] = "1";
  spec.env.erase("DBUS_SESSION_BUS_ADDRESS");
  spec.env.erase("DISPLAY");
  spec.env.erase("WAYLAND_DISPLAY");
  env_support::RunOptions o;
  o.timeout = 120s;
  auto r = env_support::run(std::move(spec), o);
  ASSERT_TRUE(r) << r.error() << " (dbus-run-session and gnome-keyring are test packages)";
  EXPECT_TRUE(r->success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] " + std::to_string(tests) + " test"), std::string::npos)
      << r->out << r->err;
}

TEST(SecretServiceLive, VaultAgainstGnomeKeyring) {
  if (inside_session()) GTEST_SKIP() << "the session's own run";
  run_in_session("printf pw | gnome-keyring-daemon --unlock --components=secrets",
                 "SecretServiceSession.*", 2);
}

// A daemon that has no keyring yet: there is no default collection to write to.
TEST(SecretServiceLive, NoDefaultCollection) {
  if (inside_session()) GTEST_SKIP() << "the session's own run";
  run_in_session("gnome-keyring-daemon --start --components=secrets", "SecretServiceEmpty.*", 1);
}

TEST(SecretServiceEmpty, WritesFailAndReadsFindNothing) {
  if (!inside_session()) GTEST_SKIP() << "runs inside a private keyring session";
  keychain::install(keychain::secret_service());
  const auto start = std::chrono::steady_clock::now();
  auto set = vault::vault_set("GITHUB_TOKEN", "ghp_nowhere");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("keychain write failed: Secret Service: ")) << set.error();
  EXPECT_EQ(set.error().find("ghp_nowhere"), std::string::npos);
  EXPECT_EQ(vault::get_value("GITHUB_TOKEN"), std::nullopt);
  EXPECT_EQ(vault::vault_manifest(), json::array());
  EXPECT_TRUE(vault::vault_delete("GITHUB_TOKEN")) << "nothing to delete is no error";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(vault::kWriteWait) + 5s);
  keychain::install(nullptr);
}

TEST(SecretServiceSession, SetReplaceListLoseAndDelete) {
  if (!inside_session()) GTEST_SKIP() << "runs inside the private keyring session";
  keychain::install(keychain::secret_service());

  ASSERT_TRUE(vault::vault_set("GMAIL_APP_PASSWORD", "abcd efgh ijkl mnop"));
  EXPECT_EQ(vault::get_value("GMAIL_APP_PASSWORD"), "abcd efgh ijkl mnop");
  ASSERT_TRUE(vault::vault_set("GMAIL_APP_PASSWORD", "second"));
  EXPECT_EQ(vault::get_value("GMAIL_APP_PASSWORD"), "second");
  EXPECT_EQ(vault_items(), 1) << "one item per name";
  ASSERT_TRUE(vault::vault_set("GITHUB_TOKEN", "ghp_live"));
  EXPECT_EQ(run_tool({"secret-tool", "lookup", "service", "VeskelAI.Vault", "account", "GITHUB_TOKEN"}),
            "ghp_live") << "a plain generic item other tools can read";

  json listing = vault::vault_manifest();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]["name"], "GITHUB_TOKEN");
  EXPECT_EQ(listing[0]["has_value"], true);
  EXPECT_EQ(listing[1]["has_value"], true);

  // Deleted behind the vault's back.
  run_tool({"secret-tool", "clear", "service", "VeskelAI.Vault", "account", "GITHUB_TOKEN"});
  listing = vault::vault_manifest();
  EXPECT_EQ(listing[0]["has_value"], false);
  EXPECT_EQ(vault::get_value("GITHUB_TOKEN"), std::nullopt);
  ASSERT_TRUE(vault::vault_delete("GITHUB_TOKEN")) << "an absent item deletes fine";
  ASSERT_TRUE(vault::vault_delete("GMAIL_APP_PASSWORD"));
  EXPECT_EQ(vault::vault_manifest(), json::array());
  EXPECT_EQ(vault_items(), 0);

  // Another program's item, found by service alone with a bounded wait.
  run_tool({"secret-tool", "store", "--label=Claude Code", "service", "Claude Code-credentials",
            "account", "someone"},
           std::string(R"({"claudeAiOauth":{}})"));
  auto other = keychain::current()->lookup("Claude Code-credentials", std::nullopt, 5s);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(*other, R"({"claudeAiOauth":{}})");
  EXPECT_TRUE(keychain::current()->lookup("Claude Code-credentials", "nobody", 5s).error().missing);
  keychain::install(nullptr);
}

TEST(SecretServiceSession, ThroughThePlorinProgram) {
  if (!inside_session()) GTEST_SKIP() << "runs inside the private keyring session";
  test_support::PlorinProcess plorin(PLORIN_BINARY);
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  auto call = [&](const std::string& cmd, const json& args) {
    httplib::Client c("127.0.0.1", plorin.port());
    c.set_read_timeout(60);
    auto res = c.Post("/ipc/invoke", {{"X-Plorin-Token", plorin.token()}},
                      json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    return res ? json::parse(res->body) : json();
  };
  EXPECT_EQ(call("vault_set", {{"name", "VERCEL_TOKEN"}, {"value", "vcp_live"}}), (json{{"ok", nullptr}}));
  const json listing = call("vault_manifest", json::object());
  ASSERT_EQ(listing["ok"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["ok"][0]["has_value"], true);
  EXPECT_EQ(listing.dump().find("vcp_live"), std::string::npos);
  EXPECT_EQ(run_tool({"secret-tool", "lookup", "service", "VeskelAI.Vault", "account", "VERCEL_TOKEN"}),
            "vcp_live");
  EXPECT_EQ(call("vault_delete", {{"name", "VERCEL_TOKEN"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("vault_manifest", json::object()), (json{{"ok", json::array()}}));
}

}  // namespace
}  // namespace keychain_secret_service_test
