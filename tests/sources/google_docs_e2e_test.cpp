// The Google sign-in, calendar source and document commands through the real headless program,
// pointed at a stand-in of Google's endpoints. The sign-in runs in a private D-Bus session with
// gnome-keyring (the refresh token lands in a real Secret Service); the outer test starts the
// session and runs the inner test of this program inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/env_support.hpp"
#include "support/eventually.hpp"
#include "support/ipc_call.hpp"
#include "support/plorin_process.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace google_docs_e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::StandInServer;

constexpr const char* kInner = "PLORIN_GOOGLE_KEYRING_SESSION";

// An opener that logs its argument and, for a URL, plays the browser: it follows the
// authorization endpoint's redirect to the program's loopback listener.
fs::path write_opener(const fs::path& dir) {
  const fs::path script = dir / "opener.sh";
  test_support::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened.log").string() +
                                       "'\ncase \"$1\" in http*) exec curl -s -L --max-time 30 -o /dev/null \"$1\";; esac\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

json google_routes() {
  return json::array({
      {{"path", "/o/oauth2/v2/auth"}, {"oauth", "authorize"}, {"code", "4/e2e-code"}},
      {{"path", "/token"}, {"oauth", "token"}, {"client_id", "cid-e2e"}, {"client_secret", "cs-e2e"},
       {"refresh_token", "1//e2e-refresh"}, {"access_token", "ya29.e2e"}},
      {{"path", "/calendar/v3/calendars/primary/events"},
       {"json", {{"items", {{{"id", "ev1"}, {"start", {{"date", "2026-04-01"}}}, {"summary", "Board meeting"}}}}}}},
  });
}

std::vector<std::pair<std::string, std::string>> program_env(const StandInServer& google, const fs::path& opener) {
  return {{"GOOGLE_OAUTH_CLIENT_ID", "cid-e2e"},
          {"GOOGLE_OAUTH_CLIENT_SECRET", "cs-e2e"},
          {"PLORIN_GOOGLE_OAUTH_URL", google.url()},
          {"PLORIN_GOOGLE_TOKEN_URL", google.url()},
          {"PLORIN_GOOGLE_CALENDAR_URL", google.url()},
          {"PLORIN_GOOGLE_SHEETS_URL", google.url()},
          {"PLORIN_OPENER", opener.string()}};
}

TEST(GoogleAndDocsEndToEnd, DocumentCommandsAndASignInWithoutAKeychain) {
  test_support::TempDir work;
  StandInServer google(google_routes());
  const fs::path opener = write_opener(work.path());
  auto env = program_env(google, opener);
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work.path() / "no-bus").string());
  test_support::PlorinProcess plorin(PLORIN_BINARY, {}, env);
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  auto invoke = [&](const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke(plorin, cmd, args, 60);
  };

  // Documents.
  const fs::path doc = work.path() / "notes.md";
  test_support::write_file(doc, "hello");
  EXPECT_EQ(invoke("doc_connect", {{"startupId", "acme"}, {"path", "notes.md"}}),
            (json{{"err", "document path must be absolute: notes.md"}}));
  const json connected = invoke("doc_connect", {{"startupId", "acme"}, {"path", " " + work.path().string() + "/./notes.md"}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  EXPECT_EQ(connected["ok"]["path"], doc.string());
  EXPECT_EQ(invoke("doc_list")["ok"].size(), 1u);
  EXPECT_EQ(invoke("doc_read", {{"path", doc.string()}}), (json{{"ok", "hello"}}));
  EXPECT_EQ(invoke("doc_read", {{"path", "/etc/hostname"}}), (json{{"err", "not a connected document"}}));
  EXPECT_EQ(invoke("doc_versions", {{"path", doc.string()}}), (json{{"ok", json::array()}}));
  EXPECT_EQ(invoke("doc_open", {{"path", doc.string()}}), (json{{"ok", nullptr}}));
  test_support::eventually([&] { return !test_support::read_file(work.path() / "opened.log").empty(); });
  EXPECT_EQ(test_support::read_file(work.path() / "opened.log"), doc.string() + "\n");
  EXPECT_NE(invoke("doc_read", json::object())["err"].get<std::string>().find("missing required key path"),
            std::string::npos);

  // A sign-in runs the whole browser flow, then meets a keychain that cannot store the token.
  for (const char* cmd : {"calendar_auth_start", "sheets_auth_start"}) {
    const json signed_in = invoke(cmd);
    ASSERT_TRUE(signed_in.contains("err")) << cmd << signed_in.dump();
    EXPECT_TRUE(signed_in["err"].get<std::string>().starts_with("keychain write failed: ")) << signed_in.dump();
    EXPECT_EQ(signed_in.dump().find("1//e2e-refresh"), std::string::npos);
  }
  EXPECT_EQ(google.requests_to("/token").size(), 2u) << "both exchanges passed the stand-in's PKCE check";
  EXPECT_EQ(invoke("connector_sync", {{"startupId", "acme"}, {"source", "calendar"}}),
            (json{{"err", "not authorized yet — run Authorize first"}}));
}

void run_in_keyring_session(const std::string& filter) {
  test_support::TempDir home;
  const fs::path run = home.path() / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  char self[4096] = {0};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto spec = env_support::child_spec(
      {"dbus-run-session", "--", "sh", "-c",
       "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec \"$0\" --gtest_filter='" +
           filter + "'",
       self});
  spec.env["HOME"] = home.path().string();
  spec.env["XDG_DATA_HOME"] = (home.path() / "data").string();
  spec.env["XDG_RUNTIME_DIR"] = run.string();
  spec.env[kInner] = "1";
  spec.env.erase("DBUS_SESSION_BUS_ADDRESS");
  env_support::RunOptions o;
  o.timeout = 150s;
  auto r = env_support::run(std::move(spec), o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out << r->err;
}

TEST(GoogleAndDocsEndToEnd, SignInStoresTheTokenAndTheCalendarSyncs) {
  if (std::getenv(kInner)) GTEST_SKIP() << "the session's own run";
  run_in_keyring_session("GoogleKeyringSession.*");
}

TEST(GoogleKeyringSession, SignInThenSync) {
  if (!std::getenv(kInner)) GTEST_SKIP() << "runs inside the private keyring session";
  test_support::TempDir work;
  StandInServer google(google_routes());
  test_support::PlorinProcess plorin(PLORIN_BINARY, {}, program_env(google, write_opener(work.path())));
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  EXPECT_EQ(test_support::invoke(plorin, "calendar_auth_start", json::object(), 90),
            (json{{"ok", {{"connected", true}}}}));
  const json manifest = test_support::invoke_ok(plorin, "vault_manifest");
  ASSERT_EQ(manifest.size(), 1u) << manifest.dump();
  EXPECT_EQ(manifest[0]["name"], "GOOGLE_CALENDAR_REFRESH_TOKEN");
  EXPECT_EQ(manifest[0]["has_value"], true);

  // The on-demand source, so the auto-sync timer (which walks connections) cannot race it.
  EXPECT_EQ(test_support::invoke_ok(plorin, "connector_sync", {{"startupId", "acme"}, {"source", "calendar"}}),
            (json{{"added", 1}}));
  EXPECT_EQ(test_support::invoke_ok(plorin, "list_scopes"), (json{{{"count", 1}, {"id", "acme"}}}));
  const auto events = google.requests_to("/calendar/v3/calendars/primary/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].header("Authorization"), "Bearer ya29.e2e");
  const auto refresh = google.requests_to("/token").back().form();
  EXPECT_EQ(refresh.at(0), (std::pair<std::string, std::string>{"refresh_token", "1//e2e-refresh"}));
}

}  // namespace
}  // namespace google_docs_e2e_test
