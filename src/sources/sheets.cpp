#include "sources/sheets.hpp"

#include <fmt/format.h>

#include "graph/graph_index.hpp"
#include "support/http_client.hpp"

namespace sheets {

using json = nlohmann::json;

std::string base_url() { return http_client::service_url(kBaseUrlEnv, "https://sheets.googleapis.com"); }
std::string scope() { return google_oauth::scope_uri("/auth/spreadsheets.readonly"); }

std::string spreadsheet_id(std::string_view id_or_url) {
  const std::string_view t = graph_index::trim_unicode_space(id_or_url);
  const auto d = t.find("/d/");
  if (d == std::string_view::npos) return std::string(t);
  std::string_view rest = t.substr(d + 3);
  // A further "/d/" starts with "/" too, so the next slash ends the id either way.
  return std::string(rest.substr(0, rest.find('/')));
}

std::vector<SheetRow> sheet_rows(const json& answer) {
  std::vector<SheetRow> rows;
  if (!answer.is_object()) return rows;
  const auto values = answer.find("values");
  if (values == answer.end() || !values->is_array()) return rows;
  for (std::size_t p = 0; p < values->size(); ++p) {
    const json& row = (*values)[p];
    if (!row.is_array()) continue;
    std::string text;
    for (const auto& cell : row) {
      if (!cell.is_string()) continue;
      const std::string_view v = graph_index::trim_unicode_space(cell.get_ref<const std::string&>());
      if (v.empty()) continue;
      if (!text.empty()) text += " · ";
      text += v;
    }
    if (text.empty()) continue;
    rows.push_back({fmt::format("row{}", p + 1), text, text});
  }
  return rows;
}

std::expected<json, std::string> sheets_auth_start(const google_oauth::AuthorizeOptions& options) {
  auto done = google_oauth::authorize(scope(), kVaultKey, options);
  if (!done) return std::unexpected(std::move(done.error()));
  return json{{"connected", true}};
}

std::expected<std::vector<SheetRow>, std::string> fetch_sheet_rows(std::string_view id_or_url) {
  const std::string id = spreadsheet_id(id_or_url);
  if (id.empty()) return std::unexpected(std::string("no spreadsheet id/URL"));
  auto token = google_oauth::access_token(kVaultKey);
  if (!token) return std::unexpected(std::move(token.error()));
  http_client::Request r;
  r.url = fmt::format("{}/v4/spreadsheets/{}/values/{}", base_url(), google_oauth::percent_encode(id),
                      google_oauth::percent_encode("A1:Z500"));
  r.headers = {{"Authorization", "Bearer " + *token}};
  auto answer = http_client::send(r);
  if (!answer) return std::unexpected("sheets: " + answer.error().describe());
  try {
    return sheet_rows(json::parse(answer->body));
  } catch (const json::parse_error& e) {
    return std::unexpected(fmt::format("sheets json: {}", e.what()));
  }
}

}  // namespace sheets
