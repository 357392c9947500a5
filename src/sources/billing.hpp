// Subscriptions of the founder's LemonSqueezy store, one page read afresh on every call with
// the user's own API key; nothing is stored.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace billing {

struct BillingItem {
  std::string id, status, status_label, customer_email, customer_name, product, renews_at, card;
  bool is_dunning = false;  // status past_due or unpaid
};
void to_json(nlohmann::json& j, const BillingItem& item);

// LEMONSQUEEZY_API_KEY from the environment (trimmed, when not blank), else the first line of
// the credentials file text "LEMONSQUEEZY_API_KEY=value" whose value, trimmed and stripped of
// double quotes at both ends, is not empty (single quotes are kept).
std::optional<std::string> key_in_file(std::string_view file_text);
std::optional<std::string> api_key();

// One subscription resource as a row.
BillingItem billing_item(const nlohmann::json& subscription);

// The first `limit` (at most 100, default 50) subscriptions. Errors: "LemonSqueezy key not set
// — add LEMONSQUEEZY_API_KEY to ~/.secrets/api-keys.env", "lemonsqueezy request failed: {}",
// "lemonsqueezy API {}: {}" (200 characters of the body), "lemonsqueezy json: {}".
std::expected<std::vector<BillingItem>, std::string> billing_sync(std::optional<std::uint64_t> limit);

}  // namespace billing
