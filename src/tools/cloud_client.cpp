/*
 * Talks to a cloud server's sign-in, table and function endpoints on behalf of one signed-in user.
 * Public data calls check table, column and function names against fixed rules before they build a
 * path or query, then pass through data_call, which obtains a valid session, sends the request and
 * retries once after a 401. The session lives in cached_ and, where the vault accepts it, in the
 * keychain; session_mutex_ guards that state. refresh_mutex_ serializes refresh, the storing of a
 * new sign-in and sign-out. When both are needed, refresh_mutex_ is taken first. Failures come
 * back as text in std::expected, with tokens cut out of server and transport messages.
 */
#include "tools/cloud_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "sources/vault.hpp"
#include "support/http_client.hpp"
#include "support/keychain.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace cloud_client {

namespace {

constexpr std::string_view kTarget = "cloud_client";
// 8388608 bytes; an answer of exactly this size is still accepted, one byte more ends the
// transfer.
constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

// Overwrites a string that held a secret before its memory is given back.
void wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // about to be freed. The loop covers size() bytes, so it has to run before clear() sets the size
  // to zero.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// The cast to unsigned char matters: std::isspace has undefined behaviour for negative values,
// which bytes of non-ASCII text can be where char is signed.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Whitespace goes first, so slashes in front of it are found too: "base// " becomes "base". Paths
// appended later begin with their own slash, so the joined URL has just one there.
std::string trim_url(std::string_view s) {
  std::string out = trim(s);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// curl_global_init has to finish before any handle is made; call_once makes threads that arrive
// together wait for the first one.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether the base URL is plain http to a loopback host (else it is https), or why it is refused.
std::expected<bool, std::string> classify(std::string_view url) {
  return http_client::check_base_url(url, "cloud");
}

// libcurl's write callback. Any return value other than n makes libcurl abort with a write error,
// so the flag in sink->second lets send tell an oversized answer from a real transfer failure.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<std::pair<std::string, bool>*>(user);
  const std::size_t n = size * count;
  if (sink->first.size() + n > kMaxAnswerBytes) {
    sink->second = true;
    return 0;  // ends the transfer
  }
  sink->first.append(data, n);
  return n;
}

// The first text field of `names` in a JSON object body.
std::optional<std::string> field_text(const nlohmann::json& body,
                                      std::initializer_list<const char*> names) {
  // Also covers a body that failed to parse, since a discarded JSON value is not an object.
  if (!body.is_object()) return std::nullopt;
  // The order of the names is their priority; a field that is empty or not a string is passed over
  // in favour of the next name.
  for (const char* name : names) {
    const auto it = body.find(name);
    if (it != body.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

std::string not_allowed(std::string_view what) { return fmt::format("cloud: not allowed: {}", what); }

// The text of a filter value, or nothing for a value that is not a string, number or boolean.
std::optional<std::string> filter_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Numbers keep their JSON spelling, so 7 becomes "7". Null, arrays and objects fall through to
  // the refusal.
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

// "col=eq.value&…" for the filters (columns in byte order), or the refusal.
std::expected<std::string, std::string> filter_query(const Filters& eq) {
  // An empty object is valid and gives an empty query. select reads that as no filter, while
  // update and remove refuse it.
  if (!eq.is_object()) return std::unexpected(not_allowed("filters (an object of column values)"));
  std::string out;
  for (const auto& [column, value] : eq.items()) {
    if (!allowed_column(column)) return std::unexpected(not_allowed("column " + column));
    const auto v = filter_text(value);
    if (!v) return std::unexpected(not_allowed("value of " + column));
    if (!out.empty()) out += '&';
    // Only the value is encoded; the column has already passed allowed_column, so it holds nothing
    // but lower-case letters, digits and underscores. For example {"done": false, "id": 7} gives
    // "done=eq.false&id=eq.7".
    out += column + "=eq." + http_client::percent_encode(*v);
  }
  return out;
}

// Checks the shape and the column names, not the values. An empty list passes; the callers then
// return without sending a request.
std::expected<void, std::string> check_rows(const nlohmann::json& rows) {
  if (!rows.is_array()) return std::unexpected(not_allowed("rows (a list of objects)"));
  for (const auto& row : rows) {
    if (!row.is_object()) return std::unexpected(not_allowed("rows (a list of objects)"));
    for (const auto& [column, value] : row.items())
      if (!allowed_column(column)) return std::unexpected(not_allowed("column " + column));
  }
  return {};
}

// The parameter `what` serves only to name the argument in the refusal text.
std::expected<void, std::string> check_object_keys(const nlohmann::json& object, std::string_view what) {
  if (!object.is_object()) return std::unexpected(not_allowed(fmt::format("{} (an object)", what)));
  for (const auto& [column, value] : object.items())
    if (!allowed_column(column)) return std::unexpected(not_allowed("column " + column));
  return {};
}

// Function-local statics are built on first use, so the mutex and the settings are ready even for
// a caller that runs during static initialisation.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
Settings& installed_settings() {
  static Settings s;
  return s;
}

}  // namespace

// ---- settings ------------------------------------------------------------------------------

std::vector<std::string> parse_owner_emails(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::size_t start = 0;
  // Each pass takes the piece up to the next comma or semicolon. At the end of the text, end
  // becomes text.size(), so start moves one past it and the loop stops; an empty text takes one
  // pass and yields nothing.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string item = text::unicode_lower(trim(text.substr(start, end - start)));
    // Items are compared after lower-casing and keep the order of their first appearance: "A;
    // b,,a" gives "a", "b". The set stores its own copy, so moving the item afterwards is fine.
    if (!item.empty() && seen.insert(item).second) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

// Normalizes the raw values once. Later code relies on it: send appends paths straight to the URL,
// and load_session compares the stored URL with this one character by character.
Settings make_settings(bool sync, std::string_view url, std::string_view key,
                       std::string_view owner_emails, std::string_view web_app_url) {
  return Settings{sync, trim_url(url), trim(key), parse_owner_emails(owner_emails),
                  trim_url(web_app_url)};
}

void install_settings(Settings settings) {
  std::lock_guard lock(settings_mutex());
  installed_settings() = std::move(settings);
}

// Returns a copy made under the lock, so a caller keeps a consistent set of values even if
// install_settings replaces them right after.
Settings settings() {
  std::lock_guard lock(settings_mutex());
  return installed_settings();
}

std::expected<void, std::string> check_base_url(std::string_view url) {
  auto kind = classify(url);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return {};
}

nlohmann::json config_json(const Settings& s) {
  return {{"enabled", s.enabled() && check_base_url(s.url).has_value()},
          {"ownerEmails", s.owner_emails},
          {"webAppUrl", s.web_app_url}};
}

// Exact, case-sensitive match. The table name goes into the request path without encoding, so this
// list is what bounds it.
bool allowed_table(std::string_view table) {
  static constexpr std::string_view kTables[] = {
      "records",       "needs_you", "workbench_tasks",   "checklist_checks", "custom_agents",
      "widget_kv",     "services",  "cockpit_endpoints", "remote_tasks"};
  return std::find(std::begin(kTables), std::end(kTables), table) != std::end(kTables);
}

bool allowed_function(std::string_view name) {
  return name == "create_service" || name == "create_workspace";
}

// Gate for names that are placed unencoded into queries. "user_id" and "_x1" pass; "Id", "1a",
// "a.b" and the empty string do not.
bool allowed_column(std::string_view c) {
  if (c.empty() || c.size() > 63) return false;  // 63: the server's longest identifier
  if (!(c[0] == '_' || (c[0] >= 'a' && c[0] <= 'z'))) return false;
  for (char ch : c)
    if (!(ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return false;
  // These words have a meaning of their own as query parameters. A filter on a column called
  // "limit" would become "limit=eq.5" and be read as a limit instead of a condition.
  static constexpr std::string_view kQueryWords[] = {"order",   "limit",       "offset",
                                                     "select",  "on_conflict", "columns"};
  return std::find(std::begin(kQueryWords), std::end(kQueryWords), c) == std::end(kQueryWords);
}

nlohmann::json user_json(const User& user) { return {{"id", user.id}, {"email", user.email}}; }

// ---- the session ---------------------------------------------------------------------------

struct Client::Session {
  std::string url;  // the server it belongs to: never sent to another
  std::string access_token;
  std::string refresh_token;
  // Absolute time in milliseconds on the same clock as now_ms, worked out when the token answer
  // arrives.
  std::int64_t expires_at_ms = 0;
  User user;

  // Declaring the copy operations and the destructor suppresses the implicit moves, so std::move
  // on a Session makes a copy. Each copy wipes its own tokens when it is destroyed.
  Session() = default;
  Session(const Session&) = default;
  Session& operator=(const Session&) = default;
  ~Session() {
    wipe(access_token);
    wipe(refresh_token);
  }

  // The result holds both tokens in clear text, so the caller has to wipe it after use. The keys
  // must match those from_text looks up, or stored sessions stop loading.
  std::string to_text() const {
    return nlohmann::json{{"url", url},
                          {"access_token", access_token},
                          {"refresh_token", refresh_token},
                          {"expires_at_ms", expires_at_ms},
                          {"user", user_json(user)}}
        .dump();
  }

  static std::optional<Session> from_text(const std::string& text) {
    // With exceptions turned off, damaged text parses to a discarded value, which the object check
    // on the next line rejects.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    Session s;
    // Leaves `out` untouched and returns false when the key is absent or its value is not a
    // string.
    const auto str = [&](const nlohmann::json& o, const char* k, std::string& out) {
      const auto it = o.find(k);
      if (it == o.end() || !it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    const auto at = j.find("expires_at_ms");
    const auto user = j.find("user");
    if (!str(j, "url", s.url) || !str(j, "access_token", s.access_token) ||
        !str(j, "refresh_token", s.refresh_token) || at == j.end() || !at->is_number_integer() ||
        user == j.end() || !user->is_object() || !str(*user, "id", s.user.id))
      return std::nullopt;
    s.expires_at_ms = at->get<std::int64_t>();
    // The email is the one optional field; without it the session still loads, with an empty
    // email.
    if (!str(*user, "email", s.user.email)) s.user.email.clear();
    return s;
  }

  // A session from a token answer {access_token, refresh_token, expires_in, user}; `previous`
  // supplies the user when a refresh answer omits it.
  static std::optional<Session> from_answer(const nlohmann::json& a, const std::string& url,
                                            std::int64_t now_ms, const Session* previous) {
    if (!a.is_object()) return std::nullopt;
    Session s;
    s.url = url;
    const auto access = a.find("access_token");
    const auto refresh = a.find("refresh_token");
    // Both tokens are required and must be non-empty, since a session without a refresh token
    // could not be renewed later.
    if (access == a.end() || !access->is_string() || access->get<std::string>().empty() ||
        refresh == a.end() || !refresh->is_string() || refresh->get<std::string>().empty())
      return std::nullopt;
    s.access_token = access->get<std::string>();
    s.refresh_token = refresh->get<std::string>();
    std::int64_t expires_in = 3600;
    // A missing or non-numeric lifetime counts as 3600 seconds and a negative one as 0, meaning
    // already expired. With now_ms at 1000000, a lifetime of 3600 gives expires_at_ms = 4600000.
    if (const auto e = a.find("expires_in"); e != a.end() && e->is_number())
      expires_in = std::max<std::int64_t>(0, e->get<std::int64_t>());
    s.expires_at_ms = now_ms + expires_in * 1000;
    const auto user = a.find("user");
    if (user != a.end() && user->is_object() && user->contains("id") && (*user)["id"].is_string()) {
      s.user.id = (*user)["id"].get<std::string>();
      if (const auto e = user->find("email"); e != user->end() && e->is_string())
        s.user.email = e->get<std::string>();
    } else if (previous) {
      // Reached on a refresh only, because sign_in passes no previous session; a sign-in answer
      // without a user id is therefore rejected.
      s.user = previous->user;
    } else {
      return std::nullopt;
    }
    return s;
  }
};

struct Client::Answer {
  long status = 0;
  std::string body;
};

Client::Client(Settings settings, Options options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

// Defined after Session, because destroying cached_ needs the complete type.
Client::~Client() = default;

std::int64_t Client::now_ms() const {
  // The hook in the options replaces the clock. The default is wall-clock time, because
  // expires_at_ms is saved and compared again in later runs, where a steady clock's values would
  // mean nothing.
  if (options_.now_ms) return options_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Client::scrub(std::string text, const Session* session) const {
  const auto cut = [&text](const std::string& secret) {
    // Short values are left alone: an empty one would be found at position 0 on each pass and the
    // loop would not end, and a very short one would also match ordinary words.
    if (secret.size() < 8) return;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;)
      text.replace(at, secret.size(), "[redacted]");
  };
  if (session) {
    cut(session->access_token);
    cut(session->refresh_token);
  }
  return text;
}

// cached_ and loaded_ together describe three states: a cached session, known to have none
// (loaded_ without cached_), and not yet read. Only the last one reaches the keychain. The result
// is a copy, so it stays valid after the lock is released.
std::optional<Client::Session> Client::load_session() {
  std::lock_guard lock(session_mutex_);
  if (cached_) return *cached_;
  if (loaded_) return std::nullopt;
  const auto handle = vault::entry(kSessionName);
  // loaded_ stays false here, so the next call tries again.
  if (!handle) return std::nullopt;
  auto text = keychain::current()->get(handle->service, handle->account, vault::kReadWait);
  if (!text) {
    // Only an absent item is final; a keychain that did not answer is asked again next time.
    if (text.error().missing) loaded_ = true;
    else
      logging::event(logging::Level::Warn, kTarget, "stored session unreadable",
                     {{"error", text.error().message}});
    return std::nullopt;
  }
  // Set before the text is examined, so a damaged entry or one for another server is not read
  // again by this client.
  loaded_ = true;
  auto s = Session::from_text(*text);
  wipe(*text);
  if (!s || s->url != settings_.url) {
    // Another server's session (or a damaged entry) is never sent anywhere.
    logging::event(logging::Level::Info, kTarget, "stored session dropped",
                   {{"reason", s ? "another server" : "unreadable"}});
    return std::nullopt;
  }
  cached_ = std::make_unique<Session>(*s);
  return s;
}

void Client::store_session(const Session& session) {
  std::lock_guard lock(session_mutex_);
  // Memory is updated before the vault, so the new tokens are usable in this run even when saving
  // fails.
  cached_ = std::make_unique<Session>(session);
  loaded_ = true;
  if (memory_only_) return;
  std::string text = session.to_text();
  auto saved = vault::vault_set(kSessionName, text);
  wipe(text);
  if (!saved) {
    // From here on store_session skips the vault, so a failing keychain is tried and logged once
    // and not on each refresh.
    memory_only_ = true;
    logging::event(logging::Level::Warn, kTarget, "session kept in memory for this run",
                   {{"error", saved.error()}});
  }
}

void Client::forget_session() {
  std::lock_guard lock(session_mutex_);
  cached_.reset();
  // With cached_ empty and loaded_ set, load_session reports no session, even if the vault entry
  // could not be deleted.
  loaded_ = true;
  if (auto removed = vault::vault_delete(kSessionName); !removed)
    logging::event(logging::Level::Info, kTarget, "stored session not removed",
                   {{"error", removed.error()}});
}

std::expected<Client::Answer, std::string> Client::send(
    const std::string& method, const std::string& path, const std::string& query,
    const std::optional<std::string>& body, std::string_view bearer,
    const std::vector<std::string>& extra_headers) const {
  curl_once();
  // The result also picks the single protocol libcurl may use below: http for a loopback host,
  // https otherwise.
  const auto loopback = classify(settings_.url);
  if (!loopback) return std::unexpected(loopback.error());
  const std::string url = settings_.url + path + (query.empty() ? "" : "?" + query);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("cloud: cannot create a request"));
  std::string line = "apikey: " + settings_.key;
  curl_slist* headers = curl_slist_append(nullptr, line.c_str());
  wipe(line);
  line = "Authorization: Bearer " + std::string(bearer);
  headers = curl_slist_append(headers, line.c_str());
  wipe(line);  // libcurl keeps its own copies of header strings
  headers = curl_slist_append(headers, "Accept: application/json");
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
  // An empty Expect keeps curl from waiting on a "100 Continue" a small server never sends.
  headers = curl_slist_append(headers, "Expect:");

  // Value-initialized to an empty string and false. It and the error buffer are handed to libcurl
  // by address, so both must outlive curl_easy_perform.
  std::pair<std::string, bool> sink;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, *loopback ? "http" : "https");
  // A redirect would carry the bearer to wherever it points.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  // Plain http is allowed only because it stays on this machine; a proxy would take it off.
  if (*loopback) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // An unset or empty variable leaves libcurl's default CA certificates in place.
  if (const char* ca = std::getenv(http_client::kCaFileEnv); ca && *ca)
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    // Changes only the verb. A PATCH body still travels through the POST fields set below, while a
    // DELETE without a body goes out like a GET with another name.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  static const std::string kEmpty;
  const std::string& payload = body ? *body : kEmpty;
  // A POST without a body, such as the logout call, still needs fields of length 0; otherwise
  // libcurl would read the body from its read callback, which defaults to standard input.
  // POSTFIELDS is not copied, hence the static empty string and the reference to the caller's
  // body.
  if (body || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  Answer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  // The handle refers to the header list without owning it, so the handle goes first and the list
  // is wiped and freed after it. The status has to be read before this point.
  curl.reset();
  // The bearer line sits in the list's own copy: overwrite it before it is freed.
  for (curl_slist* h = headers; h; h = h->next)
    for (char* p = h->data; p && *p; ++p) *const_cast<volatile char*>(p) = 0;
  curl_slist_free_all(headers);
  // Debug: the sync loop makes about ten calls every five seconds.
  logging::event(logging::Level::Debug, kTarget, "request",
                 {{"method", method}, {"path", path}, {"status", answer.status},
                  {"code", static_cast<int>(rc)}});
  // Tested before rc, because an oversized answer also ends with an error code and would otherwise
  // be reported as a plain write failure.
  if (sink.second) return std::unexpected(fmt::format("cloud: answer over {} bytes", kMaxAnswerBytes));
  if (rc != CURLE_OK) {
    std::string reason = error[0] ? error : curl_easy_strerror(rc);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    return std::unexpected("cloud: " + reason);
  }
  answer.body = std::move(sink.first);
  return answer;
}

namespace {

// "cloud: {status} {message}" for an answer of 400 or above.
std::string status_error(long status, const std::string& body) {
  // A body of {"message":"row exists"} with status 409 gives "cloud: 409 row exists". A body that
  // is not JSON contributes its beginning, and an empty one leaves just the status.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  std::string message = field_text(j, {"message", "error", "msg", "hint"})
                            .value_or(http_client::first_chars(body, 200));
  message = trim(message);
  if (message.empty()) return fmt::format("cloud: {}", status);
  return fmt::format("cloud: {} {}", status, message);
}

}  // namespace

// The caller must hold refresh_mutex_ and must not hold session_mutex_, which store_session and
// forget_session take themselves. Transport errors and statuses from 500 up leave the session in
// place for a later try; statuses from 400 to 499 end it.
std::expected<Client::Session, std::string> Client::refresh_locked(const Session& stale) {
  const std::string body = nlohmann::json{{"refresh_token", stale.refresh_token}}.dump();
  auto answer = send("POST", "/auth/v1/token", "grant_type=refresh_token", body, settings_.key, {});
  std::string copy = body;
  wipe(copy);
  if (!answer) return std::unexpected(scrub(answer.error(), &stale));
  if (answer->status >= 500)
    return std::unexpected(scrub(status_error(answer->status, answer->body), &stale));
  if (answer->status >= 400) {
    logging::event(logging::Level::Info, kTarget, "refresh refused", {{"status", answer->status}});
    forget_session();
    return std::unexpected(std::string(kSessionExpired));
  }
  const auto j = nlohmann::json::parse(answer->body, nullptr, false);
  wipe(answer->body);
  // The stale session supplies the user if the answer leaves it out.
  auto fresh = Session::from_answer(j, settings_.url, now_ms(), &stale);
  if (!fresh) return std::unexpected(std::string("cloud: the refresh answer holds no session"));
  store_session(*fresh);
  return std::move(*fresh);
}

std::expected<Client::Session, std::string> Client::fresh_session() {
  auto s = load_session();
  if (!s) return std::unexpected(std::string(kNotSignedIn));
  // The usual path: a token with more than kRefreshMargin left is returned without touching
  // refresh_mutex_, so ordinary calls do not wait for a refresh.
  if (s->expires_at_ms - now_ms() > kRefreshMargin.count()) return std::move(*s);
  std::lock_guard refreshing(refresh_mutex_);
  // Another call may have refreshed (or signed out) while this one waited.
  s = load_session();
  if (!s) return std::unexpected(std::string(kNotSignedIn));
  if (s->expires_at_ms - now_ms() > kRefreshMargin.count()) return std::move(*s);
  return refresh_locked(*s);
}

// An empty optional means signed out, and an error means the server refused the refresh. Other
// refresh failures still yield the known user, so a lost connection does not look like a sign-out.
std::expected<std::optional<User>, std::string> Client::session() {
  auto s = load_session();
  if (!s) return std::optional<User>{};
  if (s->expires_at_ms - now_ms() > kRefreshMargin.count()) return std::optional<User>{s->user};
  auto fresh = fresh_session();
  if (fresh) return std::optional<User>{fresh->user};
  if (fresh.error() == kNotSignedIn) return std::optional<User>{};  // signed out meanwhile
  if (fresh.error() == kSessionExpired) return std::unexpected(std::move(fresh.error()));
  // The server could not be reached: the session still stands; a later call refreshes it.
  logging::event(logging::Level::Info, kTarget, "refresh failed, session kept");
  return std::optional<User>{s->user};
}

std::expected<User, std::string> Client::sign_in(std::string_view email, std::string password) {
  std::string body = nlohmann::json{{"email", email}, {"password", password}}.dump();
  // No user token exists yet, so the configured key also serves as the bearer.
  auto answer = send("POST", "/auth/v1/token", "grant_type=password", body, settings_.key, {});
  wipe(body);
  // Captures the password by reference, so it has to run before wipe(password), which empties the
  // string. The length test also keeps an empty password from matching without end.
  const auto hide_password = [&password](std::string text) {
    if (password.size() >= 4)
      for (std::size_t at; (at = text.find(password)) != std::string::npos;)
        text.replace(at, password.size(), "[redacted]");
    return text;
  };
  if (!answer) {
    auto e = hide_password(answer.error());
    wipe(password);
    return std::unexpected(std::move(e));
  }
  if (answer->status >= 400) {
    const auto j = nlohmann::json::parse(answer->body, nullptr, false);
    std::string message =
        field_text(j, {"error_description", "msg", "message", "error"}).value_or(std::to_string(answer->status));
    message = hide_password("cloud: " + trim(message));
    wipe(password);
    logging::event(logging::Level::Info, kTarget, "sign-in refused", {{"status", answer->status}});
    return std::unexpected(std::move(message));
  }
  wipe(password);
  const auto j = nlohmann::json::parse(answer->body, nullptr, false);
  wipe(answer->body);
  auto s = Session::from_answer(j, settings_.url, now_ms(), nullptr);
  if (!s) return std::unexpected(std::string("cloud: the sign-in answer holds no session"));
  {
    // A refresh waiting on the old session must not overwrite this one.
    std::lock_guard refreshing(refresh_mutex_);
    store_session(*s);
  }
  logging::event(logging::Level::Info, kTarget, "signed in");
  return s->user;
}

void Client::sign_out() {
  // Waits for a running refresh and holds off new ones, so a late refresh cannot store a session
  // after forget_session has run.
  std::lock_guard refreshing(refresh_mutex_);
  if (auto s = load_session()) {
    auto answer = send("POST", "/auth/v1/logout", "", std::nullopt, s->access_token, {});
    // An unconfirmed logout is only logged; the local session is dropped either way.
    if (!answer || answer->status >= 400)
      logging::event(logging::Level::Info, kTarget, "sign-out not confirmed",
                     {{"status", answer ? answer->status : 0L}});
  }
  forget_session();
  logging::event(logging::Level::Info, kTarget, "signed out");
}

// Shared path of the table and function calls. Callers have already checked the names in `path`
// and `query`. An empty answer, as write requests with return=minimal produce, becomes JSON null.
std::expected<nlohmann::json, std::string> Client::data_call(
    const std::string& method, const std::string& path, const std::string& query,
    const std::optional<std::string>& body, const std::vector<std::string>& headers) {
  auto s = fresh_session();
  if (!s) return std::unexpected(std::move(s.error()));
  auto answer = send(method, path, query, body, s->access_token, headers);
  if (!answer) return std::unexpected(scrub(answer.error(), &*s));
  // The server may refuse a token that still looks valid by the local expiry time, so that check
  // alone is not enough.
  if (answer->status == 401) {
    {
      // Held while the session is compared and possibly refreshed, as refresh_locked requires, and
      // released before the request is sent again.
      std::lock_guard refreshing(refresh_mutex_);
      auto current = load_session();
      if (!current) return std::unexpected(std::string(kNotSignedIn));  // signed out meanwhile
      // Refreshed by another call meanwhile: its tokens are tried, not a second refresh.
      if (current->access_token != s->access_token) s = std::move(*current);
      else s = refresh_locked(*current);
    }
    if (!s) return std::unexpected(std::move(s.error()));
    answer = send(method, path, query, body, s->access_token, headers);
    if (!answer) return std::unexpected(scrub(answer.error(), &*s));
    // A second 401 came with renewed tokens, so another refresh would not help; the session is
    // dropped instead of looping.
    if (answer->status == 401) {
      forget_session();
      return std::unexpected(std::string(kSessionExpired));
    }
  }
  if (answer->status >= 400) return std::unexpected(scrub(status_error(answer->status, answer->body), &*s));
  if (trim(answer->body).empty()) return nlohmann::json(nullptr);
  auto j = nlohmann::json::parse(answer->body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("cloud: the answer is not JSON"));
  return j;
}

std::expected<nlohmann::json, std::string> Client::select(const SelectQuery& q) {
  if (!allowed_table(q.table)) return std::unexpected(not_allowed("table " + q.table));
  auto query = filter_query(q.eq);
  if (!query) return std::unexpected(std::move(query.error()));
  if (q.order) {
    // The direction is the text after the last dot and is required: "created_at.desc" passes,
    // "created_at" has no direction and is refused, and "a.b.desc" leaves the column "a.b", which
    // allowed_column rejects.
    const auto dot = q.order->rfind('.');
    const std::string column = dot == std::string::npos ? *q.order : q.order->substr(0, dot);
    const std::string dir = dot == std::string::npos ? "" : q.order->substr(dot + 1);
    if (!allowed_column(column) || (dir != "asc" && dir != "desc"))
      return std::unexpected(not_allowed("order " + *q.order));
    *query += std::string(query->empty() ? "" : "&") + "order=" + column + "." + dir;
  }
  // With a filter, an order and a limit the query reads "done=eq.false&order=id.asc&limit=20"; the
  // separator is left out when nothing precedes it.
  if (q.limit) *query += std::string(query->empty() ? "" : "&") + "limit=" + std::to_string(*q.limit);
  auto rows = data_call("GET", "/rest/v1/" + q.table, *query, std::nullopt, {});
  if (!rows) return rows;
  if (!rows->is_array()) return std::unexpected(std::string("cloud: the answer is not a list of rows"));
  return rows;
}

std::expected<void, std::string> Client::upsert(std::string_view table, const nlohmann::json& rows,
                                                std::string_view on_conflict, bool ignore_duplicates) {
  if (!allowed_table(table)) return std::unexpected(not_allowed("table " + std::string(table)));
  if (auto ok = check_rows(rows); !ok) return ok;
  std::string columns;
  // Rebuilds the list without spaces: "user_id, key" becomes "user_id,key". An empty argument
  // still takes one pass and is refused for its empty column, as is a trailing comma.
  for (std::size_t start = 0; start <= on_conflict.size();) {
    std::size_t end = on_conflict.find(',', start);
    if (end == std::string_view::npos) end = on_conflict.size();
    const std::string column = trim(on_conflict.substr(start, end - start));
    if (!allowed_column(column))
      return std::unexpected(not_allowed("onConflict " + std::string(on_conflict)));
    columns += (columns.empty() ? "" : ",") + column;
    start = end + 1;
  }
  // Placed after the checks, so a bad table or conflict column is reported even when there is
  // nothing to send.
  if (rows.empty()) return {};
  // The flag decides what happens to a row that already exists under these columns: it is left as
  // it is, or merged with the new values.
  auto r = data_call("POST", "/rest/v1/" + std::string(table), "on_conflict=" + columns, rows.dump(),
                     {ignore_duplicates ? "Prefer: resolution=ignore-duplicates,return=minimal"
                                        : "Prefer: resolution=merge-duplicates,return=minimal"});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, std::string> Client::insert(std::string_view table, const nlohmann::json& rows) {
  if (!allowed_table(table)) return std::unexpected(not_allowed("table " + std::string(table)));
  if (auto ok = check_rows(rows); !ok) return ok;
  if (rows.empty()) return {};
  auto r = data_call("POST", "/rest/v1/" + std::string(table), "", rows.dump(), {"Prefer: return=minimal"});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<nlohmann::json, std::string> Client::update(std::string_view table, const Filters& eq,
                                                          const nlohmann::json& values) {
  if (!allowed_table(table)) return std::unexpected(not_allowed("table " + std::string(table)));
  auto query = filter_query(eq);
  if (!query) return std::unexpected(std::move(query.error()));
  // Without a condition the request would apply to all rows of the table, so an empty filter is
  // refused before anything is sent.
  if (query->empty()) return std::unexpected(not_allowed("update without a filter"));
  if (auto ok = check_object_keys(values, "values"); !ok) return std::unexpected(std::move(ok.error()));
  if (values.empty()) return std::unexpected(not_allowed("update without values"));
  // Asks for the changed rows back, so the caller can tell from an empty list that the filter
  // matched nothing.
  auto rows = data_call("PATCH", "/rest/v1/" + std::string(table), *query, values.dump(),
                        {"Prefer: return=representation"});
  if (!rows) return rows;
  if (!rows->is_array()) return std::unexpected(std::string("cloud: the answer is not a list of rows"));
  return rows;
}

std::expected<void, std::string> Client::remove(std::string_view table, const Filters& eq) {
  if (!allowed_table(table)) return std::unexpected(not_allowed("table " + std::string(table)));
  auto query = filter_query(eq);
  if (!query) return std::unexpected(std::move(query.error()));
  // The same rule as in update: an empty filter would address the whole table.
  if (query->empty()) return std::unexpected(not_allowed("delete without a filter"));
  auto r = data_call("DELETE", "/rest/v1/" + std::string(table), *query, std::nullopt,
                     {"Prefer: return=minimal"});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<nlohmann::json, std::string> Client::rpc(std::string_view name, const nlohmann::json& args) {
  if (!allowed_function(name)) return std::unexpected(not_allowed("function " + std::string(name)));
  // Argument names follow the column rules, so one with capitals or one named "limit" is refused.
  // The result is passed on as it came, which may be null.
  if (auto ok = check_object_keys(args, "args"); !ok) return std::unexpected(std::move(ok.error()));
  return data_call("POST", "/rest/v1/rpc/" + std::string(name), "", args.dump(), {});
}

// Returns null both when the settings are not enabled and when the URL is refused, so callers have
// to test the pointer; only the refusal is logged.
std::shared_ptr<Client> make_client(const Settings& settings, Options options) {
  if (!settings.enabled()) return nullptr;
  if (auto ok = check_base_url(settings.url); !ok) {
    logging::event(logging::Level::Warn, kTarget, "cloud URL refused", {{"error", ok.error()}});
    return nullptr;
  }
  return std::make_shared<Client>(settings, std::move(options));
}

}  // namespace cloud_client
