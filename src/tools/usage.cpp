#include "tools/usage.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <vector>

#include "agents/codex_transcript.hpp"
#include "agents/transcript_text.hpp"
#include "graph/capture.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "tools/usage_scan.hpp"

namespace usage {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxCredentialBytes = 1 << 20;
constexpr std::size_t kMaxResponseBytes = 4 << 20;

constexpr std::string_view kEstimateNote =
    "추정 — 로컬 transcript 기준. 5h%는 최근 7일 최대 5시간 사용량 대비, 주간은 누적 토큰(공식 한도 미공개).";

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t floor_seconds(std::int64_t ms) {
  return ms / 1000 - ((ms % 1000 != 0 && ms < 0) ? 1 : 0);
}

// Credentials and the token are wiped from the buffers we own once the request is done.
void wipe(std::string& s) noexcept {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

struct Wiped {
  std::string value;
  Wiped() = default;
  explicit Wiped(std::string v) : value(std::move(v)) {}
  ~Wiped() { wipe(value); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

void wipe_strings(json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (auto& item : value) wipe_strings(item);
  }
}

// "line L, column C" of a parse failure. The library's full message ends by quoting the text it
// last read, which for the credentials would be the token itself.
std::string parse_position(const json::parse_error& e) {
  const std::string_view what = e.what();
  const auto at = what.find(" at line ");
  if (at != std::string_view::npos) {
    const auto from = at + 4;
    const auto colon = what.find(':', from);
    if (colon != std::string_view::npos) return std::string(what.substr(from, colon - from));
  }
  return fmt::format("byte {}", e.byte);
}

std::expected<json, std::string> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    return std::unexpected(parse_position(e));
  }
}

// A small regular file whole; the errno of the failure otherwise (EFBIG when it is too large).
std::expected<std::string, int> read_small_regular(const fs::path& path, std::size_t cap) {
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // A regular file now: reads may block as usual (some network file systems honour the flag).
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  std::string out;
  // Sized once, so no grown-out copy of the secret is left behind in freed memory.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), cap) + 1);
  char buf[8192];
  struct WipeBuf {
    char* p;
    std::size_t n;
    ~WipeBuf() { ::explicit_bzero(p, n); }
  } wipe_buf{buf, sizeof buf};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      wipe(out);
      return std::unexpected(err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      wipe(out);
      return std::unexpected(EFBIG);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::mutex keychain_mutex;
KeychainReader keychain_reader;  // guarded by keychain_mutex

std::mutex settings_mutex;
Settings settings_value;  // guarded by settings_mutex

std::string keychain_refused(std::string_view reason, std::string_view file_problem) {
  return fmt::format(
      "keychain 접근 거부/없음 — 앱이 'Claude Code-credentials' 못 읽음 (동의 프롬프트 미허용?) {}{}",
      transcript_text::trim(text::utf8_lossy(reason)), file_problem);
}

// The credentials document as text: the file first, then the keyring.
std::expected<std::string, std::string> credential_text(const Settings& s) {
  std::string file_problem;
  if (auto path = credentials_path()) {
    auto text = read_small_regular(*path, kMaxCredentialBytes);
    if (text) return std::move(*text);
    if (text.error() != ENOENT && text.error() != ENOTDIR)
      file_problem = fmt::format("; {}: {}", path->filename().string(),
                                 text.error() == EINVAL ? std::string("not a regular file")
                                                        : paths::os_error(text.error()));
  }
  KeychainReader reader;
  {
    std::lock_guard lock(keychain_mutex);
    reader = keychain_reader;
  }
  std::expected<std::string, std::string> secret = std::unexpected(std::string("no keychain"));
  if (reader) {
    try {
      secret = reader(kKeychainService, s.keychain_timeout);
    } catch (const std::exception& e) {
      secret = std::unexpected(std::string(e.what()));
    }
  }
  if (!secret) return std::unexpected(keychain_refused(secret.error(), file_problem));
  return std::move(*secret);
}

struct Credentials {
  Wiped token;
  std::string tier, subscription;
};

// Fills `out` in place, so the token is never copied through a return value.
std::expected<void, std::string> read_credentials(const Settings& s, Credentials& out) {
  auto raw = credential_text(s);
  if (!raw) return std::unexpected(std::move(raw.error()));
  Wiped text(std::move(*raw));
  if (!transcript_text::valid_utf8(text.value)) return std::unexpected(std::string("keychain: 출력이 UTF-8 아님"));
  auto doc = parse_json(transcript_text::trim(text.value));
  if (!doc) return std::unexpected(fmt::format("keychain: JSON 파싱 실패 ({})", doc.error()));
  struct WipeDoc {
    json& doc;
    ~WipeDoc() { wipe_strings(doc); }
  } wipe_doc{*doc};
  const json* oauth = nullptr;
  if (doc->is_object())
    if (auto it = doc->find("claudeAiOauth"); it != doc->end()) oauth = &*it;
  if (!oauth) return std::unexpected(std::string("keychain: claudeAiOauth 필드 없음"));
  const std::string* token = transcript_text::str_member(*oauth, "accessToken");
  if (!token) return std::unexpected(std::string("keychain: accessToken 없음"));
  out.token.value = *token;
  if (const std::string* t = transcript_text::str_member(*oauth, "rateLimitTier")) out.tier = *t;
  if (const std::string* t = transcript_text::str_member(*oauth, "subscriptionType")) out.subscription = *t;
  return {};
}

bool loopback_http(std::string_view url) {
  return url == "http://127.0.0.1" || url.starts_with("http://127.0.0.1:") ||
         url.starts_with("http://127.0.0.1/");
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::pair<std::string, bool>*>(user);
  const std::size_t n = size * count;
  if (body->first.size() + n > kMaxResponseBytes) {
    body->second = true;
    return 0;  // ends the transfer
  }
  body->first.append(data, n);
  return n;
}

void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// GET {base}/api/oauth/usage with the bearer token; the body, or the "http: …" message.
std::expected<std::string, std::string> fetch_usage(const Settings& s, const std::string& token) {
  std::string base = "https://" + s.api_host;
  if (const char* url = std::getenv(kApiUrlEnv); url && *url) base = url;
  while (base.ends_with('/')) base.pop_back();
  const bool loopback = loopback_http(base);
  if (!base.starts_with("https://") && !loopback)
    return std::unexpected(
        fmt::format("http: refusing {}: only https (or http to 127.0.0.1) is allowed", base));
  const std::string url = base + "/api/oauth/usage";
  curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("http: cannot create a request"));
  Wiped header("Authorization: Bearer " + token);
  curl_slist* headers = curl_slist_append(nullptr, header.value.c_str());
  std::pair<std::string, bool> body;
  char error[CURL_ERROR_SIZE] = {};
  const char* protocols = loopback ? "http" : "https";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  // A redirect would carry the bearer to wherever it points.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(s.request_timeout.count()));
  if (loopback) curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (body.second) return std::unexpected(fmt::format("http: response larger than {} bytes", kMaxResponseBytes));
  if (rc != CURLE_OK)
    return std::unexpected(fmt::format("http: {}", error[0] ? error : curl_easy_strerror(rc)));
  if (status >= 300 && status < 400)
    return std::unexpected(fmt::format("http: status {} (redirect not followed)", status));
  if (status >= 400) return std::unexpected(fmt::format("http: status {}", status));
  return std::move(body.first);
}

json measured_window(const json& body, std::string_view key, int minutes) {
  const json* w = transcript_text::member(body, key);
  if (!w || !w->is_object()) return nullptr;
  json out = {{"used_percent", nullptr}, {"window_minutes", minutes}, {"resets_at", nullptr}};
  if (const json* u = transcript_text::member(*w, "utilization"); u && u->is_number()) {
    const double v = u->get<double>();
    if (std::isfinite(v)) out["used_percent"] = v;
  }
  if (const std::string* r = transcript_text::str_member(*w, "resets_at"))
    if (auto ms = transcript_text::parse_rfc3339_ms(*r)) out["resets_at"] = floor_seconds(*ms);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Overview

json all_null_overview() {
  return {{"antigravity", nullptr}, {"claude", nullptr}, {"codex", nullptr}};
}

json compute_usage() {
  json out = all_null_overview();
  out["codex"] = codex_entry();
  if (auto claude = read_claude_usage()) out["claude"] = std::move(*claude);
  return out;
}

UsageCache::UsageCache(Compute compute, Clock clock)
    : compute_(std::move(compute)), clock_(std::move(clock)) {}

json UsageCache::get() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (entry_ && std::chrono::duration_cast<std::chrono::seconds>(clock_() - entry_->first).count() <= 59)
      return entry_->second;
    if (!computing_) break;
    const std::uint64_t running = generation_;
    done_.wait(lock, [&] { return generation_ != running; });
    if (entry_) return entry_->second;  // the result of the computation waited for
  }
  computing_ = true;
  lock.unlock();
  json result;
  try {
    result = compute_();
  } catch (...) {
    result = all_null_overview();
  }
  lock.lock();
  entry_.emplace(clock_(), result);
  computing_ = false;
  ++generation_;
  lock.unlock();
  done_.notify_all();
  return result;
}

UsageCache& usage_cache() {
  static UsageCache cache;
  return cache;
}

// ---------------------------------------------------------------------------------------------
// Codex

const json* find_rate_limits(const json& value) {
  // Depth first with an explicit stack; children are pushed in reverse so the first is
  // visited first.
  std::vector<const json*> stack{&value};
  while (!stack.empty()) {
    const json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      if (auto it = v->find("rate_limits"); it != v->end() && it->is_object()) return &*it;
      for (auto it = v->crbegin(); it != v->crend(); ++it) stack.push_back(&*it);
    } else if (v->is_array()) {
      for (auto it = v->crbegin(); it != v->crend(); ++it) stack.push_back(&*it);
    }
  }
  return nullptr;
}

