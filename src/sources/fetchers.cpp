/*
 * Turns the JSON answers of online services into one common list of SourceItem. Apart from
 * spreadsheets, whose rows come from sheets::fetch_sheet_rows, a fetcher finds its credential,
 * sends its request, walks the array it expects and skips entries without an id or a usable time.
 * A missing array counts as an empty result, while a failed request ends the run with its error
 * text and drops what was gathered before it. The fetchers share the small helpers at the top and
 * keep no state between runs. install_fetchers puts them into the fetcher table, so it has to run
 * before a source is looked up there.
 */
#include "sources/fetchers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <set>

#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "sources/mail_parse.hpp"
#include "sources/service_http.hpp"
#include "sources/sheets.hpp"
#include "sources/vault.hpp"
#include "sources/json_fields.hpp"

namespace connector {

using json = nlohmann::json;

namespace {

// A whole number that fits a signed 64-bit value.
std::optional<std::int64_t> int_of(const json* v) {
  // A number written with a fraction, even 12.0, is a float to the JSON library and gives nothing
  // here.
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The parser stores non-negative whole numbers as unsigned, so 9223372036854775808 passes the
  // integer test above but would turn negative in the signed read below. It is refused instead.
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v->get<std::int64_t>();
}

// The first key, or the fallback only when the first is absent.
const json* either(const json& object, std::string_view key, std::string_view fallback) {
  // Presence alone decides. With "READY" under the first key and "ERROR" under the fallback, the
  // result is "READY", and the second value is not looked at.
  const json* v = member(object, key);
  return v ? v : member(object, fallback);
}

// Changes only the letters a to z, so the result does not depend on the locale and the bytes of
// multi-byte characters pass through untouched.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// An empty text stands for a time that cannot be written as a date. Callers test for it and skip
// the entry, so one bad time costs one item and not the whole run.
std::string epoch_seconds_text(std::int64_t seconds) {
  return mail_parse::rfc3339_from_unix(seconds).value_or("");
}

std::string epoch_ms_text(std::int64_t ms) {
  // Rounded down, so -1 ms is the last second of 1969.
  std::int64_t s = ms / 1000;
  // Integer division truncates toward zero: -1500 ms gives -1 with a remainder of -500, and this
  // step moves it down to -2. For 1500 ms the remainder is positive and the result stays 1.
  if (ms % 1000 < 0) --s;
  return epoch_seconds_text(s);
}

// Fills the SourceItem by position and leaves its fifth and sixth fields empty. The first four
// parameters are all strings, so swapping two of them still compiles; keep the order id, time,
// summary, content.
SourceItem item(std::string id, std::string occurred_at, std::string summary, std::string content,
                const char* node_type, const char* domain) {
  return SourceItem{std::move(id), std::move(occurred_at), std::move(summary), std::move(content),
                    "", "", node_type, domain};
}

// The four services of one request each, with their User-Agent and error wording: the body of
// an error status is quoted to 160 characters.
std::expected<json, std::string> service_json(std::string_view service, http_client::Request request) {
  // The request was taken by value, so the added header touches only this function's own object.
  // The same service name goes into the header and into the error wording.
  request.headers.insert(request.headers.begin(), {"User-Agent", fmt::format("VeskelAI-{}", service)});
  return request_json(service, request, 160);
}

}  // namespace

// What secret() finds hides a vault entry of the same name. The vault value is trimmed only for
// the blank test and returned with any surrounding space intact. GitHub does not come through
// here; its fetcher asks github_token().
std::optional<std::string> service_credential(std::string_view name) {
  if (auto v = secret(name)) return v;
  auto stored = vault::get_value(name);
  if (stored && !graph_index::trim_unicode_space(*stored).empty()) return stored;
  return std::nullopt;
}

// --- GitHub ----------------------------------------------------------------------------------

std::expected<json, std::string> github_get(const std::string& url, const http_client::Pairs& query,
                                            const std::string& token) {
  // The API version is pinned by a header, so the shape of the answers read below does not move
  // with the service's default version. No quote length is passed, unlike in service_json, so
  // request_json's own default applies.
  return request_json("github", service_request("GET", url,
                                                {{"Authorization", "Bearer " + token},
                                                 {"Accept", "application/vnd.github+json"},
                                                 {"User-Agent", "VeskelAI-github"},
                                                 {"X-GitHub-Api-Version", "2022-11-28"}},
                                                query));
}

std::string github_web_host() {
  // The text needs a name of its own because url below is only a view into it.
  const std::string setting = github_web_url();
  std::string_view url = setting;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find('/')));
}

