// Google sign-in against stand-ins of the authorization and token endpoints, with a browser
// helper that asks the authorization endpoint for the URL and follows its redirect to the
// loopback listener, and the vault over the in-memory keychain.
#include "sources/google_oauth.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "sources/calendar.hpp"
#include "sources/vault.hpp"
#include "support/keychain.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace google_oauth_test {
namespace {

using nlohmann::json;
using test_support::ScopedEnv;
using test_support::StandInServer;
using namespace std::chrono_literals;

constexpr const char* kKey = "GOOGLE_CALENDAR_REFRESH_TOKEN";

// What a browser saw of one page.
struct Page {
  int status = 0;
  std::string body;
};

// Plays the user's browser: optional stray requests to the loopback first, then the
// authorization URL at the stand-in and its redirect.
class Browser {
 public:
  std::vector<std::string> strays;  // loopback targets requested before the real redirect
  bool follow = true;

  google_oauth::OpenBrowser opener() {
    return [this](const std::string& url) -> std::expected<void, std::string> {
      opened_url = url;
      thread_ = std::thread([this, url] { run(url); });
      return {};
    };
  }
  ~Browser() {
    if (thread_.joinable()) thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string opened_url;
  std::vector<Page> stray_pages;
  Page final_page;

 private:
  void run(const std::string& url) {
    test_support::RecordedRequest as_request;
    as_request.target = url.substr(url.find("/o/oauth2"));
    const std::string redirect_uri = as_request.query()["redirect_uri"];
    const int port = std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1));
    httplib::Client loopback("127.0.0.1", port);
    for (const auto& target : strays) {
      auto res = loopback.Get(target.c_str());
      stray_pages.push_back(res ? Page{res->status, res->body} : Page{});
    }
    if (!follow) return;
    const auto scheme_end = url.find("://") + 3;
    const auto path_at = url.find('/', scheme_end);
    httplib::Client auth(url.substr(0, path_at));
    auto res = auth.Get(url.substr(path_at).c_str());
    if (!res || res->status != 302) return;
    const std::string location = res->get_header_value("Location");
    // The redirect URI has no path: "http://127.0.0.1:{port}?code=…".
    std::string target = location.substr(location.find_first_of("/?", 7));
    if (target.front() == '?') target.insert(0, "/");
    auto landed = loopback.Get(target.c_str());
    if (landed) final_page = {landed->status, landed->body};
  }
  std::thread thread_;
};

class GoogleOAuthTest : public ::testing::Test {
 protected:
  void SetUp() override { keychain::install(kc); }
  void TearDown() override { keychain::install(nullptr); }

  json routes(json token_route) {
    token_route["path"] = "/token";
    token_route["oauth"] = "token";
    return json::array({{{"path", "/o/oauth2/v2/auth"}, {"oauth", "authorize"}, {"code", "4/0Ab+x%y/z"}},
                        token_route});
  }
  google_oauth::AuthorizeOptions with(Browser& b, std::chrono::milliseconds deadline = 20s) {
    google_oauth::AuthorizeOptions o;
    o.open_browser = b.opener();
    o.deadline = deadline;
    return o;
  }

  test_support::TempHome home;
  std::shared_ptr<keychain::MemoryKeychain> kc = std::make_shared<keychain::MemoryKeychain>();
  StandInServer google;
  ScopedEnv id{"GOOGLE_OAUTH_CLIENT_ID", "client-1.apps.example"};
  ScopedEnv client_secret{"GOOGLE_OAUTH_CLIENT_SECRET", "shh-client-secret"};
  ScopedEnv auth_url{google_oauth::kAuthUrlEnv, google.url()};
  ScopedEnv token_url{google_oauth::kTokenUrlEnv, google.url()};
};

