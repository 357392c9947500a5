// Calendar rows, the events request, quick-add and the calendar source of the sync, against
// stand-ins of the token and Calendar endpoints.
#include "sources/calendar.hpp"

#include <gtest/gtest.h>

#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "sources/connector.hpp"
#include "sources/proposals.hpp"
#include "sources/vault.hpp"
#include "support/keychain.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace calendar_test {
namespace {

using nlohmann::json;
using calendar::EventRow;
using test_support::ScopedEnv;
using test_support::StandInServer;

TEST(CalendarRows, FromAnEventsAnswer) {
  const json answer = json::parse(R"({"items": [
    {"id": "allday", "start": {"date": "2026-03-01"}, "summary": "Offsite"},
    {"id": "timed", "start": {"dateTime": "2026-03-02T10:00:00+09:00"}, "summary": "Standup",
     "location": "Room 1", "description": "Daily", "htmlLink": "https://calendar.example/e/1"},
    {"id": "untitled", "start": {"dateTime": "2026-03-03T08:00:00Z"}, "summary": 7, "location": ""},
    {"start": {"date": "2026-03-04"}, "summary": "no id"},
    {"id": 5, "start": {"date": "2026-03-04"}},
    {"id": "nostart", "summary": "x"},
    {"id": "badstart", "start": {"dateTime": 1, "date": null}},
    {"id": "linkonly", "start": {"date": "2026-03-05"}, "description": null, "htmlLink": "https://l"},
    "not an object"
  ]})");
  EXPECT_EQ(calendar::event_rows(answer),
            (std::vector<EventRow>{
                {"allday", "2026-03-01T00:00:00Z", "Offsite", ""},
                {"timed", "2026-03-02T10:00:00+09:00", "Standup",
                 "📍 Room 1\nDaily\nhttps://calendar.example/e/1"},
                {"untitled", "2026-03-03T08:00:00Z", "(no title)", "📍 "},
                {"linkonly", "2026-03-05T00:00:00Z", "(no title)", "https://l"},
            }));
  for (const char* empty : {R"({})", R"({"items": {}})", R"({"items": []})", R"([])"})
    EXPECT_TRUE(calendar::event_rows(json::parse(empty)).empty()) << empty;
}

class CalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain::install(kc);
    google.set_routes(json::array({{{"path", "/token"}, {"oauth", "token"}, {"refresh_token", "1//cal"},
                                    {"access_token", "ya29.cal"}}}));
  }
  void TearDown() override { keychain::install(nullptr); }
  void authorize() { ASSERT_TRUE(vault::vault_set(calendar::kVaultKey, "1//cal")); }
  void answer(json route) {
    json routes = json::array({{{"path", "/token"}, {"oauth", "token"}, {"refresh_token", "1//cal"},
                                {"access_token", "ya29.cal"}}});
    routes.push_back(std::move(route));
    google.set_routes(routes);
  }

  test_support::TempHome home;
  std::shared_ptr<keychain::MemoryKeychain> kc = std::make_shared<keychain::MemoryKeychain>();
  StandInServer google;
  ScopedEnv id{"GOOGLE_OAUTH_CLIENT_ID", "cid"};
  ScopedEnv client_secret{"GOOGLE_OAUTH_CLIENT_SECRET", "csecret"};
  ScopedEnv token_url{google_oauth::kTokenUrlEnv, google.url()};
  ScopedEnv api_url{calendar::kBaseUrlEnv, google.url()};
};

TEST_F(CalendarTest, ReadsUpcomingEvents) {
  EXPECT_EQ(calendar::fetch_event_rows().error(), "not authorized yet — run Authorize first");
  authorize();
  answer({{"path", "/calendar/v3/calendars/primary/events"},
          {"json", {{"items", {{{"id", "e1"}, {"start", {{"date", "2026-03-01"}}}}}}}}});
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(9) +
                   std::chrono::minutes(30) + std::chrono::milliseconds(250);
  auto rows = calendar::fetch_event_rows(now);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<EventRow>{{"e1", "2026-03-01T00:00:00Z", "(no title)", ""}}));
  const auto events = google.requests_to("/calendar/v3/calendars/primary/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target,
            "/calendar/v3/calendars/primary/events?timeMin=2026-03-01T09%3A30%3A00Z&singleEvents=true"
            "&orderBy=startTime&maxResults=25");
  EXPECT_EQ(events[0].header("Authorization"), "Bearer ya29.cal");

  struct Case {
    json route;
    std::string error_start;
  } cases[] = {
      {{{"status", 500}, {"body", "backend down"}}, "calendar events: HTTP 500: backend down"},
      {{{"body", "<html>"}}, "calendar json: "},
  };
  for (auto& c : cases) {
    c.route["path"] = "/calendar/v3/calendars/primary/events";
    answer(c.route);
    auto failed = calendar::fetch_event_rows();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.error_start)) << failed.error();
    EXPECT_EQ(failed.error().find("ya29.cal"), std::string::npos);
  }
}

