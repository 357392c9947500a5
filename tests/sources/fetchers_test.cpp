// The online-source fetchers against stand-ins of their services: request targets, headers,
// paging values, item mapping, skip rules and error texts.
#include "sources/fetchers.hpp"

#include <gtest/gtest.h>

#include "sources/google_oauth.hpp"
#include "sources/service_http.hpp"
#include "sources/sheets.hpp"
#include "sources/vault.hpp"
#include "support/keychain.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace fetchers_test {
namespace {

using nlohmann::json;
using connector::SourceItem;
using test_support::ScopedEnv;
using test_support::StandInServer;

// Joins the six compared fields with "|" so that one string states a whole expected item, and a
// mismatch shows every field at once.
std::string item_text(const SourceItem& i) {
  return fmt::format("{}|{}|{}|{}|{}|{}", i.id, i.occurred_at, i.summary, i.content, i.node_type, i.domain);
}

// Flattens a fetch result for comparison in order, and checks on the way that the two reply fields
// stay empty for these sources. EXPECT lets the remaining items be listed after a failure.
std::vector<std::string> texts(const std::vector<SourceItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    EXPECT_TRUE(i.in_reply_to.empty() && i.references.empty());
    out.push_back(item_text(i));
  }
  return out;
}

class Fetchers : public ::testing::Test {
 protected:
  // The keychain is installed for the whole process, so TearDown has to take it out again before
  // the next test brings its own. Vault entries written by a test therefore do not reach another
  // one through it.
  void SetUp() override { keychain::install(kc); }
  void TearDown() override { keychain::install(nullptr); }

  test_support::TempHome home;
  std::shared_ptr<keychain::MemoryKeychain> kc = std::make_shared<keychain::MemoryKeychain>();
  // Has to stay above the ScopedEnv members: their initialisers call service.url(), and members
  // are constructed in the order declared. Destruction runs the other way, so the addresses are
  // withdrawn before the server goes.
  StandInServer service;
  ScopedEnv github_api{connector::kGithubApiUrlEnv, service.url()};
  ScopedEnv github_web{connector::kGithubWebUrlEnv, "https://github.test"};
  ScopedEnv slack_api{connector::kSlackUrlEnv, service.url()};
  ScopedEnv vercel_api{connector::kVercelUrlEnv, service.url()};
  ScopedEnv sentry_api{connector::kSentryUrlEnv, service.url()};
  ScopedEnv stripe_api{connector::kStripeUrlEnv, service.url()};
  ScopedEnv linear_api{connector::kLinearUrlEnv, service.url()};
  ScopedEnv github_token{"GITHUB_TOKEN", "ghp_t"};
  ScopedEnv slack_token{"SLACK_BOT_TOKEN", "xoxb-t"};
  ScopedEnv vercel_token{"VERCEL_TOKEN", "vc-t"};
  ScopedEnv sentry_token{"SENTRY_AUTH_TOKEN", "sn-t"};
  ScopedEnv stripe_token{"STRIPE_API_KEY", "sk_t"};
  ScopedEnv linear_token{"LINEAR_API_KEY", "lin_t"};
};

// --- GitHub --------------------------------------------------------------------------------

