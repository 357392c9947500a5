// The home push: the active startup's status, handed over by the page, POSTed to the master
// endpoint another machine watches. The page cannot reach another origin itself (its
// connect-src is 'self'), so the request is made here. The payload carries graph titles (mail
// subjects, customer names), so it crosses a network only inside TLS.
#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace home_push {

// The vault name of the optional bearer secret the master endpoint may ask for.
inline constexpr std::string_view kSecretName = "HOME_PUSH_SECRET";

struct Options {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{15000};
};

// The push address for `base_url`: trailing "/" removed, then "/home/push". Only https, or
// http to a loopback host (localhost, 127.0.0.0/8, [::1]), is accepted; anything else fails with
// "home push: only https (or http to a loopback address) is allowed: {base}", and an address
// that does not parse with "home push: not a URL: {base}". User name or password in the URL are
// refused too ("home push: credentials in the URL are not allowed"), since the URL is shown.
std::expected<std::string, std::string> push_url(std::string_view base_url);

// POSTs `payload_json` (the JSON text of an object, sent as given so its key order holds) as
// application/json to push_url(base_url), with "Authorization: Bearer {secret}" when a non-empty
// secret is given. Redirects are not followed, TLS peers are verified, proxies are skipped for
// loopback. Answers true for a 2xx status and false for any other status; a payload that is not
// an object fails with "home push: payload must be a JSON object", a transport failure (refused,
// timed out, TLS) with "home push: {reason}". Neither the secret nor the payload appears in an
// error or a log line.
std::expected<bool, std::string> push(std::string_view base_url, std::string_view payload_json,
                                      const std::optional<std::string>& secret,
                                      const Options& options = {});

// `push` with the secret read from the vault under kSecretName (none when absent).
std::expected<bool, std::string> home_push(std::string_view base_url, std::string_view payload_json);

}  // namespace home_push