TEST_F(GoogleOAuthTest, SignsInWithStateAndPkceAndStoresTheRefreshToken) {
  google.set_routes(routes({{"client_id", "client-1.apps.example"},
                            {"client_secret", "shh-client-secret"},
                            {"refresh_token", "1//refresh-abc"}}));
  Browser browser;
  // The browser asks for its favicon and a stale tab answers with another state first.
  browser.strays = {"/favicon.ico", "/?code=stolen&state=not-the-state", "/?code=x"};
  auto done = google_oauth::authorize(calendar::scope(), kKey, with(browser));
  browser.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(vault::get_value(kKey), "1//refresh-abc");
  ASSERT_EQ(browser.stray_pages.size(), 3u);
  for (const auto& p : browser.stray_pages) EXPECT_EQ(p.status, 404);
  EXPECT_EQ(browser.final_page.status, 200);
  EXPECT_NE(browser.final_page.body.find("✅ Connected to Plorin"), std::string::npos);

  const auto auth = google.requests_to("/o/oauth2/v2/auth");
  ASSERT_EQ(auth.size(), 1u);
  auto q = auth[0].query();
  EXPECT_EQ(q["client_id"], "client-1.apps.example");
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["scope"], "https://www.googleapis.com/auth/calendar.events");
  EXPECT_EQ(q["access_type"], "offline");
  EXPECT_EQ(q["prompt"], "consent");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_GE(q["state"].size(), 32u);
  EXPECT_TRUE(q["redirect_uri"].starts_with("http://127.0.0.1:"));
  EXPECT_EQ(q["redirect_uri"].find('/', 7), std::string::npos) << "no path, no trailing slash";

  const auto token = google.requests_to("/token");
  ASSERT_EQ(token.size(), 1u) << "the stale tab's code was never exchanged";
  const auto form = token[0].form();
  std::vector<std::string> keys;
  for (const auto& [k, v] : form) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "client_id", "client_secret", "redirect_uri",
                                            "grant_type", "code_verifier"}));
  EXPECT_EQ(form[0].second, "4/0Ab+x%y/z") << "decoded from the redirect, encoded again";
  EXPECT_EQ(test_support::pkce_challenge(form[5].second), q["code_challenge"]);

  // A second sign-in for the same key replaces the token.
  google.set_routes(routes({{"refresh_token", "1//refresh-def"}}));
  Browser again;
  ASSERT_TRUE(google_oauth::authorize(calendar::scope(), kKey, with(again)));
  EXPECT_EQ(vault::get_value(kKey), "1//refresh-def");
}