json codex_entry_in(const fs::path& sessions) {
  std::vector<fs::path> files;
  codex::collect_rollouts(sessions, files);
  const fs::path* newest = nullptr;
  std::int64_t newest_time = 0;
  for (const auto& f : files) {
    const std::int64_t t = transcript_text::mtime_ns(f);
    if (!newest || t >= newest_time) {
      newest = &f;
      newest_time = t;
    }
  }
  if (!newest) return nullptr;
  json snapshot;
  json as_of;
  bool found = false;
  auto read = read_text_lines(*newest, [&](std::string_view line) {
    if (line.find("rate_limits") == std::string_view::npos) return;
    auto parsed = transcript_text::parse_exact(line);
    if (!parsed) return;
    const json* limits = find_rate_limits(*parsed);
    if (!limits) return;
    snapshot = *limits;
    found = true;
    const std::string* ts = transcript_text::str_member(*parsed, "timestamp");
    as_of = ts ? json(*ts) : json(nullptr);
  });
  if (!read || !found) return nullptr;
  auto copy = [&](std::string_view key) {
    const auto it = snapshot.find(key);
    return it == snapshot.end() ? json(nullptr) : *it;
  };
  return {{"plan", copy("plan_type")},
          {"primary", copy("primary")},
          {"secondary", copy("secondary")},
          {"as_of", as_of}};
}

