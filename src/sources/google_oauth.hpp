// Google sign-in for the calendar and spreadsheet features: the OAuth authorization-code flow of
// an installed application with PKCE (S256) and a random state, answered on a loopback
// listener; only the resulting refresh token is kept, in the keychain vault under the caller's
// key. Access tokens are fetched afresh for every API call and never stored.
//
// The client id and secret (GOOGLE_OAUTH_CLIENT_ID, GOOGLE_OAUTH_CLIENT_SECRET) are looked up
// at every use. No code, token, verifier or client secret appears in a log line, an event or
// an error text. Everything here blocks on the caller's thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace google_oauth {

// Base URLs, each a setting: the authorization endpoint's host (path "/o/oauth2/v2/auth"), the
// token endpoint's (path "/token"), the account page named when no refresh token came back.
inline constexpr const char* kAuthUrlEnv = "PLORIN_GOOGLE_OAUTH_URL";
inline constexpr const char* kTokenUrlEnv = "PLORIN_GOOGLE_TOKEN_URL";
std::string auth_base();       // default https://accounts.google.com
std::string token_base();      // default https://oauth2.googleapis.com
std::string account_page();    // myaccount.google.com/permissions (no scheme)
// The host scope URIs are formed on: https://www.googleapis.com.
std::string scope_uri(std::string_view path);

// The browser step of a sign-in: show `url` to the user. Default: the system opener.
using OpenBrowser = std::function<std::expected<void, std::string>(const std::string& url)>;

struct AuthorizeOptions {
  std::chrono::milliseconds deadline{180'000};
  OpenBrowser open_browser;  // empty: opener::open
  // Bounds on one loopback request: how long a connection may take to send its headers, and
  // how many bytes they may have.
  std::chrono::milliseconds request_wait{5'000};
  std::size_t max_request_bytes = 16 * 1024;
};

// GOOGLE_OAUTH_* and other credentials: the environment (trimmed, when not blank), else
// ~/.secrets/api-keys.env; never the vault.
std::optional<std::string> secret(std::string_view name);

// The sign-in. Checks the client id, then the secret; binds 127.0.0.1:0; opens the browser on
// the authorization URL (client_id, redirect_uri "http://127.0.0.1:{port}", response_type,
// scope, access_type=offline, prompt=consent, state, code_challenge, code_challenge_method);
// then serves every loopback connection until the deadline: a request that is not a GET of the
// redirect carrying the right state gets 404 and the wait goes on. The redirect with the right
// state and no code ends with "redirect carried no ?code= (consent denied?)"; with a code, the
// code is exchanged (with the verifier) and the refresh token stored with vault::vault_set, and
// only then does the browser get the success page (else the failure page). Errors: the
// client-id/secret texts, "bind loopback: {}", "could not open browser: {}", "timed out waiting
// for Google authorization ({}s)", "loopback accept: {}", the exchange's and the vault's texts,
// "Google returned no refresh_token — revoke prior access at {page} and retry". The vault is
// written only on success.
std::expected<void, std::string> authorize(const std::string& scope, const std::string& vault_key,
                                           const AuthorizeOptions& options = {});

// A fresh access token for the refresh token stored under `vault_key`. Errors: "not authorized
// yet — run Authorize first" (none or blank stored), the client-id/secret texts, post_token's,
// "refresh returned no access_token (re-authorize?)".
std::expected<std::string, std::string> access_token(const std::string& vault_key);

// The token endpoint's answer to a code exchange (code, client_id, client_secret, redirect_uri,
// grant_type=authorization_code, code_verifier).
std::expected<nlohmann::json, std::string> exchange_code(const std::string& code,
                                                         const std::string& redirect_uri,
                                                         const std::string& verifier);

// One form POST to the token endpoint. Errors: "token endpoint: {}" (transport or error
// status, with the client's description), "token json: {}".
std::expected<nlohmann::json, std::string> post_token(const http_client::Pairs& pairs);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// "+" is a blank, "%XX" with two hex digits the byte, anything else kept; the bytes read as
// UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The value of the first piece named `key` in the query of a request target ("/?a=1&b=2"):
// nothing when there is no "?", no such piece, or the piece has no "="; else its value,
// percent-decoded.
std::optional<std::string> query_value(std::string_view target, std::string_view key);

// A PKCE pair: a verifier of 43 base64url characters from 32 random bytes, and its S256
// challenge (base64url of its SHA-256, no padding).
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Pkce make_pkce();
std::string s256(std::string_view verifier);

}  // namespace google_oauth
