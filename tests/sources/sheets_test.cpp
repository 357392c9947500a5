// Spreadsheet ids, sheet rows and the values request against stand-ins of the token and
// Sheets endpoints.
#include "sources/sheets.hpp"

#include <gtest/gtest.h>

#include "sources/vault.hpp"
#include "support/keychain.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace sheets_test {
namespace {

using nlohmann::json;
using sheets::SheetRow;
using test_support::ScopedEnv;
using test_support::StandInServer;

TEST(SheetsText, SpreadsheetIdsAndRows) {
  struct Id {
    const char* in;
    const char* id;
  } ids[] = {
      {"https://docs.google.com/spreadsheets/d/1AbC_x-9/edit#gid=0", "1AbC_x-9"},
      {"  1AbC  ", "1AbC"},
      {"https://docs.google.com/spreadsheets/d/", ""},
      {"/d/abc/d/def", "abc"},
      {"x/d/abc", "abc"},
      {"", ""},
  };
  for (const auto& i : ids) EXPECT_EQ(sheets::spreadsheet_id(i.in), i.id) << i.in;

  const json answer = json::parse(R"({"range": "Sheet1!A1:Z500", "values": [
      ["Name", " Plan ", "MRR"],
      [],
      ["x", "", "y"],
      [" ", 42, true],
      "not a row",
      ["  only  "]
  ]})");
  EXPECT_EQ(sheets::sheet_rows(answer),
            (std::vector<SheetRow>{{"row1", "Name · Plan · MRR", "Name · Plan · MRR"},
                                   {"row3", "x · y", "x · y"},
                                   {"row6", "only", "only"}}));
  EXPECT_TRUE(sheets::sheet_rows(json::parse(R"({"range": "A1:Z500"})")).empty());
}

TEST(Sheets, ReadsTheFirstSheetsValues) {
  test_support::TempHome home;
  auto kc = std::make_shared<keychain::MemoryKeychain>();
  keychain::install(kc);
  StandInServer google(json::array({
      {{"path", "/token"}, {"oauth", "token"}, {"refresh_token", "1//sh"}, {"access_token", "ya29.sh"}},
      {{"path", "/v4/spreadsheets/1AbC/values/A1:Z500"}, {"times", 1}, {"json", {{"values", json::array({json::array({"a", "b"})})}}}},
      {{"path", "/v4/spreadsheets/1AbC/values/A1:Z500"}, {"times", 1}, {"status", 404}, {"body", "Requested entity was not found."}},
      {{"path", "/v4/spreadsheets/1AbC/values/A1:Z500"}, {"body", "not json"}},
  }));
  ScopedEnv id("GOOGLE_OAUTH_CLIENT_ID", "cid");
  ScopedEnv secret("GOOGLE_OAUTH_CLIENT_SECRET", "cs");
  ScopedEnv token(google_oauth::kTokenUrlEnv, google.url());
  ScopedEnv api(sheets::kBaseUrlEnv, google.url());

  EXPECT_EQ(sheets::fetch_sheet_rows("https://docs.google.com/spreadsheets/d/").error(), "no spreadsheet id/URL");
  EXPECT_EQ(sheets::fetch_sheet_rows("1AbC").error(), "not authorized yet — run Authorize first");
  EXPECT_TRUE(google.requests().empty()) << "no token asked for before the id is known";

  ASSERT_TRUE(vault::vault_set(sheets::kVaultKey, "1//sh"));
  auto rows = sheets::fetch_sheet_rows("https://docs.google.com/spreadsheets/d/1AbC/edit");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<SheetRow>{{"row1", "a · b", "a · b"}}));
  const auto read = google.requests_to("/v4/spreadsheets/1AbC/values/A1:Z500").at(0);
  EXPECT_EQ(read.target, "/v4/spreadsheets/1AbC/values/A1%3AZ500");
  EXPECT_EQ(read.header("Authorization"), "Bearer ya29.sh");
  EXPECT_EQ(sheets::fetch_sheet_rows("1AbC").error(), "sheets: HTTP 404: Requested entity was not found.");
  EXPECT_TRUE(sheets::fetch_sheet_rows("1AbC").error().starts_with("sheets json: "));
  EXPECT_EQ(sheets::scope(), "https://www.googleapis.com/auth/spreadsheets.readonly");
  keychain::install(nullptr);
}

}  // namespace
}  // namespace sheets_test