TEST_F(CalendarTest, QuickAddChecksItsInputsInOrderThenPosts) {
  struct Refusal {
    std::optional<std::string> receipt;
    std::string text;
    std::string error;
  } refusals[] = {
      {std::nullopt, "Lunch", "calendar_quick_add requires a human approval receipt id"},
      {"  ", "Lunch", "calendar_quick_add requires a human approval receipt id"},
      {"approval-1", " \t", "event text is empty"},
      {"approval-1", "Lunch", "approval receipt approval-1 is not valid for this action"},
  };
  proposals::ReceiptLedger ledger;
  for (const auto& r : refusals) EXPECT_EQ(calendar::calendar_quick_add(ledger, r.text, r.receipt).error(), r.error);
  // A receipt minted for other text, or for a startup, is refused and spent.
  const std::string other = ledger.mint("calendar_quick_add", "", json{{"text", "Dinner"}});
  EXPECT_EQ(calendar::calendar_quick_add(ledger, "Lunch", other).error(),
            "approval receipt " + other + " is not valid for this action");
  const std::string bound = ledger.mint("calendar_quick_add", "acme", json{{"text", "Lunch"}});
  EXPECT_FALSE(calendar::calendar_quick_add(ledger, "Lunch", bound));
  const std::string fresh = ledger.mint("calendar_quick_add", "", json{{"text", "Lunch"}});
  EXPECT_EQ(calendar::calendar_quick_add(ledger, "Lunch", fresh).error(), "not authorized yet — run Authorize first");
  EXPECT_TRUE(google.requests().empty());
  auto minted = [&](const std::string& text) {
    return ledger.mint("calendar_quick_add", "", json{{"text", std::string(graph_index::trim_unicode_space(text))}});
  };

  authorize();
  answer({{"path", "/calendar/v3/calendars/primary/events/quickAdd"},
          {"json", {{"id", "ev-9"}, {"summary", "Lunch with Dana"}, {"htmlLink", "https://cal/ev-9"}}}});
  const std::string r7 = minted("Lunch with Dana tomorrow 12:00");
  auto added = calendar::calendar_quick_add(ledger, " Lunch with Dana tomorrow 12:00 ", " " + r7 + " ");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, (json{{"approval_receipt_id", r7}, {"created", true}, {"event_id", "ev-9"},
                          {"html_link", "https://cal/ev-9"}, {"summary", "Lunch with Dana"}}));
  const auto posted = google.requests_to("/calendar/v3/calendars/primary/events/quickAdd").at(0);
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.target,
            "/calendar/v3/calendars/primary/events/quickAdd?text=Lunch%20with%20Dana%20tomorrow%2012%3A00");
  EXPECT_EQ(posted.body, "");
  EXPECT_EQ(posted.header("Authorization"), "Bearer ya29.cal");

  answer({{"path", "/calendar/v3/calendars/primary/events/quickAdd"}, {"json", {{"id", 3}}}});
  const std::string r8 = minted("x");
  EXPECT_EQ(*calendar::calendar_quick_add(ledger, "x", r8),
            (json{{"approval_receipt_id", r8}, {"created", true}, {"event_id", ""},
                  {"html_link", ""}, {"summary", ""}}));
  answer({{"path", "/calendar/v3/calendars/primary/events/quickAdd"}, {"status", 403}, {"body", "forbidden"}});
  EXPECT_EQ(calendar::calendar_quick_add(ledger, "x", minted("x")).error(), "quickAdd: HTTP 403: forbidden");
  answer({{"path", "/calendar/v3/calendars/primary/events/quickAdd"}, {"body", "nope"}});
  EXPECT_TRUE(calendar::calendar_quick_add(ledger, "x", minted("x")).error().starts_with("quickAdd json: "));
}

TEST_F(CalendarTest, CalendarConnectionsSyncEventsIntoTheGraph) {
  calendar::install_fetcher();
  capture::GraphStore store;
  authorize();
  answer({{"path", "/calendar/v3/calendars/primary/events"},
          {"json", {{"items",
                     {{{"id", "e1"}, {"start", {{"dateTime", "2026-03-02T10:00:00+09:00"}}}, {"summary", "Standup"},
                       {"location", "Room 1"}},
                      {{"id", "e2"}, {"start", {{"date", "2026-03-03"}}}}}}}}});
  ASSERT_TRUE(connector::connection_add("google-calendar", "primary", "acme"));
  const json result = connector::sync_all(store);
  EXPECT_EQ(result, (json{{"added", 2}, {"scopes", {"acme"}}}));
  const auto all = store.read_all();
  ASSERT_EQ(all->size(), 2u);
  const json& first = (*all)[0];
  EXPECT_EQ(first["node_id"], "acme/google-calendar:primary/e1");
  EXPECT_EQ(first["node_type"], "event");
  EXPECT_EQ(first["domain"], "schedule");
  EXPECT_EQ(first["title"], "Standup");
  EXPECT_EQ(first["body"], "📍 Room 1");
  EXPECT_EQ(first["evidence"]["occurred_at"], "2026-03-02T10:00:00+09:00");
  EXPECT_EQ(connector::sync_all(store)["added"], 0) << "a second pass adds nothing";

  EXPECT_EQ(*connector::connector_sync(store, "beta", "calendar"), (json{{"added", 2}}));
  ASSERT_TRUE(vault::vault_delete(calendar::kVaultKey));
  EXPECT_EQ(connector::connector_sync(store, "beta", "google-calendar").error(),
            "not authorized yet — run Authorize first");
  connector::set_fetcher("calendar", {});
}

}  // namespace
}  // namespace calendar_test
