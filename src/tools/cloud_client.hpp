// The hosted database client of the optional cloud sync. The page cannot reach another origin
// (its connect-src is 'self'), so every call to the hosted database is made here, on the page's
// behalf, through a small fixed contract: a password sign-in with refresh tokens, reads, inserts,
// upserts, updates and deletes of named tables filtered by equality, and two remote functions.
//
// The settings are compiled into the program (one settings unit, installed by `main` before any
// thread exists). The cloud is enabled only when the switch is on and both the URL and the key
// are set; otherwise no client exists and nothing here touches the network or the keychain.
//
// The session's tokens are secrets: kept in the keychain vault (one entry, kSessionName), or in
// this process's memory when the vault cannot store them; never in a file, a log line, an error
// text or a reply. The password is used for the one sign-in request and then wiped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud_client {

struct Settings {
  bool sync = false;                      // the feature switch
  std::string url;                        // base URL, no trailing "/"
  std::string key;                        // the public (anonymous) key
  std::vector<std::string> owner_emails;  // lower case, in the order given, no repeats
  std::string web_app_url;                // the companion web application's base URL
  bool enabled() const { return sync && !url.empty() && !key.empty(); }
};

// The owner list of a setting: entries separated by "," or ";", blanks around them removed,
// empty ones dropped, lower-cased (Unicode), each once.
std::vector<std::string> parse_owner_emails(std::string_view text);

// Settings from their raw texts: white space trimmed, trailing "/" removed from both URLs.
Settings make_settings(bool sync, std::string_view url, std::string_view key,
                       std::string_view owner_emails, std::string_view web_app_url);

// The process's settings. Installed once by `main` before any thread exists; until then (and in
// tests that install none) the cloud is not enabled.
void install_settings(Settings settings);
Settings settings();

// The page's view of the settings: {enabled, ownerEmails, webAppUrl}. No network.
nlohmann::json config_json(const Settings& settings);

// The base URL's rule, as the home push's: https, or plain http to a loopback host (localhost,
// 127.0.0.0/8, [::1]); no user or password, query or fragment. Errors: "cloud: not a URL: {url}",
// "cloud: only https (or http to a loopback address) is allowed: {url}", "cloud: credentials in
// the URL are not allowed", "cloud: the URL may not carry a query or fragment: {url}".
std::expected<void, std::string> check_base_url(std::string_view url);

// The names the contract allows: the nine tables, the two functions, and columns of the form
// [a-z_][a-z0-9_]* (not one of the query words order, limit, offset, select, on_conflict,
// columns, which the server would read as parameters).
bool allowed_table(std::string_view table);
bool allowed_function(std::string_view name);
bool allowed_column(std::string_view column);