// Peels the address from the outside in, working on a view of the caller's text and copying only
// at the end. Trailing slashes go first, since otherwise the ".git" in "octo/app.git/" would not
// be at the end when it is tested. Input that holds nothing but an address prefix or slashes comes
// out empty, which fetch_github_items takes as no repository.
std::string normalize_repo(std::string_view raw) {
  std::string_view s = graph_index::trim_unicode_space(raw);
  while (s.ends_with('/')) s.remove_suffix(1);
  const std::string host = github_web_host();
  // The host comes from the setting, so addresses on a self-hosted server are recognised as well.
  // At most one prefix is removed: with "git@" + host + ":octo/app.git" this leaves
  // "octo/app.git", and the later steps make it "octo/app".
  for (const std::string& prefix : {"https://" + host + "/", "http://" + host + "/", host + "/", "git@" + host + ":"}) {
    if (s.starts_with(prefix)) {
      s.remove_prefix(prefix.size());
      break;
    }
  }
  while (s.ends_with(".git")) s.remove_suffix(4);
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  // Slashes are stripped again after ".git" because its removal can uncover one: "octo/app/.git"
  // becomes "octo/app/" and then "octo/app".
  return std::string(s);
}

// Only the first slash separates owner and name. Both parts are encoded on their own so that the
// separating slash stays a real path separator. Text without a slash becomes a single path
// segment.
std::string repo_path(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return "/repos/" + http_client::percent_encode(repo);
  return fmt::format("/repos/{}/{}", http_client::percent_encode(repo.substr(0, slash)),
                     http_client::percent_encode(repo.substr(slash + 1)));
}

