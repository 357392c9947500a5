#include "tools/home_push.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "sources/vault.hpp"
#include "support/http_client.hpp"
#include "support/logging.hpp"

namespace home_push {
namespace {

constexpr std::size_t kMaxResponseBytes = 64 * 1024;

void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Overwrites a string that held a secret before its memory is given back.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

struct Target {
  std::string url;
  bool loopback_http = false;
};

std::expected<Target, std::string> check(std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && std::isspace(static_cast<unsigned char>(base.back()))) base.pop_back();
  while (!base.empty() && std::isspace(static_cast<unsigned char>(base.front()))) base.erase(0, 1);
  while (base.ends_with('/')) base.pop_back();
  auto local_http = http_client::check_base_url(base, "home push");
  if (!local_http) return std::unexpected(std::move(local_http.error()));
  return Target{base + "/home/push", *local_http};
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  // The answer is not read; only a bounded part is kept so a chatty server cannot grow memory.
  if (body->size() < kMaxResponseBytes) body->append(data, std::min(n, kMaxResponseBytes - body->size()));
  return n;
}

}  // namespace

std::expected<std::string, std::string> push_url(std::string_view base_url) {
  curl_once();
  auto t = check(base_url);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::move(t->url);
}

std::expected<bool, std::string> push(std::string_view base_url, std::string_view payload_json,
                                      const std::optional<std::string>& secret,
                                      const Options& options) {
  curl_once();
  const auto parsed = nlohmann::json::parse(payload_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return std::unexpected(std::string("home push: payload must be a JSON object"));
  auto target = check(base_url);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string body(payload_json);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("home push: cannot create a request"));
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string auth;
  if (secret && !secret->empty()) {
    auth = "Authorization: Bearer " + *secret;
    headers = curl_slist_append(headers, auth.c_str());
  }
  // libcurl keeps its own copies of header strings.
  wipe(auth);
  // An empty Expect keeps curl from waiting on a "100 Continue" a simple server never sends.
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target->url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, target->loopback_http ? "http" : "https");
  // A redirect would carry the payload and the bearer to wherever it points.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // Plain http is allowed only because it stays on this machine; a proxy would take it off.
  if (target->loopback_http) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl.reset();
  // The bearer line sits in the list's own copy: overwrite it before it is freed.
  for (curl_slist* h = headers; h; h = h->next)
    for (char* p = h->data; p && *p; ++p) *const_cast<volatile char*>(p) = 0;
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    logging::event(logging::Level::Info, "home_push", "push failed", {{"code", static_cast<int>(rc)}});
    return std::unexpected(fmt::format("home push: {}", error[0] ? error : curl_easy_strerror(rc)));
  }
  logging::event(logging::Level::Info, "home_push", "pushed", {{"status", status}});
  return status >= 200 && status < 300;
}

std::expected<bool, std::string> home_push(std::string_view base_url, std::string_view payload_json) {
  std::optional<std::string> secret = vault::get_value(kSecretName);
  auto r = push(base_url, payload_json, secret, {});
  if (secret) wipe(*secret);
  return r;
}

}  // namespace home_push