TEST(GithubRepo, NamesAndPaths) {
  // Clears any web address set in the environment, so the default host github.com applies to the
  // table below.
  ScopedEnv web(connector::kGithubWebUrlEnv, std::nullopt);
  // Outer spaces, the host in its https, http, bare and git@ forms, and outer slashes are removed,
  // and so is a repeated .git: "acme/app.git.git//" loses its slashes first and then both endings.
  // An address on another host comes back unchanged, not cut down to a name that would point to a
  // different repository.
  struct Case {
    const char* in;
    const char* name;
  } cases[] = {
      {"acme/app", "acme/app"},
      {" https://github.com/acme/app.git/ ", "acme/app"},
      {"acme/app.git", "acme/app"},
      {"acme/app.git.git//", "acme/app"},
      {"git@github.com:acme/app.git", "acme/app"},
      {"http://github.com/acme/app", "acme/app"},
      {"github.com/acme/app/", "acme/app"},
      {"/acme/app/", "acme/app"},
      {"https://gitlab.com/acme/app", "https://gitlab.com/acme/app"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(connector::normalize_repo(c.in), c.name) << c.in;
  EXPECT_EQ(connector::github_web_host(), "github.com");
  EXPECT_EQ(connector::repo_path("acme/app"), "/repos/acme/app");
  // Only the first slash separates owner from name. The rest, "b/../c", is encoded as one segment,
  // so its ".." cannot climb to another API path.
  EXPECT_EQ(connector::repo_path("a/b/../c"), "/repos/a/b%2F..%2Fc");
  // Left unencoded, "?" would start the query and "#" would cut off the rest of the path.
  EXPECT_EQ(connector::repo_path("a b/c?d#"), "/repos/a%20b/c%3Fd%23");
  EXPECT_EQ(connector::repo_path("solo"), "/repos/solo");
}

TEST_F(Fetchers, GithubPullRequestsAndFailedRuns) {
  // Has every field the mapping reads. The name acme/app is taken from the end of repository_url,
  // and title and body are trimmed. The item is returned by both searches but must appear once in
  // the result.
  const json a = {{"id", 101}, {"number", 7}, {"title", " Fix login "}, {"body", " body \n"},
                  {"updated_at", "2026-01-01T00:00:00Z"}, {"repository_url", "https://api.github.test/repos/acme/app"},
                  {"pull_request", json::object()}};
  // Without pull_request the item becomes an issue instead of a work_item, and without
  // repository_url its label is just "#8".
  const json b = {{"id", 102}, {"number", 8}, {"title", "Issue"}, {"updated_at", "2026-01-02T00:00:00Z"}};
  // The number is absent and shows as #0.
  const json c = {{"id", 103}, {"title", "Mine"}, {"updated_at", "2026-01-03T00:00:00Z"},
                  {"repository_url", "acme/other"}, {"pull_request", json::object()}};
  // An id must be an integer and updated_at must not be empty, so this item and the next are
  // dropped without failing the fetch.
  const json no_id = {{"id", "104"}, {"updated_at", "2026-01-03T00:00:00Z"}};
  const json no_time = {{"id", 105}, {"updated_at", ""}};
  // A route with times 1 is used up by one request, so the first search gets a and b and the
  // second gets the other list. Run 9002 shows the defaults, "workflow" and an empty branch, while
  // run 9003.5 is dropped because its id is not an integer.
  service.set_routes(json::array({
      {{"path", "/search/issues"}, {"times", 1}, {"json", {{"items", {a, b}}}}},
      {{"path", "/search/issues"}, {"times", 1}, {"json", {{"items", {a, c, no_id, no_time}}}}},
      {{"path", "/repos/acme/app/actions/runs"},
       {"json", {{"workflow_runs",
                  {{{"id", 9001}, {"name", " Build "}, {"head_branch", "main"}, {"updated_at", "2026-01-04T00:00:00Z"},
                    {"html_url", "https://github.test/acme/app/actions/runs/9001"}},
                   {{"id", 9002}, {"updated_at", "2026-01-05T00:00:00Z"}},
                   {{"id", 9003.5}, {"updated_at", "2026-01-05T00:00:00Z"}}}}}}},
  }));
  // The address matches the web host set in the fixture, so it is reduced to acme/app before the
  // runs are requested.
  auto items = connector::fetch_github_items(" https://github.test/acme/app.git/ ");
  ASSERT_TRUE(items) << items.error();
  // Results keep request order: the review search, then the new items of the author search, then
  // the failed runs. The ci- prefix keeps run ids apart from issue ids.
  EXPECT_EQ(texts(*items), (std::vector<std::string>{
                               "101|2026-01-01T00:00:00Z|[acme/app#7] Fix login|body|work_item|code",
                               "102|2026-01-02T00:00:00Z|#8 Issue||issue|code",
                               "103|2026-01-03T00:00:00Z|[acme/other#0] Mine||work_item|code",
                               "ci-9001|2026-01-04T00:00:00Z|[acme/app] CI 실패: Build (main)|"
                               "https://github.test/acme/app/actions/runs/9001|issue|ci",
                               "ci-9002|2026-01-05T00:00:00Z|[acme/app] CI 실패: workflow ()||issue|ci",
                           }));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Decoded, the query reads "is:open is:pr review-requested:@me"; spaces, colons and the at sign
  // are all percent-encoded.
  EXPECT_EQ(requests[0].target, "/search/issues?q=is%3Aopen%20is%3Apr%20review-requested%3A%40me&per_page=30");
  EXPECT_EQ(requests[1].target, "/search/issues?q=is%3Aopen%20is%3Apr%20author%3A%40me&per_page=30");
  EXPECT_EQ(requests[2].target, "/repos/acme/app/actions/runs?status=failure&per_page=15");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer ghp_t");
    EXPECT_EQ(r.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(r.header("User-Agent"), "VeskelAI-github");
    EXPECT_EQ(r.header("X-GitHub-Api-Version"), "2022-11-28");
  }

  // No repository: the two searches only.
  service.clear_requests();
  // This route has no times, so it answers both searches. A string where the items list belongs
  // counts as no items, not as an error.
  service.set_routes(json::array({{{"path", "/search/issues"}, {"json", {{"items", "none"}}}}}));
  items = connector::fetch_github_items("  ");
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(Fetchers, GithubErrorsDropEverything) {
  // The first fetch uses up the 502 route. In the second, both searches succeed and yield an item,
  // but the unreadable runs answer still turns the whole result into an error, so a caller never
  // gets a partial list.
  service.set_routes(json::array({
      {{"path", "/search/issues"}, {"times", 1}, {"status", 502}, {"body", std::string(250, 'x')}},
      {{"path", "/search/issues"}, {"json", {{"items", json::array({{{"id", 1}, {"updated_at", "t"}}})}}}},
      {{"prefix", "/repos/"}, {"body", "not json"}},
  }));
  // The 250-character body is cut to 200 in the error text.
  EXPECT_EQ(connector::fetch_github_items("acme/app").error(), "github API 502: " + std::string(200, 'x'));
  EXPECT_TRUE(connector::fetch_github_items("acme/app").error().starts_with("github json: "));

  // With the variable unset, the gh command is the other source of a token. A PATH that holds only
  // an empty folder keeps a gh installed on the test machine from supplying one.
  test_support::TempDir empty_bin;
  ScopedEnv no_token("GITHUB_TOKEN", std::nullopt);
  ScopedEnv no_gh("PATH", empty_bin.path().string());
  EXPECT_EQ(connector::fetch_github_items("acme/app").error(),
            "no GitHub credential — add GITHUB_TOKEN to ~/.secrets/api-keys.env or run `gh auth login`");
}

// --- Slack ---------------------------------------------------------------------------------

TEST_F(Fetchers, SlackMessages) {
  // Longer than the 120 characters a summary may hold, so the test can show that only the summary
  // is cut and the content keeps all 500.
  const std::string long_text(500, 'm');
  service.set_routes(json::array({{{"path", "/api/conversations.history"},
                                   {"json", {{"ok", true},
                                             {"messages",
                                              {{{"ts", "1700000000.000100"}, {"text", "deploy failed"}},
                                               {{"ts", "abc.1"}, {"text", "epoch"}},
                                               {{"ts", "+5"}, {"text", long_text}},
                                               {{"ts", ""}, {"text", "no ts"}},
                                               {{"ts", "1.0"}, {"text", " \n "}},
                                               {{"ts", "999999999999999"}, {"text", "beyond year 9999"}},
                                               {{"text", "missing ts"}}}}}}}}));
  // The time is the part of ts before the dot: 1700000000.000100 gives 2023-11-14T22:13:20Z. "abc"
  // cannot be read and falls back to the epoch, while "+5" counts as five seconds. Messages with
  // an empty or absent ts, a blank text or a time past year 9999 are dropped.
  auto items = connector::fetch_slack_items(" C0/1&x ");
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(texts(*items),
            (std::vector<std::string>{
                "C0/1&x-1700000000.000100|2023-11-14T22:13:20Z|[Slack] deploy failed|deploy failed|issue|ops",
                "C0/1&x-abc.1|1970-01-01T00:00:00Z|[Slack] epoch|epoch|issue|ops",
                "C0/1&x-+5|1970-01-01T00:00:05Z|[Slack] " + std::string(120, 'm') + "|" + long_text + "|issue|ops",
            }));
  const auto r = service.requests().at(0);
  // The channel is trimmed and then encoded, or its "&" would start a new parameter. Item ids keep
  // the plain channel text.
  EXPECT_EQ(r.target, "/api/conversations.history?channel=C0%2F1%26x&limit=20");
  EXPECT_EQ(r.header("Authorization"), "Bearer xoxb-t");
  EXPECT_EQ(r.header("User-Agent"), "VeskelAI-slack");
}

TEST_F(Fetchers, SlackErrorsAndCredentials) {
  // Each call below consumes one route, so the order of the calls must follow the order of this
  // list. The last route has no limit and serves the remaining calls.
  service.set_routes(json::array({
      {{"path", "/api/conversations.history"}, {"times", 1}, {"json", {{"ok", false}}}},
      {{"path", "/api/conversations.history"}, {"times", 1}, {"json", {{"ok", false}, {"error", "channel_not_found"}}}},
      {{"path", "/api/conversations.history"}, {"times", 1}, {"json", {{"ok", "true"}}}},
      {{"path", "/api/conversations.history"}, {"times", 1}, {"status", 429}, {"body", std::string(300, 'r')}},
      {{"path", "/api/conversations.history"}, {"times", 1}, {"body", "<html>"}},
      {{"path", "/api/conversations.history"}, {"json", {{"ok", true}}}},
  }));
  EXPECT_EQ(connector::fetch_slack_items("C1").error(), "slack API: unknown");
  EXPECT_EQ(connector::fetch_slack_items("C1").error(), "slack API: channel_not_found");
  // The string "true" is not the boolean true, so the answer counts as a failure, and without an
  // error field the reason is "unknown".
  EXPECT_EQ(connector::fetch_slack_items("C1").error(), "slack API: unknown");
  // Slack bodies are cut at 160 characters, not at the 200 used for GitHub.
  EXPECT_EQ(connector::fetch_slack_items("C1").error(), "slack API 429: " + std::string(160, 'r'));
  EXPECT_TRUE(connector::fetch_slack_items("C1").error().starts_with("slack json: "));
  // An ok answer without a messages field is an empty result, not an error.
  EXPECT_TRUE(connector::fetch_slack_items("C1").value().empty());
  EXPECT_EQ(connector::fetch_slack_items(" \t").error(), "Slack 연결 id는 채널 ID여야 해요 (예: C0123ABCD)");

  // With the variable unset the token can come only from the vault. An absent entry and one of
  // nothing but spaces give the same error, so a blank value is never sent as a token.
  ScopedEnv no_env("SLACK_BOT_TOKEN", std::nullopt);
  EXPECT_EQ(connector::fetch_slack_items("C1").error(), "Slack 토큰 없음 — SLACK_BOT_TOKEN을 ~/.secrets/api-keys.env에 추가");
  ASSERT_TRUE(vault::vault_set("SLACK_BOT_TOKEN", "   "));
  EXPECT_EQ(connector::fetch_slack_items("C1").error(), "Slack 토큰 없음 — SLACK_BOT_TOKEN을 ~/.secrets/api-keys.env에 추가");
  ASSERT_TRUE(vault::vault_set("SLACK_BOT_TOKEN", "xoxb-vault"));
  // Drops the requests of the earlier calls, so that at(0) below is the one made with the vault
  // token.
  service.clear_requests();
  ASSERT_TRUE(connector::fetch_slack_items("C1"));
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer xoxb-vault");
}

// --- Spreadsheets --------------------------------------------------------------------------

TEST_F(Fetchers, SheetRowsShareOneTime) {
  service.set_routes(json::array({
      {{"path", "/token"}, {"oauth", "token"}, {"refresh_token", "1//sh"}, {"access_token", "ya29.sh"}},
      {{"path", "/v4/spreadsheets/1AbC/values/A1:Z500"},
       {"json", {{"values", {{"a", "b"}, json::array(), {"c"}}}}}},
  }));
  ScopedEnv id("GOOGLE_OAUTH_CLIENT_ID", "cid");
  ScopedEnv secret("GOOGLE_OAUTH_CLIENT_SECRET", "cs");
  ScopedEnv token(google_oauth::kTokenUrlEnv, service.url());
  ScopedEnv api(sheets::kBaseUrlEnv, service.url());
  ASSERT_TRUE(vault::vault_set(sheets::kVaultKey, "1//sh"));
  auto items = connector::fetch_sheets_items("1AbC");
  ASSERT_TRUE(items) << items.error();
  // The empty second row yields no item but still counts in the numbering, so the third row is
  // row3 and not row2.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].occurred_at, (*items)[1].occurred_at);
  // Twenty characters is the length of a time such as 2026-01-01T00:00:00Z. The value comes from
  // the running clock, so the test checks its length and that both rows share it.
  EXPECT_EQ((*items)[0].occurred_at.size(), 20u);
  EXPECT_EQ(item_text((*items)[1]), "row3|" + (*items)[1].occurred_at + "|c|c|record|data");
  EXPECT_EQ(connector::fetch_sheets_items("").error(), "no spreadsheet id/URL");
}

// --- Vercel, Sentry, Stripe, Linear --------------------------------------------------------

TEST_F(Fetchers, VercelFailedDeployments) {
  // dpl_2 uses the other spelling of each field: id, readyState and created. Dropped are dpl_3,
  // which did not fail, the entry without an id, and dpl_6, whose time lies past year 9999.
  service.set_routes(json::array({{{"path", "/v6/deployments"},
                                   {"json", {{"deployments",
                                              {{{"uid", "dpl_1"}, {"name", "web"}, {"state", "ERROR"}, {"createdAt", 1700000000123},
                                                {"meta", {{"githubCommitRef", "main"}}}, {"inspectorUrl", "https://v/1"}},
                                               {{"id", "dpl_2"}, {"readyState", "ERROR"}, {"created", 1700000001000}},
                                               {{"uid", "dpl_3"}, {"state", "READY"}, {"createdAt", 1}},
                                               {{"uid", "dpl_4"}, {"state", "ERROR"}},
                                               {{"uid", "dpl_5"}, {"state", "ERROR"}, {"createdAt", 1.5}, {"name", 5}},
                                               {{"state", "ERROR"}, {"createdAt", 1}},
                                               {{"uid", "dpl_6"}, {"state", "ERROR"}, {"createdAt", 999999999999999999}}}}}}}}));
  auto items = connector::fetch_vercel_items(" team_1 ");
  ASSERT_TRUE(items) << items.error();
  // Times arrive in milliseconds: 1700000000123 becomes 1700000000 seconds, hence 22:13:20. An
  // absent time and the fractional 1.5 both fall back to the epoch, a name that is not a string
  // becomes "project", and the branch with its brackets is left out when there is none.
  EXPECT_EQ(texts(*items), (std::vector<std::string>{
                               "dpl_1|2023-11-14T22:13:20Z|[web] 배포 실패 (main)|https://v/1|issue|infra",
                               "dpl_2|2023-11-14T22:13:21Z|[project] 배포 실패||issue|infra",
                               "dpl_4|1970-01-01T00:00:00Z|[project] 배포 실패||issue|infra",
                               "dpl_5|1970-01-01T00:00:00Z|[project] 배포 실패||issue|infra",
                           }));
  EXPECT_EQ(service.requests().at(0).target, "/v6/deployments?limit=20&teamId=team_1");
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer vc-t");
  EXPECT_EQ(service.requests().at(0).header("User-Agent"), "VeskelAI-vercel");
  // These ids stand for the personal account, so no teamId may be sent. The middle one shows that
  // trimming comes before the comparison.
  for (const char* personal : {"me", " personal ", ""}) {
    service.clear_requests();
    ASSERT_TRUE(connector::fetch_vercel_items(personal));
    EXPECT_EQ(service.requests().at(0).target, "/v6/deployments?limit=20") << personal;
  }
  service.clear_requests();
  // Unencoded, this id would add a parameter of its own to the request.
  ASSERT_TRUE(connector::fetch_vercel_items("a&b=c"));
  EXPECT_EQ(service.requests().at(0).target, "/v6/deployments?limit=20&teamId=a%26b%3Dc");
}

TEST_F(Fetchers, SentryUnresolvedIssues) {
  // The third entry is dropped because its id is a number, the fourth because it has no lastSeen.
  service.set_routes(json::array({{{"prefix", "/api/0/projects/"},
                                   {"json", {{{"id", "1"}, {"title", "TypeError"}, {"count", "12"}, {"lastSeen", "2026-01-01T00:00:00Z"},
                                              {"permalink", "https://s/1"}},
                                             {{"id", "2"}, {"count", 3}, {"lastSeen", "2026-01-02T00:00:00Z"}},
                                             {{"id", 3}, {"lastSeen", "2026-01-02T00:00:00Z"}},
                                             {{"id", "4"}}}}}}));
  auto items = connector::fetch_sentry_items(" acme/web/api ");
  ASSERT_TRUE(items) << items.error();
  // The count is shown only when it arrives as a string: "12" gives "(12회)", while the number 3 is
  // left out. An absent title becomes "error".
  EXPECT_EQ(texts(*items), (std::vector<std::string>{
                               "1|2026-01-01T00:00:00Z|[web/api] 에러: TypeError (12회)|https://s/1|issue|incident",
                               "2|2026-01-02T00:00:00Z|[web/api] 에러: error||issue|incident",
                           }));
  const auto r = service.requests().at(0);
  // The id splits at its first slash into the organisation acme and the project web/api, whose own
  // slash is encoded to keep it one path segment.
  EXPECT_EQ(r.target, "/api/0/projects/acme/web%2Fapi/issues/?query=is%3Aunresolved&limit=20");
  EXPECT_EQ(r.header("Authorization"), "Bearer sn-t");
  EXPECT_EQ(r.header("User-Agent"), "VeskelAI-sentry");
  EXPECT_EQ(connector::fetch_sentry_items("acme").error(), "Sentry 연결 id는 'org/project' 형태여야 해요");

  // An object where the list belongs yields no items rather than an error.
  service.set_routes(json::array({{{"prefix", "/api/0/projects/"}, {"json", {{"not", "an array"}}}}}));
  EXPECT_TRUE(connector::fetch_sentry_items("a/b").value().empty());
  // The credential is asked for before the id is looked at.
  ScopedEnv none("SENTRY_AUTH_TOKEN", std::nullopt);
  EXPECT_EQ(connector::fetch_sentry_items("acme").error(),
            "Sentry 토큰 없음 — SENTRY_AUTH_TOKEN을 ~/.secrets/api-keys.env에 추가");
}

TEST_F(Fetchers, StripeFailedAndRefundedCharges) {
  // A charge is kept if it failed or was refunded, so ch_2 counts although its status is
  // succeeded, and ch_3 is dropped. The last entry failed too, but has no id.
  service.set_routes(json::array({{{"path", "/v1/charges"},
                                   {"json", {{"data",
                                              {{{"id", "ch_1"}, {"status", "failed"}, {"amount", 1999}, {"currency", "eur"},
                                                {"created", 1700000000}, {"billing_details", {{"email", "a@b.example"}}},
                                                {"failure_message", "card declined"}},
                                               {{"id", "ch_2"}, {"status", "succeeded"}, {"refunded", true}, {"amount", 500},
                                                {"created", 1700000001}},
                                               {{"id", "ch_3"}, {"status", "succeeded"}, {"amount", 1}, {"created", 1}},
                                               {{"id", "ch_4"}, {"status", "failed"}, {"amount", 1.5}, {"currency", 7}},
                                               {{"status", "failed"}, {"created", 5}}}}}}}}));
  auto items = connector::fetch_stripe_items("ignored");
  ASSERT_TRUE(items) << items.error();
  // Amounts are in hundredths: 1999 becomes 19.99, and the currency is put in capitals. In ch_4
  // the fractional amount reads as 0.00, the currency that is not a string becomes USD and the
  // absent time becomes the epoch. The email and its brackets appear only when there is one.
  EXPECT_EQ(texts(*items), (std::vector<std::string>{
                               "ch_1|2023-11-14T22:13:20Z|[Stripe] 결제 실패: 19.99 EUR (a@b.example)|card declined|issue|revenue",
                               "ch_2|2023-11-14T22:13:21Z|[Stripe] 환불: 5.00 USD||issue|revenue",
                               "ch_4|1970-01-01T00:00:00Z|[Stripe] 결제 실패: 0.00 USD||issue|revenue",
                           }));
  // The id passed in, "ignored", has no effect on the request.
  EXPECT_EQ(service.requests().at(0).target, "/v1/charges?limit=30");
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer sk_t");
}

TEST_F(Fetchers, LinearOpenIssues) {
  // i2 lacks an identifier and a state, so its label is an empty "[]" and the state suffix is left
  // out. i3 is dropped for its empty updatedAt.
  service.set_routes(json::array({{{"path", "/graphql"},
                                   {"json", {{"data", {{"issues", {{"nodes",
                                              {{{"id", "i1"}, {"identifier", "ENG-1"}, {"title", "Crash"}, {"url", "https://l/1"},
                                                {"updatedAt", "2026-01-01T00:00:00Z"}, {"state", {{"name", "Todo"}}}},
                                               {{"id", "i2"}, {"title", "No key"}, {"updatedAt", "2026-01-02T00:00:00Z"}},
                                               {{"id", "i3"}, {"identifier", "ENG-3"}, {"updatedAt", ""}}}}}}}}}}}}));
  auto items = connector::fetch_linear_items("");
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(texts(*items), (std::vector<std::string>{
                               "i1|2026-01-01T00:00:00Z|[ENG-1] Crash · Todo|https://l/1|work_item|product",
                               "i2|2026-01-02T00:00:00Z|[] No key||work_item|product",
                           }));
  const auto r = service.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  // Linear gets the bare key, without the "Bearer " prefix the other services are sent.
  EXPECT_EQ(r.header("Authorization"), "lin_t");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "VeskelAI-linear");
  // Comparing parsed JSON ignores spacing in the body, but the query text itself has to match
  // character for character.
  EXPECT_EQ(json::parse(r.body),
            (json{{"query", "{ issues(first: 20, filter: { completedAt: { null: true }, canceledAt: { null: true } }) "
                            "{ nodes { id identifier title url updatedAt state { name } } } }"}}));
  service.set_routes(json::array({{{"path", "/graphql"}, {"json", {{"data", {{"issues", nullptr}}}}}}}));
  EXPECT_TRUE(connector::fetch_linear_items("").value().empty());
}

TEST_F(Fetchers, ServiceErrorsCredentialsAndTimeOut) {
  // One row for each service that shares the same error handling. The fetch functions have one
  // signature, so a plain function pointer is enough to run them through the same steps.
  struct Service {
    const char* name;
    connector::Items (*fetch)(const std::string&);
    const char* credential;
    const char* missing;
    const char* path;
    const char* id;
  } services[] = {
      {"vercel", connector::fetch_vercel_items, "VERCEL_TOKEN",
       "Vercel 토큰 없음 — VERCEL_TOKEN을 ~/.secrets/api-keys.env에 추가", "/v6/deployments", "me"},
      {"sentry", connector::fetch_sentry_items, "SENTRY_AUTH_TOKEN",
       "Sentry 토큰 없음 — SENTRY_AUTH_TOKEN을 ~/.secrets/api-keys.env에 추가", "/api/0/projects/o/p/issues/", "o/p"},
      {"stripe", connector::fetch_stripe_items, "STRIPE_API_KEY",
       "Stripe 토큰 없음 — STRIPE_API_KEY를 ~/.secrets/api-keys.env에 추가", "/v1/charges", ""},
      {"linear", connector::fetch_linear_items, "LINEAR_API_KEY",
       "Linear 토큰 없음 — LINEAR_API_KEY를 ~/.secrets/api-keys.env에 추가", "/graphql", ""},
  };
  // In milliseconds. It must stay well below the 3000 ms delay of the slow route, or that fetch
  // would succeed instead of timing out.
  ScopedEnv quick(connector::kServiceTimeoutEnv, "300");
  for (const auto& s : services) {
    SCOPED_TRACE(s.name);
    // Four answers, each used once and in this order by the four fetches below: a refusal with a
    // long body, one with no body, a body that is not JSON, and an answer that comes too late.
    service.set_routes(json::array({
        {{"path", s.path}, {"times", 1}, {"status", 401}, {"body", "é" + std::string(300, 'u')}},
        {{"path", s.path}, {"times", 1}, {"status", 403}},
        {{"path", s.path}, {"times", 1}, {"body", "plain text"}},
        {{"path", s.path}, {"times", 1}, {"delay_ms", 3000}, {"json", json::array()}},
    }));
    // The cut counts characters, not bytes: "é" takes two bytes in UTF-8, yet 159 more characters
    // follow it to make 160. A cut by bytes would keep only 158, and might split a character
    // elsewhere.
    EXPECT_EQ(s.fetch(s.id).error(), fmt::format("{} API 401: é{}", s.name, std::string(159, 'u')));
    // An empty body still leaves the colon and the space in place.
    EXPECT_EQ(s.fetch(s.id).error(), fmt::format("{} API 403: ", s.name));
    EXPECT_TRUE(s.fetch(s.id).error().starts_with(fmt::format("{} json: ", s.name)));
    const auto start = std::chrono::steady_clock::now();
    const auto slow = s.fetch(s.id);
    // Cut at the 300 ms time-out, well before the answer; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with(fmt::format("{} request failed: ", s.name))) << slow.error();

    // Unset only for the rest of this pass of the loop, so the vault is the remaining source. The
    // blank entry must read as no token at all.
    ScopedEnv none(s.credential, std::nullopt);
    ASSERT_TRUE(vault::vault_set(s.credential, " \t "));
    EXPECT_EQ(s.fetch(s.id).error(), s.missing);
    ASSERT_TRUE(vault::vault_set(s.credential, "from-vault"));
    // An empty object has none of the expected lists, and for Sentry is not even the expected kind
    // of value, yet each service reads it as no items.
    service.set_routes(json::array({{{"path", s.path}, {"json", json::object()}}}));
    service.clear_requests();
    EXPECT_TRUE(s.fetch(s.id).value().empty());
    const auto auth = service.requests().at(0).header("Authorization").value_or("");
    // Accepts both header forms, since Linear sends the bare key and the others put "Bearer " in
    // front.
    EXPECT_TRUE(auth == "from-vault" || auth == "Bearer from-vault") << auth;
  }
}

TEST_F(Fetchers, TheTableServesEveryKind) {
  // Fills the table that fetcher_for searches, so it has to run before the lookups. Sheets are
  // registered under two names.
  connector::install_fetchers();
  for (const char* kind : {"github", "slack", "sheets", "google-sheets", "vercel", "sentry", "stripe", "linear"})
    EXPECT_TRUE(connector::fetcher_for(kind)) << kind;
  service.set_routes(json::array({{{"path", "/v1/charges"}, {"json", {{"data", json::array()}}}}}));
  auto stripe = connector::fetcher_for("stripe");
  ASSERT_TRUE(stripe);
  // Runs the fetcher found in the table to show that the entry can be called, not just found.
  // value() throws if the fetch returned an error, which fails the test.
  EXPECT_TRUE((*stripe)({"stripe", "x", std::nullopt}).value().empty());
}

}  // namespace
}  // namespace fetchers_test