json codex_entry() {
  auto home = transcript_text::home_dir();
  if (!home) return nullptr;
  return codex_entry_in(*home / ".codex" / "sessions");
}

// ---------------------------------------------------------------------------------------------
// Claude plan usage

Settings settings() {
  std::lock_guard lock(settings_mutex);
  return settings_value;
}

void set_settings(Settings value) {
  std::lock_guard lock(settings_mutex);
  settings_value = std::move(value);
}

void set_keychain_reader(KeychainReader reader) {
  std::lock_guard lock(keychain_mutex);
  keychain_reader = std::move(reader);
}

std::optional<fs::path> credentials_path() {
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir)
    return fs::path(dir) / ".credentials.json";
  auto home = transcript_text::home_dir();
  if (!home) return std::nullopt;
  return *home / ".claude" / ".credentials.json";
}

std::string plan_label(std::string_view tier, std::string_view subscription) {
  if (tier.find("max_20x") != std::string_view::npos) return "Max (20x)";
  if (tier.find("max_5x") != std::string_view::npos) return "Max (5x)";
  if (tier.find("pro") != std::string_view::npos) return "Pro";
  if (subscription.empty()) return "—";
  if (subscription == "pro") return "Pro";
  if (subscription == "max") return "Max";
  return std::string(subscription);
}

std::expected<json, std::string> read_claude_real(std::chrono::system_clock::time_point now) {
  const Settings s = settings();
  std::expected<std::string, std::string> body = std::unexpected(std::string());
  std::string plan;
  {
    Credentials credentials;
    if (auto read = read_credentials(s, credentials); !read) return std::unexpected(std::move(read.error()));
    plan = plan_label(credentials.tier, credentials.subscription);
    body = fetch_usage(s, credentials.token.value);
  }
  if (!body) return std::unexpected(std::move(body.error()));
  auto parsed = parse_json(*body);
  if (!parsed) return std::unexpected(fmt::format("http: 응답 JSON 파싱 실패 ({})", parsed.error()));
  json primary = measured_window(*parsed, "five_hour", 300);
  if (primary.is_null()) return std::unexpected(std::string("shape: five_hour 필드 없음 (엔드포인트 변경?)"));
  return json{{"plan", plan},
              {"estimate", false},
              {"primary", std::move(primary)},
              {"secondary", measured_window(*parsed, "seven_day", 10080)},
              {"as_of", capture::rfc3339_utc(now)},
              {"note", s.web_domain + " 실제 사용량 (api/oauth/usage) — 토큰 0, 사용량 조회만."}};
}

std::optional<json> claude_estimate(const fs::path& projects, std::chrono::system_clock::time_point now,
                                    std::string real_error) {
  const std::int64_t now_s = unix_seconds(now);
  auto scan = scan_week(projects, now_s);
  if (!scan) return std::nullopt;
  auto e = estimate(scan->events, now_s);
  if (!e) return std::nullopt;
  return json{{"estimate", true},
              {"primary",
               {{"used_percent", e->percent}, {"window_minutes", 300}, {"tokens", e->five_hour}, {"resets_at", nullptr}}},
              {"secondary",
               {{"used_percent", nullptr}, {"window_minutes", 10080}, {"tokens", e->week}, {"resets_at", nullptr}}},
              {"as_of", capture::rfc3339_utc(now)},
              {"note", kEstimateNote},
              {"real_error", std::move(real_error)}};
}

std::optional<json> read_claude_usage_at(const std::optional<fs::path>& projects,
                                         std::chrono::system_clock::time_point now) {
  auto real = read_claude_real(now);
  if (real) return std::move(*real);
  if (!projects) return std::nullopt;
  return claude_estimate(*projects, now, std::move(real.error()));
}

std::optional<json> read_claude_usage() {
  return read_claude_usage_at(claude_projects_dir(), std::chrono::system_clock::now());
}

}  // namespace usage
