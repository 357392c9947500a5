/*
 * Reads upcoming events from the user's primary Google calendar and adds new ones from a line of
 * text. `calendar_auth_start` runs the authorisation under `kVaultKey`, and both the read and the
 * write path ask for their access token under that same key. Reading goes from `fetch_event_rows`
 * through `event_rows` to `event_items`, which `install_fetcher` registers as the "calendar"
 * source. Writing goes through `calendar_quick_add`, which posts nothing until the ledger has
 * accepted an approval receipt for that exact text. Failures travel as error strings.
 */
#include "sources/calendar.hpp"

#include <fmt/format.h>

#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "sources/proposals.hpp"
#include "support/http_client.hpp"
#include "support/logging.hpp"

namespace calendar {
namespace {

using json = nlohmann::json;
constexpr const char* kEventsPath = "/calendar/v3/calendars/primary/events";

// The pointer borrows from `object`, so it is valid just as long as that value lives unchanged.
// Null covers a non-object, a missing key and a non-string alike, which lets callers test once.
const std::string* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string text_member(const json& object, const char* key) {
  const std::string* s = string_member(object, key);
  return s ? *s : std::string();
}

// Converts the library's exception into an error string, with `what` naming the call that got the
// bad body, as in "calendar json: …".
std::expected<json, std::string> parse(std::string_view body, std::string_view what) {
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    return std::unexpected(fmt::format("{} json: {}", what, e.what()));
  }
}

// Transport failures that happen before any byte of the request leaves.
bool never_sent(std::string_view message) {
  // Matched as substrings of the message, so a wording not listed here counts as possibly sent,
  // and `calendar_quick_add` then adds its warning.
  for (const char* part : {"Failed to connect", "Couldn't connect", "Could not connect", "Couldn't resolve",
                           "Could not resolve", "refused URL", "URL using bad", "Unsupported protocol"})
    if (message.find(part) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string base_url() { return http_client::service_url(kBaseUrlEnv, "https://www.googleapis.com"); }
std::string scope() { return google_oauth::scope_uri("/auth/calendar.events"); }

// An answer without an `items` array gives no rows, not an error. Items lacking a string id or a
// usable start are skipped one by one, and the rest keep the answer's order.
std::vector<EventRow> event_rows(const json& answer) {
  std::vector<EventRow> rows;
  if (!answer.is_object()) return rows;
  const auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) return rows;
  for (const auto& item : *items) {
    const std::string* id = string_member(item, "id");
    // `string_member` has already ruled out a non-object here. The `contains` test is needed
    // because `[]` on a const JSON object requires the key to exist.
    if (!id || !item.contains("start")) continue;
    const json& start = item["start"];
    std::string when;
    // A timed event keeps its `dateTime` text as it came, offset included. An all-day event has
    // just a date, so "2025-03-04" becomes "2025-03-04T00:00:00Z".
    if (const std::string* dt = string_member(start, "dateTime")) when = *dt;
    else if (const std::string* d = string_member(start, "date")) when = *d + "T00:00:00Z";
    else continue;
    const std::string* summary = string_member(item, "summary");
    std::string detail;
    // Tracks whether a line was added, not whether `detail` has text, so an empty first line still
    // gets its separator.
    bool any = false;
    auto line = [&](std::string text) {
      if (any) detail += '\n';
      detail += text;
      any = true;
    };
    if (const std::string* location = string_member(item, "location")) line("📍 " + *location);
    if (const std::string* description = string_member(item, "description")) line(*description);
    if (const std::string* link = string_member(item, "htmlLink")) line(*link);
    rows.push_back({*id, std::move(when), summary ? *summary : "(no title)", std::move(detail)});
  }
  return rows;
}

// The value `authorize` returns is not passed on; the caller learns only that the connection was
// made.
std::expected<json, std::string> calendar_auth_start(const google_oauth::AuthorizeOptions& options) {
  auto done = google_oauth::authorize(scope(), kVaultKey, options);
  if (!done) return std::unexpected(std::move(done.error()));
  return json{{"connected", true}};
}

// `now` replaces the system clock as the lower time bound, which makes the request repeatable.
// Fractions of a second are dropped before formatting.
std::expected<std::vector<EventRow>, std::string> fetch_event_rows(
    std::optional<std::chrono::system_clock::time_point> now) {
  auto token = google_oauth::access_token(kVaultKey);
  if (!token) return std::unexpected(std::move(token.error()));
  const std::string time_min =
      capture::rfc3339_utc(std::chrono::floor<std::chrono::seconds>(now.value_or(std::chrono::system_clock::now())));
  http_client::Request r;
  // `orderBy=startTime` is accepted by the API only together with `singleEvents=true`, which also
  // expands a recurring event into its instances. Keep the two together.
  r.url = fmt::format("{}{}?timeMin={}&singleEvents=true&orderBy=startTime&maxResults=25", base_url(),
                      kEventsPath, google_oauth::percent_encode(time_min));
  r.headers = {{"Authorization", "Bearer " + *token}};
  auto answer = http_client::send(r);
  if (!answer) return std::unexpected("calendar events: " + answer.error().describe());
  auto parsed = parse(answer->body, "calendar");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return event_rows(*parsed);
}

// The initialisers are positional, so their order has to follow the fields of
// `connector::SourceItem`.
std::vector<connector::SourceItem> event_items(const std::vector<EventRow>& rows) {
  std::vector<connector::SourceItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows)
    items.push_back({row.id, row.start, row.title, row.detail, "", "", "event", "schedule"});
  return items;
}

// The order of checks matters: blank input is refused before the ledger is asked, and the ledger
// is asked before a token is fetched or a request built.
std::expected<json, std::string> calendar_quick_add(proposals::ReceiptLedger& ledger, const std::string& text,
                                                    const std::optional<std::string>& approval_receipt_id) {
  const std::string receipt =
      approval_receipt_id ? std::string(graph_index::trim_unicode_space(*approval_receipt_id)) : std::string();
  if (receipt.empty())
    return std::unexpected(std::string("calendar_quick_add requires a human approval receipt id"));
  const std::string line(graph_index::trim_unicode_space(text));
  if (line.empty()) return std::unexpected(std::string("event text is empty"));
  // The receipt is checked against the trimmed `line`, the same string that is posted below, so
  // what was approved and what is sent cannot differ.
  if (!ledger.redeem(receipt, "calendar_quick_add", "", json{{"text", line}})) {
    logging::event(logging::Level::Warn, "corvane_lib::calendar", "event refused: receipt not valid", {});
    return std::unexpected(fmt::format("approval receipt {} is not valid for this action", receipt));
  }
  auto token = google_oauth::access_token(kVaultKey);
  if (!token) return std::unexpected(std::move(token.error()));
  http_client::Request r;
  r.method = "POST";
  r.url = fmt::format("{}{}/quickAdd?text={}", base_url(), kEventsPath, google_oauth::percent_encode(line));
  r.headers = {{"Authorization", "Bearer " + *token}};
  // The event text travels in the query string; the body is set, but empty.
  r.body = std::string();
  auto answer = http_client::send(r);
  if (!answer) {
    const auto& failure = answer.error();
    std::string why = "quickAdd: " + failure.describe();
    // A connection lost after sending may still have created the event, so `kMayExist` is
    // appended. "Could not resolve" gets no such note, nor does a failure that is not of the
    // transport kind.
    if (failure.kind == http_client::Failure::Kind::Transport && !never_sent(failure.message)) why += kMayExist;
    return std::unexpected(std::move(why));
  }
  auto event = parse(answer->body, "quickAdd");
  if (!event) return std::unexpected(std::move(event.error()));
  logging::event(logging::Level::Info, "corvane_lib::calendar", "calendar event added",
                 {{"approval_receipt_id", receipt}});
  // `text_member` turns a field missing from the answer into an empty string, so the result has
  // the same keys each time.
  return json{{"approval_receipt_id", receipt},
              {"created", true},
              {"event_id", text_member(*event, "id")},
              {"html_link", text_member(*event, "htmlLink")},
              {"summary", text_member(*event, "summary")}};
}

// The fetch request is ignored: the source reads from the current time with the fixed page size of
// `fetch_event_rows`.
void install_fetcher() {
  connector::set_fetcher("calendar", [](const connector::FetchRequest&)
                                         -> std::expected<std::vector<connector::SourceItem>, std::string> {
    auto rows = fetch_event_rows();
    if (!rows) return std::unexpected(std::move(rows.error()));
    return event_items(*rows);
  });
}

}  // namespace calendar
