// The online services the fetchers, importers and billing talk to: each service's base URL (a
// setting, so tests point them at stand-ins) and one JSON request that words its failures as
// every service does: "{service} request failed: {}", "{service} API {status}: {start of the
// body}", "{service} json: {}".
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace connector {

// Variables naming each service's base URL; unset or blank: the public host.
inline constexpr const char* kGithubApiUrlEnv = "PLORIN_GITHUB_API_URL";
inline constexpr const char* kGithubWebUrlEnv = "PLORIN_GITHUB_WEB_URL";
inline constexpr const char* kSlackUrlEnv = "PLORIN_SLACK_URL";
inline constexpr const char* kVercelUrlEnv = "PLORIN_VERCEL_URL";
inline constexpr const char* kSentryUrlEnv = "PLORIN_SENTRY_URL";
inline constexpr const char* kStripeUrlEnv = "PLORIN_STRIPE_URL";
inline constexpr const char* kLinearUrlEnv = "PLORIN_LINEAR_URL";
inline constexpr const char* kLemonSqueezyUrlEnv = "PLORIN_LEMONSQUEEZY_URL";

std::string github_api_url();  // https://api.github.com
std::string github_web_url();  // https://github.com
std::string slack_url();       // https://slack.com
std::string vercel_url();      // https://api.vercel.com
std::string sentry_url();      // https://sentry.io
std::string stripe_url();      // https://api.stripe.com
std::string linear_url();      // https://api.linear.app
std::string lemonsqueezy_url();  // https://api.lemonsqueezy.com

// The total time-out of one service request: PLORIN_SERVICE_TIMEOUT_MS when it is a positive
// whole number, else 30 s (the connect time-out is the smaller of it and 10 s).
inline constexpr const char* kServiceTimeoutEnv = "PLORIN_SERVICE_TIMEOUT_MS";
std::chrono::milliseconds service_timeout();

// A request to a service with the time-outs above and the headers given, in order.
http_client::Request service_request(std::string method, std::string url, http_client::Pairs headers,
                                     http_client::Pairs query = {});

// Sends `request` and parses a successful answer as JSON. `service` is the lower-case name the
// errors start with; an error status quotes the first `body_chars` scalar values of its body.
std::expected<nlohmann::json, std::string> request_json(std::string_view service,
                                                        const http_client::Request& request,
                                                        std::size_t body_chars = 200);

// The text of a member when it is a string, else "".
std::string text_of(const nlohmann::json& object, std::string_view key);

}  // namespace connector