// Runs two searches and then, if a repository is given, a listing of failed workflow runs, all
// with one token. The requests are made in turn, and an error in any of them returns at once
// without the items already collected.
Items fetch_github_items(const std::string& repo) {
  const auto token = github_token();
  if (!token)
    return std::unexpected(std::string(
        "no GitHub credential — add GITHUB_TOKEN to ~/.secrets/api-keys.env or run `gh auth login`"));
  std::vector<SourceItem> items;
  // A pull request can match both searches, so ids already added are remembered. The first one
  // wins, which keeps the entry from the review search and its place in the list.
  std::set<std::string> seen;
  auto add = [&](SourceItem i) {
    if (seen.insert(i.id).second) items.push_back(std::move(i));
  };
  const std::string api = github_api_url();
  // The order of the two searches sets the order of the result: reviews waiting for the user come
  // ahead of the user's own pull requests. "@me" is resolved by GitHub from the token.
  for (const char* q : {"is:open is:pr review-requested:@me", "is:open is:pr author:@me"}) {
    auto answer = github_get(api + "/search/issues", {{"q", q}, {"per_page", "30"}}, *token);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const json* results = member(*answer, "items");
    // An answer without a result array skips only this search; the other search and the workflow
    // runs still go ahead.
    if (!results || !results->is_array()) continue;
    for (const json& r : *results) {
      const auto id = int_of(member(r, "id"));
      const std::string updated = str_of(member(r, "updated_at"));
      // The id is needed to tell duplicates apart and the time to date the item, so an entry
      // lacking either is dropped. A missing number is tolerated and shown as #0.
      if (!id || updated.empty()) continue;
      const std::int64_t number = int_of(member(r, "number")).value_or(0);
      const std::string title = trimmed(str_of(member(r, "title")));
      std::string repository = str_of(member(r, "repository_url"));
      // Keeps what follows "/repos/", 7 characters long, so a URL ending in "/repos/octo/app"
      // gives "octo/app" and the summary reads "[octo/app#12] Title". The last occurrence is used,
      // which leaves any path before it out of account.
      if (const auto at = repository.rfind("/repos/"); at != std::string::npos)
        repository = repository.substr(at + 7);
      std::string summary = repository.empty() ? fmt::format("#{} {}", number, title)
                                               : fmt::format("[{}#{}] {}", repository, number, title);
      // GitHub's issue search returns issues and pull requests in one shape, and the pull_request
      // member is what marks the latter.
      add(item(std::to_string(*id), updated, std::move(summary), trimmed(str_of(member(r, "body"))),
               member(r, "pull_request") ? "work_item" : "issue", "code"));
    }
  }
  const std::string name = normalize_repo(repo);
  // Without a repository the search results are the whole answer, not an error.
  if (name.empty()) return items;
  auto answer = github_get(api + repo_path(name) + "/actions/runs",
                           {{"status", "failure"}, {"per_page", "15"}}, *token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json* runs = member(*answer, "workflow_runs");
  if (!runs || !runs->is_array()) return items;
  for (const json& run : *runs) {
    const auto id = int_of(member(run, "id"));
    const std::string updated = str_of(member(run, "updated_at"));
    if (!id || updated.empty()) continue;
    const json* run_name = member(run, "name");
    // The type is checked before get, which throws on a value that is not a string. The word
    // "workflow" stands in for a missing name.
    const std::string workflow = run_name && run_name->is_string() ? trimmed(run_name->get<std::string>()) : "workflow";
    // The "ci-" prefix keeps run ids apart from the plain numeric ids of the searches, which share
    // the same seen set. Run 42 becomes "ci-42" and cannot be dropped as a duplicate of search
    // result 42.
    add(item(fmt::format("ci-{}", *id), updated,
             fmt::format("[{}] CI 실패: {} ({})", name, workflow, str_of(member(run, "head_branch"))),
             str_of(member(run, "html_url")), "issue", "ci"));
  }
  return items;
}

// --- Slack -----------------------------------------------------------------------------------

Items fetch_slack_items(const std::string& channel) {
  const auto token = service_credential("SLACK_BOT_TOKEN");
  if (!token) return std::unexpected(std::string("Slack 토큰 없음 — SLACK_BOT_TOKEN을 ~/.secrets/api-keys.env에 추가"));
  const std::string id = trimmed(channel);
  if (id.empty()) return std::unexpected(std::string("Slack 연결 id는 채널 ID여야 해요 (예: C0123ABCD)"));
  // Calls request_json directly, with the User-Agent and the 160 character quote that service_json
  // would have supplied.
  auto answer = request_json(
      "slack",
      service_request("GET", slack_url() + "/api/conversations.history",
                      {{"Authorization", "Bearer " + *token}, {"User-Agent", "VeskelAI-slack"}},
                      {{"channel", id}, {"limit", "20"}}),
      160);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Slack reports most API failures with a successful HTTP status and "ok": false, so the
  // request's own error check is not enough. Anything but a real boolean true counts as failure.
  const json* ok = member(*answer, "ok");
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    const json* error = member(*answer, "error");
    return std::unexpected(fmt::format("slack API: {}", error && error->is_string() ? error->get<std::string>() : "unknown"));
  }
  std::vector<SourceItem> items;
  const json* messages = member(*answer, "messages");
  if (!messages || !messages->is_array()) return items;
  for (const json& m : *messages) {
    const std::string ts = str_of(member(m, "ts"));
    const std::string body = str_of(member(m, "text"));
    if (ts.empty() || graph_index::trim_unicode_space(body).empty()) continue;
    // A Slack ts such as "1700000000.000100" is seconds, a dot and a sequence part. Only the
    // seconds are used for the date; without a dot the whole text is taken.
    const std::string_view whole = std::string_view(ts).substr(0, ts.find('.'));
    std::int64_t seconds = 0;
    // std::from_chars does not accept a leading plus sign, so it is removed by hand first.
    std::string_view digits = whole.starts_with('+') ? whole.substr(1) : whole;
    if (whole.starts_with('+') && digits.starts_with('-')) digits = {};  // "+-1" is no number
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // The number must fill the whole text: "12x" stops early and counts as 0, as do an empty text
    // and a value too large for 64 bits. The message is then dated from second 0 and not dropped
    // for its ts.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) seconds = 0;
    const auto when = mail_parse::rfc3339_from_unix(seconds);
    if (!when) continue;
    // The full ts, sequence part included, goes into the id so that two messages of the same
    // second stay distinct, and the channel keeps equal ts values of different channels apart. The
    // summary is cut to 120 characters while the content holds the whole text.
    items.push_back(item(fmt::format("{}-{}", id, ts), *when,
                         "[Slack] " + http_client::first_chars(body, 120), body, "issue", "ops"));
  }
  return items;
}

// --- Spreadsheets ----------------------------------------------------------------------------

Items fetch_sheets_items(const std::string& id_or_url) {
  // Rows get this one shared time as their date. It is read before the request, so the time spent
  // fetching is not included.
  const std::string now = capture::now_rfc3339();
  auto rows = sheets::fetch_sheet_rows(id_or_url);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SourceItem> items;
  // The strings are moved out of the rows, which are not used again. The row's label serves as the
  // item id.
  for (auto& row : *rows)
    items.push_back(item(std::move(row.label), now, std::move(row.text), std::move(row.again), "record", "data"));
  return items;
}

