// Google Calendar: the sign-in for the calendar-events scope, the upcoming events of the
// primary calendar as text rows (the "calendar" and "google-calendar" sources), and the
// quick-add of one event from a line of free text.
#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sources/connector.hpp"
#include "sources/google_oauth.hpp"

namespace proposals {
class ReceiptLedger;
}

namespace calendar {

inline constexpr const char* kVaultKey = "GOOGLE_CALENDAR_REFRESH_TOKEN";
// The Calendar API's base URL, a setting (paths "/calendar/v3/calendars/primary/events" and
// its "/quickAdd").
inline constexpr const char* kBaseUrlEnv = "PLORIN_GOOGLE_CALENDAR_URL";
std::string base_url();  // default https://www.googleapis.com
std::string scope();     // the calendar-events scope URI

struct EventRow {
  std::string id;
  std::string start;   // start.dateTime as given, or start.date + "T00:00:00Z"
  std::string title;   // summary, or "(no title)"
  std::string detail;  // "📍 {location}", description, htmlLink: the string ones, one a line
  bool operator==(const EventRow&) const = default;
};

// The rows of an events answer: each `items` element with a string id and a start that has a
// string dateTime or date, in order; anything else, or no `items` array, gives none.
std::vector<EventRow> event_rows(const nlohmann::json& answer);

// The sign-in; {connected: true}, or the flow's error text.
std::expected<nlohmann::json, std::string> calendar_auth_start(
    const google_oauth::AuthorizeOptions& options = {});

// Up to 25 upcoming single events from `now` (default: the current time, whole seconds, Z),
// ordered by start. Errors: the token texts, "calendar events: {}", "calendar json: {}".
std::expected<std::vector<EventRow>, std::string> fetch_event_rows(
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// Each row as a source item: id, start as occurred_at, title as summary, detail as content,
// node_type "event", domain "schedule".
std::vector<connector::SourceItem> event_items(const std::vector<EventRow>& rows);

// Ends the error of a quick-add whose request may have reached the Calendar API (a transport
// failure other than one to connect): the event may exist.
inline constexpr const char* kMayExist = " — the request may have reached the calendar, so the event may exist";

// Adds the event the text describes. In this order: a missing or blank receipt id gives
// "calendar_quick_add requires a human approval receipt id", a blank text "event text is
// empty", a receipt that `ledger` did not mint for "calendar_quick_add", no startup id and
// {text: the trimmed text} "approval receipt {} is not valid for this action" (spent either
// way), then the token texts, "quickAdd: {}" (ending in kMayExist when the request may have
// arrived), "quickAdd json: {}". The result:
// {approval_receipt_id (trimmed), created: true, event_id, html_link, summary} (texts empty
// when the answer lacks them).
std::expected<nlohmann::json, std::string> calendar_quick_add(
    proposals::ReceiptLedger& ledger, const std::string& text,
    const std::optional<std::string>& approval_receipt_id);

// Plugs the calendar fetcher into the connector's table (kinds "calendar", "google-calendar").
void install_fetcher();

}  // namespace calendar
