// The subscription list against a stand-in of the LemonSqueezy API, and its own key reader.
#include "sources/billing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sources/service_http.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace billing_test {
namespace {

using nlohmann::json;
using test_support::ScopedEnv;
using test_support::StandInServer;
using test_support::write_file;

json subscription(const std::string& id, const std::string& status, json extra = json::object()) {
  json attributes = {{"status", status}};
  attributes.update(extra);
  return {{"id", id}, {"type", "subscriptions"}, {"attributes", attributes}};
}

TEST(Billing, KeyFromTheEnvironmentOrTheFile) {
  struct Case {
    const char* file;
    std::optional<std::string> key;
  } cases[] = {
      {"LEMONSQUEEZY_API_KEY=abc\n", "abc"},
      {"  LEMONSQUEEZY_API_KEY= \"abc\" \r\n", "abc"},
      {"LEMONSQUEEZY_API_KEY='abc'\n", "'abc'"},
      {"LEMONSQUEEZY_API_KEY=\" abc \"\n", " abc "},
      {"LEMONSQUEEZY_API_KEY=\"\"\nLEMONSQUEEZY_API_KEY=second\n", "second"},
      {"LEMONSQUEEZY_API_KEYX=no\nOTHER=1\n", std::nullopt},
      {"# LEMONSQUEEZY_API_KEY=commented\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(billing::key_in_file(c.file), c.key) << c.file;

  test_support::TempHome home;
  ScopedEnv blank("LEMONSQUEEZY_API_KEY", "  ");
  EXPECT_EQ(billing::api_key(), std::nullopt);
  write_file(home.path() / ".secrets" / "api-keys.env", "LEMONSQUEEZY_API_KEY='from file'\n");
  EXPECT_EQ(billing::api_key(), "'from file'");
  ScopedEnv set("LEMONSQUEEZY_API_KEY", " env-key ");
  EXPECT_EQ(billing::api_key(), "env-key");
}

TEST(Billing, Rows) {
  struct Case {
    json subscription;
    json row;
  } cases[] = {
      {subscription("1", "active", {{"status_formatted", "Active"}, {"user_email", "a@b.example"}, {"user_name", "Ann"},
                                    {"product_name", "Pro"}, {"renews_at", "2026-02-01T00:00:00Z"},
                                    {"card_brand", "visa"}, {"card_last_four", "4242"}}),
       {{"id", "1"}, {"status", "active"}, {"statusLabel", "Active"}, {"customerEmail", "a@b.example"},
        {"customerName", "Ann"}, {"product", "Pro"}, {"renewsAt", "2026-02-01T00:00:00Z"}, {"card", "visa ••4242"},
        {"isDunning", false}}},
      {subscription("2", "past_due", {{"card_brand", "visa"}, {"renews_at", nullptr}}),
       {{"id", "2"}, {"status", "past_due"}, {"statusLabel", "past_due"}, {"customerEmail", ""}, {"customerName", ""},
        {"product", ""}, {"renewsAt", ""}, {"card", "visa ••"}, {"isDunning", true}}},
      {subscription("3", "unpaid", {{"card_last_four", "4242"}, {"card_brand", 5}}),
       {{"id", "3"}, {"status", "unpaid"}, {"statusLabel", "unpaid"}, {"customerEmail", ""}, {"customerName", ""},
        {"product", ""}, {"renewsAt", ""}, {"card", "••4242"}, {"isDunning", true}}},
      {json{{"id", 4}, {"attributes", "x"}},
       {{"id", ""}, {"status", ""}, {"statusLabel", ""}, {"customerEmail", ""}, {"customerName", ""}, {"product", ""},
        {"renewsAt", ""}, {"card", ""}, {"isDunning", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(json(billing::billing_item(c.subscription)), c.row) << c.subscription;
  for (const char* status : {"cancelled", "expired", "on_trial", "paused", "active"})
    EXPECT_FALSE(billing::billing_item(subscription("x", status)).is_dunning) << status;
}

TEST(Billing, RequestsOnePage) {
  test_support::TempHome home;
  StandInServer lemon(json::array({{{"path", "/v1/subscriptions"},
                                    {"json", {{"data", {subscription("1", "active"), subscription("2", "unpaid")}}}}}}));
  ScopedEnv url(connector::kLemonSqueezyUrlEnv, lemon.url());
  ScopedEnv key("LEMONSQUEEZY_API_KEY", "ls_key");

  struct Case {
    std::optional<std::uint64_t> limit;
    const char* size;
    std::size_t rows;
  } cases[] = {{std::nullopt, "50", 2}, {250, "100", 2}, {1, "1", 1}, {0, "0", 0}};
  for (const auto& c : cases) {
    lemon.clear_requests();
    auto rows = billing::billing_sync(c.limit);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), c.rows);
    const auto r = lemon.requests().at(0);
    EXPECT_EQ(r.target, fmt::format("/v1/subscriptions?page[size]={}", c.size));
    EXPECT_EQ(r.header("Authorization"), "Bearer ls_key");
    EXPECT_EQ(r.header("Accept"), "application/vnd.api+json");
    EXPECT_EQ(r.header("User-Agent"), "VeskelAI-billing");
  }

  lemon.set_routes(json::array({
      {{"path", "/v1/subscriptions"}, {"times", 1}, {"json", {{"meta", 1}}}},
      {{"path", "/v1/subscriptions"}, {"times", 1}, {"status", 401}, {"body", std::string(250, 'k')}},
      {{"path", "/v1/subscriptions"}, {"times", 1}, {"body", "nope"}},
  }));
  EXPECT_TRUE(billing::billing_sync(std::nullopt).value().empty());
  EXPECT_EQ(billing::billing_sync(std::nullopt).error(), "lemonsqueezy API 401: " + std::string(200, 'k'));
  EXPECT_TRUE(billing::billing_sync(std::nullopt).error().starts_with("lemonsqueezy json: "));
  {
    ScopedEnv dead(connector::kLemonSqueezyUrlEnv, "http://127.0.0.1:1");
    EXPECT_TRUE(billing::billing_sync(std::nullopt).error().starts_with("lemonsqueezy request failed: "));
  }
  ScopedEnv none("LEMONSQUEEZY_API_KEY", std::nullopt);
  EXPECT_EQ(billing::billing_sync(std::nullopt).error(),
            "LemonSqueezy key not set — add LEMONSQUEEZY_API_KEY to ~/.secrets/api-keys.env");
}

}  // namespace
}  // namespace billing_test