// --- Vercel, Sentry, Stripe, Linear ----------------------------------------------------------

Items fetch_vercel_items(const std::string& id) {
  const auto token = service_credential("VERCEL_TOKEN");
  if (!token) return std::unexpected(std::string("Vercel 토큰 없음 — VERCEL_TOKEN을 ~/.secrets/api-keys.env에 추가"));
  http_client::Pairs query{{"limit", "20"}};
  const std::string team = trimmed(id);
  // An empty id, "me" and "personal" all mean the token's own account, for which no teamId may be
  // sent. Any other text is passed on as a team id.
  if (!team.empty() && team != "me" && team != "personal") query.emplace_back("teamId", team);
  auto answer = service_json("vercel", service_request("GET", vercel_url() + "/v6/deployments",
                                                       {{"Authorization", "Bearer " + *token}}, query));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<SourceItem> items;
  const json* deployments = member(*answer, "deployments");
  if (!deployments || !deployments->is_array()) return items;
  for (const json& d : *deployments) {
    // The filter runs here, after the service has applied its limit of 20. The result therefore
    // holds the failures among the latest 20 deployments, not the latest 20 failures.
    if (str_of(either(d, "state", "readyState")) != "ERROR") continue;
    std::string uid = str_of(either(d, "uid", "id"));
    // A missing creation time counts as 0 ms, so the entry is dated from the epoch; it is skipped
    // only if the conversion gives an empty text.
    std::string when = epoch_ms_text(int_of(either(d, "createdAt", "created")).value_or(0));
    if (uid.empty() || when.empty()) continue;
    const json* name = member(d, "name");
    const json* meta = member(d, "meta");
    const std::string ref = meta ? str_of(member(*meta, "githubCommitRef")) : std::string();
    items.push_back(item(std::move(uid), std::move(when),
                         fmt::format("[{}] 배포 실패{}", name && name->is_string() ? name->get<std::string>() : "project",
                                     ref.empty() ? "" : fmt::format(" ({})", ref)),
                         str_of(member(d, "inspectorUrl")), "issue", "infra"));
  }
  return items;
}