// The vault entry holding {url, access_token, refresh_token, expires_at_ms, user}.
inline constexpr std::string_view kSessionName = "CLOUD_SESSION";
// A session whose access token expires within this is refreshed before it is used.
inline constexpr std::chrono::milliseconds kRefreshMargin{60'000};

struct User {
  std::string id;
  std::string email;
};
nlohmann::json user_json(const User& user);

struct Options {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{20'000};
  // Milliseconds since the Unix epoch; the system clock unless a test gives its own.
  std::function<std::int64_t()> now_ms;
};

// Filters {column: value}: each value a string, number or boolean, sent as "column=eq.value"
// with the value percent-encoded, so it can never add a filter or change the path.
using Filters = nlohmann::json;

struct SelectQuery {
  SelectQuery(std::string table_, Filters eq_ = nlohmann::json::object(),
              std::optional<std::string> order_ = std::nullopt,
              std::optional<std::uint32_t> limit_ = std::nullopt)
      : table(std::move(table_)), eq(std::move(eq_)), order(std::move(order_)), limit(limit_) {}
  std::string table;
  Filters eq;
  std::optional<std::string> order;  // "column.asc" or "column.desc"
  std::optional<std::uint32_t> limit;
};

// Error texts, as the page matches them.
inline constexpr std::string_view kNotConfigured = "cloud: not configured";
inline constexpr std::string_view kNotSignedIn = "cloud: not signed in";
inline constexpr std::string_view kSessionExpired = "cloud: session expired";

// One client per process, shared by every command; thread-safe. Every request carries
// "apikey: {key}" and "Authorization: Bearer {access token}" (the key itself for the sign-in and
// refresh requests), has connect and total time-outs, and follows no redirect.
//
// Failures: a refused name or value "cloud: not allowed: {what}"; no stored session
// "cloud: not signed in"; an answer of 400 or above "cloud: {status} {message}" (the JSON body's
// message, error, msg or hint, else its first 200 characters); a transport failure
// "cloud: {reason}". A data call answered 401 refreshes the session once and is sent again
// once; a refresh the server refuses, or a second 401, forgets the session and answers
// kSessionExpired. Concurrent calls refresh one at a time, and a call that finds the session
// already refreshed by another uses the new tokens (refresh tokens are single-use).
class Client {
 public:
  // `settings` must be enabled and its URL pass check_base_url (make_client checks both).
  Client(Settings settings, Options options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  const Settings& settings() const noexcept { return settings_; }

  // The stored session's user, or nothing when signed out. Refreshes first when the access
  // token has expired or expires within kRefreshMargin; a refused refresh forgets the session
  // and answers kSessionExpired. A refresh that fails in transport keeps the session and still
  // answers its user (a later call tries again).
  std::expected<std::optional<User>, std::string> session();

  // POST /auth/v1/token?grant_type=password with {email, password}. A refusal answers
  // "cloud: " and the server's error_description, msg, message or error (else the status).
  // The new session replaces any stored one.
  std::expected<User, std::string> sign_in(std::string_view email, std::string password);

  // POST /auth/v1/logout (its failure ignored), then the session is forgotten in every case.
  void sign_out();

  // GET /rest/v1/{table}?{filters}&order=&limit= -> the rows (a JSON array).
  std::expected<nlohmann::json, std::string> select(const SelectQuery& query);
  // POST /rest/v1/{table}?on_conflict={columns}, Prefer resolution=merge-duplicates (or
  // ignore-duplicates) and return=minimal. An empty `rows` sends nothing.
  std::expected<void, std::string> upsert(std::string_view table, const nlohmann::json& rows,
                                          std::string_view on_conflict, bool ignore_duplicates);
  // POST /rest/v1/{table}, a plain insert. An empty `rows` sends nothing.
  std::expected<void, std::string> insert(std::string_view table, const nlohmann::json& rows);
  // PATCH /rest/v1/{table}?{filters}, Prefer return=representation -> the updated rows. An
  // empty filter is refused (it would change every row of the user).
  std::expected<nlohmann::json, std::string> update(std::string_view table, const Filters& eq,
                                                    const nlohmann::json& values);
  // DELETE /rest/v1/{table}?{filters}. An empty filter is refused.
  std::expected<void, std::string> remove(std::string_view table, const Filters& eq);
  // POST /rest/v1/rpc/{name} with `args` -> the function's answer as given.
  std::expected<nlohmann::json, std::string> rpc(std::string_view name, const nlohmann::json& args);

 private:
  struct Session;
  struct Answer;
  std::expected<Answer, std::string> send(const std::string& method, const std::string& path,
                                          const std::string& query,
                                          const std::optional<std::string>& body,
                                          std::string_view bearer,
                                          const std::vector<std::string>& extra_headers) const;
  std::expected<nlohmann::json, std::string> data_call(const std::string& method,
                                                       const std::string& path,
                                                       const std::string& query,
                                                       const std::optional<std::string>& body,
                                                       const std::vector<std::string>& headers);
  std::optional<Session> load_session();
  void store_session(const Session& session);
  void forget_session();
  std::expected<Session, std::string> refresh_locked(const Session& stale);
  std::expected<Session, std::string> fresh_session();
  std::string scrub(std::string text, const Session* session) const;
  std::int64_t now_ms() const;

  Settings settings_;
  Options options_;
  // Guards the cached session; held only to read or replace it, never across a request.
  mutable std::mutex session_mutex_;
  std::unique_ptr<Session> cached_;  // the session as last loaded or stored
  bool loaded_ = false;              // the vault was read once (a cached "none" is then final)
  bool memory_only_ = false;         // the vault refused a write: this run keeps it in memory
  // Held across a refresh, so concurrent calls spend a single-use refresh token once.
  std::mutex refresh_mutex_;
};

// The client for `settings`, or nothing when the cloud is not enabled or its URL is refused
// (logged once, without the key).
std::shared_ptr<Client> make_client(const Settings& settings, Options options = {});

}  // namespace cloud_client
