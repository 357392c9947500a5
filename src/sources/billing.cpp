/*
 * Turns one page of LemonSqueezy subscriptions into flat rows. `billing_sync` takes a key from
 * `api_key`, sends a single authorised GET and maps the entries of the answer's `data` array
 * through `billing_item`; `to_json` gives a row its camelCase keys. A missing key or a failed
 * request comes back as an error string, while an answer without a `data` array yields an empty
 * list. No state is kept between calls.
 */
#include "sources/billing.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "graph/graph_index.hpp"
#include "sources/service_http.hpp"
#include "sources/state_files.hpp"
#include "support/text.hpp"

namespace billing {

using json = nlohmann::json;

namespace {

constexpr std::string_view kKeyName = "LEMONSQUEEZY_API_KEY";

std::string text_at(const json& object, std::string_view key) { return connector::text_of(object, key); }

}  // namespace

void to_json(json& j, const BillingItem& i) {
  j = json{{"id", i.id},
           {"status", i.status},
           {"statusLabel", i.status_label},
           {"customerEmail", i.customer_email},
           {"customerName", i.customer_name},
           {"product", i.product},
           {"renewsAt", i.renews_at},
           {"card", i.card},
           {"isDunning", i.is_dunning}};
}

// Lines are views into `file_text`; a copy is made just for the value returned. The name has to be
// followed directly by `=`, so `NAME =x` and `export NAME=x` are both passed over.
std::optional<std::string> key_in_file(std::string_view file_text) {
  std::size_t start = 0;
  while (start < file_text.size()) {
    auto end = file_text.find('\n', start);
    if (end == std::string_view::npos) end = file_text.size();
    std::string_view line = file_text.substr(start, end - start);
    // Advanced before the `continue` below, so a skipped line cannot stall the loop.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = graph_index::trim_unicode_space(line);
    // The size test comes before the index, so a line holding the bare name is not read past its
    // end.
    if (!line.starts_with(kKeyName) || line.size() <= kKeyName.size() || line[kKeyName.size()] != '=') continue;
    std::string_view value = graph_index::trim_unicode_space(line.substr(kKeyName.size() + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    // `NAME=""` strips down to nothing, and the search goes on to later lines.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> api_key() {
  // A blank variable, or one that is not valid UTF-8, falls through to the file instead of
  // failing. `getenv` needs a terminated string, which a `string_view` does not promise, hence the
  // copy.
  if (const char* v = std::getenv(std::string(kKeyName).c_str()); v && text::is_valid_utf8(v)) {
    const std::string_view t = graph_index::trim_unicode_space(v);
    if (!t.empty()) return std::string(t);
  }
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  auto text = state_files::read(std::filesystem::path(home) / ".secrets" / "api-keys.env");
  if (!text || !*text) return std::nullopt;
  return key_in_file(text::utf8_lossy(**text));
}

BillingItem billing_item(const json& s) {
  BillingItem item;
  item.id = text_at(s, "id");
  // `a` may refer to this object, so it has to be a named local that lives as long as `a`.
  const json empty = json::object();
  const auto attributes_it = s.is_object() ? s.find("attributes") : s.end();
  const json& a = s.is_object() && attributes_it != s.end() ? *attributes_it : empty;
  item.status = text_at(a, "status");
  const auto formatted = a.is_object() ? a.find("status_formatted") : a.end();
  item.status_label = a.is_object() && formatted != a.end() && formatted->is_string()
                          ? formatted->get<std::string>()
                          : item.status;
  item.customer_email = text_at(a, "user_email");
  item.customer_name = text_at(a, "user_name");
  item.product = text_at(a, "product_name");
  item.renews_at = text_at(a, "renews_at");
  const std::string brand = text_at(a, "card_brand"), last_four = text_at(a, "card_last_four");
  // Brand "visa" with "4242" gives "visa ••4242"; without a brand the leading space is trimmed,
  // giving "••4242". With neither, `card` stays empty.
  if (!brand.empty() || !last_four.empty())
    item.card = std::string(graph_index::trim_unicode_space(fmt::format("{} ••{}", brand, last_four)));
  item.is_dunning = item.status == "past_due" || item.status == "unpaid";
  return item;
}

std::expected<std::vector<BillingItem>, std::string> billing_sync(std::optional<std::uint64_t> limit) {
  const auto key = api_key();
  if (!key)
    return std::unexpected(
        std::string("LemonSqueezy key not set — add LEMONSQUEEZY_API_KEY to ~/.secrets/api-keys.env"));
  // No limit asks for 50, 250 is cut to 100, and 0 stays 0 and yields no rows.
  const std::uint64_t n = limit ? std::min<std::uint64_t>(*limit, 100) : 50;
  // The brackets go out as they are, as the API documents the parameter.
  const auto request = connector::service_request(
      "GET", fmt::format("{}/v1/subscriptions?page[size]={}", connector::lemonsqueezy_url(), n),
      {{"Authorization", "Bearer " + *key},
       {"Accept", "application/vnd.api+json"},
       {"User-Agent", "VeskelAI-billing"}});
  auto answer = connector::request_json("lemonsqueezy", request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<BillingItem> items;
  const auto data = answer->is_object() ? answer->find("data") : answer->end();
  if (!answer->is_object() || data == answer->end() || !data->is_array()) return items;
  // `n` bounds the loop as well as the request, so an answer longer than the page asked for is
  // cut.
  for (std::size_t i = 0; i < data->size() && i < n; ++i) items.push_back(billing_item((*data)[i]));
  return items;
}

}  // namespace billing
