#include "sources/service_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace connector {

using json = nlohmann::json;

std::string github_api_url() { return http_client::service_url(kGithubApiUrlEnv, "https://api.github.com"); }
std::string github_web_url() { return http_client::service_url(kGithubWebUrlEnv, "https://github.com"); }
std::string slack_url() { return http_client::service_url(kSlackUrlEnv, "https://slack.com"); }
std::string vercel_url() { return http_client::service_url(kVercelUrlEnv, "https://api.vercel.com"); }
std::string sentry_url() { return http_client::service_url(kSentryUrlEnv, "https://sentry.io"); }
std::string stripe_url() { return http_client::service_url(kStripeUrlEnv, "https://api.stripe.com"); }
std::string linear_url() { return http_client::service_url(kLinearUrlEnv, "https://api.linear.app"); }
std::string lemonsqueezy_url() {
  return http_client::service_url(kLemonSqueezyUrlEnv, "https://api.lemonsqueezy.com");
}

std::chrono::milliseconds service_timeout() {
  constexpr std::chrono::milliseconds kDefault{30'000};
  const char* v = std::getenv(kServiceTimeoutEnv);
  if (!v || !*v) return kDefault;
  std::int64_t n = 0;
  for (const char* c = v; *c; ++c) {
    if (*c < '0' || *c > '9' || n > 86'400'000) return kDefault;
    n = n * 10 + (*c - '0');
  }
  return n > 0 ? std::chrono::milliseconds(n) : kDefault;
}

http_client::Request service_request(std::string method, std::string url, http_client::Pairs headers,
                                     http_client::Pairs query) {
  http_client::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.query = std::move(query);
  r.total_timeout = service_timeout();
  r.connect_timeout = std::min(r.total_timeout, std::chrono::milliseconds(10'000));
  return r;
}

std::expected<json, std::string> request_json(std::string_view service,
                                              const http_client::Request& request,
                                              std::size_t body_chars) {
  auto answer = http_client::send(request);
  if (!answer) {
    const auto& f = answer.error();
    if (f.kind == http_client::Failure::Kind::Transport)
      return std::unexpected(fmt::format("{} request failed: {}", service, f.message));
    return std::unexpected(
        fmt::format("{} API {}: {}", service, f.status, http_client::first_chars(f.body, body_chars)));
  }
  try {
    return json::parse(answer->body);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("{} json: {}", service, e.what()));
  }
}

std::string text_of(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace connector