TEST_F(GoogleOAuthTest, FailuresLeaveTheVaultAsItWas) {
  ASSERT_TRUE(vault::vault_set(kKey, "1//old"));
  struct Case {
    const char* name;
    json auth_route;
    json token_route;
    std::string error_start;
    std::string page;
  } cases[] = {
      {"denied", {{"deny", true}}, json::object(), "redirect carried no ?code= (consent denied?)",
       "No authorization code received."},
      {"exchange refused", json::object(), {{"client_secret", "another"}}, "token endpoint: HTTP 400: ",
       "Sign-in failed."},
      {"no refresh token", json::object(), {{"refresh_token", nullptr}},
       "Google returned no refresh_token — revoke prior access at myaccount.google.com/permissions and retry",
       "Sign-in failed."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = routes(c.token_route);
    r[0].update(c.auth_route);
    google.set_routes(r);
    google.clear_requests();
    Browser browser;
    auto done = google_oauth::authorize(calendar::scope(), kKey, with(browser));
    browser.join();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
    EXPECT_NE(browser.final_page.body.find(c.page), std::string::npos) << browser.final_page.body;
    EXPECT_EQ(vault::get_value(kKey), "1//old");
    for (const char* secret : {"shh-client-secret", "4/0Ab"})
      EXPECT_EQ(done.error().find(secret), std::string::npos) << secret;
    for (const auto& t : google.requests_to("/token"))
      for (const auto& [k, v] : t.form())
        if (k == "code_verifier") {
          EXPECT_EQ(done.error().find(v), std::string::npos);
        }
  }
}

TEST_F(GoogleOAuthTest, EndsAtTheDeadlineAndChecksTheClientFirst) {
  Browser idle;
  idle.follow = false;
  const auto start = std::chrono::steady_clock::now();
  auto late = google_oauth::authorize(calendar::scope(), kKey, with(idle, 1s));
  EXPECT_EQ(late.error(), "timed out waiting for Google authorization (1s)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  google_oauth::AuthorizeOptions failing;
  failing.open_browser = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  };
  EXPECT_EQ(google_oauth::authorize(calendar::scope(), kKey, failing).error(),
            "could not open browser: No such file or directory");
  {
    ScopedEnv blank("GOOGLE_OAUTH_CLIENT_SECRET", "   ");
    EXPECT_EQ(google_oauth::authorize(calendar::scope(), kKey, failing).error(),
              "GOOGLE_OAUTH_CLIENT_SECRET not set (~/.secrets/api-keys.env)");
    // The credentials file stands in for a blank variable.
    test_support::write_file(home.path() / ".secrets/api-keys.env",
                             "GOOGLE_OAUTH_CLIENT_SECRET =nope\nexport GOOGLE_OAUTH_CLIENT_SECRET=no\n"
                             "GOOGLE_OAUTH_CLIENT_SECRET=\"\"\nGOOGLE_OAUTH_CLIENT_SECRET=\"from-file\"\n");
    EXPECT_EQ(google_oauth::secret("GOOGLE_OAUTH_CLIENT_SECRET"), "from-file");
  }
  ScopedEnv no_id("GOOGLE_OAUTH_CLIENT_ID", std::nullopt);
  EXPECT_EQ(google_oauth::authorize(calendar::scope(), kKey, failing).error(),
            "GOOGLE_OAUTH_CLIENT_ID not set (~/.secrets/api-keys.env)");
  EXPECT_TRUE(google.requests().empty());
}

TEST_F(GoogleOAuthTest, RefreshTradesTheStoredTokenForAnAccessToken) {
  google.set_routes(routes({{"refresh_token", "1//stored"}, {"access_token", "ya29.fresh"}}));
  EXPECT_EQ(google_oauth::access_token(kKey).error(), "not authorized yet — run Authorize first");
  ASSERT_TRUE(vault::vault_set(kKey, "  "));
  EXPECT_EQ(google_oauth::access_token(kKey).error(), "not authorized yet — run Authorize first");
  EXPECT_TRUE(google.requests().empty());

  ASSERT_TRUE(vault::vault_set(kKey, "1//stored"));
  EXPECT_EQ(google_oauth::access_token(kKey), "ya29.fresh");
  const auto form = google.requests_to("/token").at(0).form();
  EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{{"refresh_token", "1//stored"},
                                                                    {"client_id", "client-1.apps.example"},
                                                                    {"client_secret", "shh-client-secret"},
                                                                    {"grant_type", "refresh_token"}}));

  ASSERT_TRUE(vault::vault_set(kKey, "1//revoked"));
  auto revoked = google_oauth::access_token(kKey);
  EXPECT_TRUE(revoked.error().starts_with("token endpoint: HTTP 400: {\"error\":")) << revoked.error();
  EXPECT_EQ(revoked.error().find("1//revoked"), std::string::npos);

  google.set_routes(json::array({{{"path", "/token"}, {"json", {{"token_type", "Bearer"}}}}}));
  EXPECT_EQ(google_oauth::access_token(kKey).error(), "refresh returned no access_token (re-authorize?)");
  google.set_routes(json::array({{{"path", "/token"}, {"json", {{"access_token", ""}}}}}));
  EXPECT_EQ(google_oauth::access_token(kKey), "");
  google.set_routes(json::array({{{"path", "/token"}, {"body", "<html>"}}}));
  EXPECT_TRUE(google_oauth::access_token(kKey).error().starts_with("token json: "));
}

TEST(GoogleOAuthText, PercentCodingAndTheCodeOfARedirect) {
  EXPECT_EQ(google_oauth::percent_encode("a b/c~"), "a%20b%2Fc~");
  struct Decode {
    const char* in;
    const char* out;
  } decodes[] = {{"a%2Fb+c", "a/b c"}, {"%41", "A"}, {"%zz%4", "%zz%4"}, {"%", "%"},
                 {"%FF", "\xef\xbf\xbd"}, {"%e2%9c%85", "✅"}};
  for (const auto& d : decodes) EXPECT_EQ(google_oauth::percent_decode(d.in), d.out) << d.in;

  struct Query {
    const char* target;
    std::optional<std::string> code;
  } queries[] = {
      {"/?code=4%2F0A+b&scope=x", "4/0A b"},
      {"/?code&code=x", std::nullopt},
      {"/?code=", ""},
      {"/favicon.ico", std::nullopt},
      {"/?error=access_denied", std::nullopt},
      {"/?state=s&code=c?code=d", "c"},
      {"/?codex=1&code=2", "2"},
  };
  for (const auto& q : queries) EXPECT_EQ(google_oauth::query_value(q.target, "code"), q.code) << q.target;

  const auto a = google_oauth::make_pkce(), b = google_oauth::make_pkce();
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.challenge, test_support::pkce_challenge(a.verifier));
  // SHA-256 of "abc", base64url without padding.
  EXPECT_EQ(google_oauth::s256("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

}  // namespace
}  // namespace google_oauth_test