Items fetch_sentry_items(const std::string& id) {
  const auto token = service_credential("SENTRY_AUTH_TOKEN");
  if (!token)
    return std::unexpected(std::string("Sentry 토큰 없음 — SENTRY_AUTH_TOKEN을 ~/.secrets/api-keys.env에 추가"));
  // Splits at the first slash: "acme/web" gives org "acme" and project "web". A further slash
  // stays in the project part and is encoded with it.
  const std::string full = trimmed(id);
  const auto slash = full.find('/');
  if (slash == std::string::npos) return std::unexpected(std::string("Sentry 연결 id는 'org/project' 형태여야 해요"));
  const std::string org = full.substr(0, slash), project = full.substr(slash + 1);
  auto answer = service_json(
      "sentry", service_request("GET",
                                fmt::format("{}/api/0/projects/{}/{}/issues/", sentry_url(),
                                            http_client::percent_encode(org), http_client::percent_encode(project)),
                                {{"Authorization", "Bearer " + *token}},
                                {{"query", "is:unresolved"}, {"limit", "20"}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<SourceItem> items;
  // Sentry answers with a bare array at the top level, so there is no member to look up first.
  if (!answer->is_array()) return items;
  for (const json& issue : *answer) {
    std::string issue_id = str_of(member(issue, "id"));
    std::string when = str_of(member(issue, "lastSeen"));
    if (issue_id.empty() || when.empty()) continue;
    const json* title = member(issue, "title");
    const std::string count = str_of(member(issue, "count"));
    items.push_back(item(std::move(issue_id), std::move(when),
                         fmt::format("[{}] 에러: {}{}", project,
                                     title && title->is_string() ? title->get<std::string>() : "error",
                                     count.empty() ? "" : fmt::format(" ({}회)", count)),
                         str_of(member(issue, "permalink")), "issue", "incident"));
  }
  return items;
}

// The connection id is ignored, as the key alone decides which account is read.
Items fetch_stripe_items(const std::string&) {
  const auto key = service_credential("STRIPE_API_KEY");
  if (!key) return std::unexpected(std::string("Stripe 토큰 없음 — STRIPE_API_KEY를 ~/.secrets/api-keys.env에 추가"));
  auto answer = service_json("stripe", service_request("GET", stripe_url() + "/v1/charges",
                                                       {{"Authorization", "Bearer " + *key}}, {{"limit", "30"}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<SourceItem> items;
  const json* data = member(*answer, "data");
  if (!data || !data->is_array()) return items;
  for (const json& charge : *data) {
    const json* refunded_v = member(charge, "refunded");
    // get<bool> throws on another type, so the type is tested first; a missing or odd value counts
    // as not refunded.
    const bool refunded = refunded_v && refunded_v->is_boolean() && refunded_v->get<bool>();
    // Filtering happens after the limit of 30, so a run may return few items or none. A charge
    // that is both failed and refunded is labelled as a refund below.
    if (str_of(member(charge, "status")) != "failed" && !refunded) continue;
    std::string charge_id = str_of(member(charge, "id"));
    std::string when = epoch_seconds_text(int_of(member(charge, "created")).value_or(0));
    if (charge_id.empty() || when.empty()) continue;
    const json* currency = member(charge, "currency");
    const json* billing = member(charge, "billing_details");
    const std::string email = billing ? str_of(member(*billing, "email")) : std::string();
    const double amount = static_cast<double>(int_of(member(charge, "amount")).value_or(0)) / 100.0;
    items.push_back(item(
        std::move(charge_id), std::move(when),
        fmt::format("[Stripe] {}: {:.2f} {}{}", refunded ? "환불" : "결제 실패", amount,
                    ascii_upper(currency && currency->is_string() ? currency->get<std::string>() : "usd"),
                    email.empty() ? "" : fmt::format(" ({})", email)),
        str_of(member(charge, "failure_message")), "issue", "revenue"));
  }
  return items;
}

Items fetch_linear_items(const std::string&) {
  const auto key = service_credential("LINEAR_API_KEY");
  if (!key) return std::unexpected(std::string("Linear 토큰 없음 — LINEAR_API_KEY를 ~/.secrets/api-keys.env에 추가"));
  // The key is sent as it is, without the "Bearer " prefix the other services use.
  auto request = service_request("POST", linear_url() + "/graphql",
                                 {{"Authorization", *key}, {"Content-Type", "application/json"}});
  // The GraphQL text is wrapped as a JSON string, and dump() does the escaping. The fields named
  // here are the ones read below, so a new one has to be added in both places.
  request.body = json{{"query",
                       "{ issues(first: 20, filter: { completedAt: { null: true }, canceledAt: { null: true } }) "
                       "{ nodes { id identifier title url updatedAt state { name } } } }"}}
                     .dump();
  auto answer = service_json("linear", std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<SourceItem> items;
  const json* data = member(*answer, "data");
  // Each level is looked up only if the one above it was found, so a gap anywhere in
  // data.issues.nodes ends in an empty list and not in a null dereference.
  const json* issues = data ? member(*data, "issues") : nullptr;
  const json* nodes = issues ? member(*issues, "nodes") : nullptr;
  if (!nodes || !nodes->is_array()) return items;
  for (const json& issue : *nodes) {
    std::string issue_id = str_of(member(issue, "id"));
    std::string when = str_of(member(issue, "updatedAt"));
    if (issue_id.empty() || when.empty()) continue;
    const json* state = member(issue, "state");
    const std::string state_name = state ? str_of(member(*state, "name")) : std::string();
    items.push_back(item(std::move(issue_id), std::move(when),
                         fmt::format("[{}] {}{}", str_of(member(issue, "identifier")), str_of(member(issue, "title")),
                                     state_name.empty() ? "" : fmt::format(" · {}", state_name)),
                         str_of(member(issue, "url")), "work_item", "product"));
  }
  return items;
}

// The lambdas reduce a FetchRequest to its id, the only part these fetchers use. The names are the
// keys of the table and must match the source names used for look-up.
void install_fetchers() {
  set_fetcher("github", [](const FetchRequest& r) { return fetch_github_items(r.id); });
  set_fetcher("slack", [](const FetchRequest& r) { return fetch_slack_items(r.id); });
  set_fetcher("sheets", [](const FetchRequest& r) { return fetch_sheets_items(r.id); });
  set_fetcher("vercel", [](const FetchRequest& r) { return fetch_vercel_items(r.id); });
  set_fetcher("sentry", [](const FetchRequest& r) { return fetch_sentry_items(r.id); });
  set_fetcher("stripe", [](const FetchRequest& r) { return fetch_stripe_items(r.id); });
  set_fetcher("linear", [](const FetchRequest& r) { return fetch_linear_items(r.id); });
}

}  // namespace connector
