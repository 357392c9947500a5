// Google Sheets: the sign-in for the read-only spreadsheets scope and rows 1 to 500, columns A
// to Z, of a spreadsheet's first sheet as text rows (read by the "sheets" fetcher).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sources/google_oauth.hpp"

namespace sheets {

inline constexpr const char* kVaultKey = "GOOGLE_SHEETS_REFRESH_TOKEN";
// The Sheets API's base URL, a setting (path "/v4/spreadsheets").
inline constexpr const char* kBaseUrlEnv = "PLORIN_GOOGLE_SHEETS_URL";
std::string base_url();  // default https://sheets.googleapis.com
std::string scope();     // the read-only spreadsheets scope URI

struct SheetRow {
  std::string label;  // "row{n}", n the 1-based position in the returned range
  std::string text;   // the non-empty trimmed string cells joined by " · "
  std::string again;  // the same text once more
  bool operator==(const SheetRow&) const = default;
};

// The id in a spreadsheet's address (the text after the first "/d/" up to the next "/") or the
// trimmed argument itself; empty when there is none.
std::string spreadsheet_id(std::string_view id_or_url);

// The rows of a values answer: every `values` element that is an array with a non-empty cell;
// positions of skipped elements still count.
std::vector<SheetRow> sheet_rows(const nlohmann::json& answer);

// The sign-in; {connected: true}, or the flow's error text.
std::expected<nlohmann::json, std::string> sheets_auth_start(
    const google_oauth::AuthorizeOptions& options = {});

// Errors, in this order: "no spreadsheet id/URL" (before any token), the token texts,
// "sheets: {}", "sheets json: {}".
std::expected<std::vector<SheetRow>, std::string> fetch_sheet_rows(std::string_view id_or_url);

}  // namespace sheets
