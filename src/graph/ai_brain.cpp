/*
 * Talks to a local ranking and embedding service over loopback HTTP, and installs, starts and
 * stops that service. Requests go through one curl exchange that adds the token from the token
 * file; their outcome feeds a shared reachability flag, which lets callers fall back to keywords
 * without waiting on a dead service. Starting finds the source, makes the token and the Python
 * environment, then hands over to a systemd user unit or to a supervising thread of this process.
 * Background threads and requests watch one stop token, so a shutdown cuts the waits short.
 */
#include "graph/ai_brain.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/env_support.hpp"
#include "support/log_view.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace ai_brain {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "corvane_lib::ai_brain";
// The token is appended directly, so the colon and the space belong to the constant.
constexpr const char* kTokenHeader = "X-Brain-Token: ";
// The list that seeding copies: a new source file of the service has to be added here to reach the
// data folder.
constexpr const char* kShippedFiles[] = {"server.py", "requirements.txt", "setup.sh", "README.md"};
constexpr const char* kStopping = "brain service start abandoned: the application is stopping";

// Guards g_settings, which is read from request threads and background threads alike.
std::mutex g_settings_mutex;
Settings g_settings;
// Starts as true, so a first success logs nothing and a first failure logs the change to
// unreachable.
std::atomic<bool> g_reachable{true};
// When an outage was last seen (steady clock, ns); meaningful while g_reachable is false.
std::atomic<std::int64_t> g_down_seen{0};

// The steady clock does not jump when the wall clock is set, so the age of an outage stays right.
std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A TCP connection to 127.0.0.1:port within the time-out; the failure's description otherwise.
std::optional<std::string> connect_failure(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking, so connect returns at once and the poll below decides how long to wait; a
  // blocking connect would follow the kernel's own time-out.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    // EINPROGRESS means the handshake is still under way. Any other errno is final and is kept as
    // the failure.
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      socklen_t len = sizeof err;
      // Zero from poll means that the time ran out. A ready socket has merely finished connecting,
      // not necessarily with success: SO_ERROR gives the result and sets err to 0 when the
      // connection stands.
      if (n == 0) err = ETIMEDOUT;
      else if (n < 0) err = errno;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  ::close(fd);
  if (err == 0) return std::nullopt;
  return fmt::format("Failed to connect to 127.0.0.1 port {}: {}", port, std::strerror(err));
}

// The launcher's and the supervisors' threads. Made on first use, after the statics above, so
// even without stop_background they are joined before the settings go.
runtime::ThreadSet& background() {
  static runtime::ThreadSet threads;
  return threads;
}

bool stopping() { return background().token().stop_requested(); }

// Sleeps `ms` unless a stop is requested first; false when it was.
bool sleep_unless_stopped(std::chrono::milliseconds ms) {
  // The mutex and the condition variable are local and nobody notifies them. The predicate stays
  // false, so the wait ends through the time limit or through the stop token, which wakes it
  // early.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, background().token(), ms, [] { return false; });
  return !stopping();
}

// Waits through the sleep function from the settings when one is set, else through the
// interruptible sleep. It does not report a stop, so the retry loops test stopping() themselves at
// the start of each round.
void pause_for(std::chrono::milliseconds ms) {
  auto s = settings();
  if (s.sleep) s.sleep(ms);
  else sleep_unless_stopped(ms);
}

// --- HTTP ------------------------------------------------------------------------------------

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  // Returning less than size * n would make curl treat the transfer as failed.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A request in flight when the application stops is abandoned instead of waiting it out.
int abort_when_stopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any value other than 0 makes curl abort the transfer with an error, which exchange then
  // reports like any other failure.
  return stopping() ? 1 : 0;
}

// An empty result is ambiguous: the ok flag tells an empty file from one that could not be read.
std::string read_text(const fs::path& p, bool* ok = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  if (!in) return {};
  // A /proc file of a process that ends while it is read fails midway (ESRCH) by throwing
  // from the stream buffer: read as gone, never out of a stop or a shutdown.
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    if (ok) *ok = false;
    return {};
  }
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text of nothing but white space has no first character to keep. Otherwise, for "  ab" and a
  // line end, b is 2 and e is 3, so two characters from index 2 remain.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// One request to the service; the body of a 2xx answer, or the client's error text (a status
// of 400 or above counts as an error). Bounded by the connect and total time-outs.
std::expected<std::string, std::string> exchange(const std::string& path, const std::string* body,
                                                 std::chrono::milliseconds total) {
  // The global set-up must be done before the first handle and must not run twice at once, while
  // requests come from several threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // One copy for the whole request, so the port and the time-out belong together even if
  // set_settings runs meanwhile.
  const Settings s = settings();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("cannot create an HTTP handle"));
  const std::string url = fmt::format("http://127.0.0.1:{}/{}", s.port, path);
  std::string answer;
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty Expect header stops curl from announcing a larger body and waiting for a 100 Continue
  // answer first.
  headers = curl_slist_append(headers, "Expect:");
  // Read for each request, so a token made or replaced after start-up is picked up without a
  // restart. The file ends in a line break, which must not get into the header; without a token
  // the header is left out.
  const std::string token = trim(read_text(token_path()));
  if (!token.empty()) headers = curl_slist_append(headers, (kTokenHeader + token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // loopback only, whatever the proxy variables say
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // curl writes into this buffer during the transfer, so it has to outlive the handle's use; the
  // same goes for the header list.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
  // curl skips the progress callback unless this is 0, and without the callback a stop would not
  // end a running request.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps the pointer and does not copy the text: the body must live until the transfer is
    // over, as it does in post_text. Without a body the request stays a GET.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // curl leaves the buffer empty for some errors; the general text for the code is used then.
  if (rc != CURLE_OK) return std::unexpected(std::string(*error ? error : curl_easy_strerror(rc)));
  return answer;
}

std::expected<std::string, std::string> post_text(const std::string& path,
                                                  const nlohmann::json& body,
                                                  std::chrono::milliseconds total) {
  const std::string text = body.dump();
  return exchange(path, &text, total);
}

void note_brain_up() {
  // exchange returns the old value, so of several threads that succeed after an outage just one
  // logs the recovery.
  if (!g_reachable.exchange(true))
    logging::event(logging::Level::Info, kTarget, "brain reachable again → semantic path restored");
}

std::optional<nlohmann::json> parse(const std::string& text) {
  // With exceptions turned off, bad JSON gives a discarded value, which becomes an empty optional
  // here.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

// Returns a copy made under the lock: callers can use it at leisure, but won't see later changes
// in it.
Settings settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

void set_settings(Settings value) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = std::move(value);
}

bool brain_reachable() noexcept { return g_reachable.load(); }

// Tells cheaply whether a rank request is worth sending. During a known outage it answers false
// without touching the network until down_recheck has passed since the last failure; after that it
// probes the port. With the flag up, it probes on each call.
bool brain_rank_ready() {
  const Settings s = settings();
  if (!g_reachable.load()) {
    const auto since = steady_now_ns() - g_down_seen.load();
    if (since < std::chrono::duration_cast<std::chrono::nanoseconds>(s.down_recheck).count())
      return false;
  }
  if (auto failure = connect_failure(s.port, s.connect_timeout)) {
    // Renews the time of the outage, so the next probe is again down_recheck away.
    note_brain_down("rank", *failure);
    return false;
  }
  // An open port does not raise the flag: that is left to a request that gets a real answer
  // through note_brain_up.
  return true;
}

void note_brain_down(const std::string& endpoint, const std::string& error) {
  // Stored before the flag is lowered, so a thread that sees the outage also finds a current time.
  // A repeated failure moves the time forward but logs nothing, since the flag was down already.
  g_down_seen.store(steady_now_ns());
  if (g_reachable.exchange(false))
    logging::event(logging::Level::Warn, kTarget,
                   fmt::format("brain UNREACHABLE ({}) → degraded to KEYWORD fallback until it "
                               "returns ({})",
                               endpoint, error));
}

std::expected<nlohmann::json, std::string> brain_post(const std::string& path,
                                                      const nlohmann::json& body) {
  auto answer = post_text(path, body, settings().request_timeout);
  if (!answer) {
    note_brain_down(path, answer.error());
    return std::unexpected(fmt::format("brain not reachable: {}", answer.error()));
  }
  // An answer counts as reachable before its content is looked at: a body that is not JSON is an
  // error for this caller, not an outage.
  note_brain_up();
  try {
    return nlohmann::json::parse(*answer);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// An empty optional means that no usable answer came, so the caller can fall back; an empty list
// means there was nothing to embed, and no request is sent for that.
std::optional<std::vector<std::vector<float>>> brain_embed(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  auto answer = post_text("embed", {{"texts", texts}}, settings().embed_timeout);
  if (!answer) {
    note_brain_down("embed", answer.error());
    return std::nullopt;
  }
  note_brain_up();
  auto j = parse(*answer);
  if (!j || !j->is_object() || !j->contains("vectors") || !(*j)["vectors"].is_array())
    return std::nullopt;
  std::vector<std::vector<float>> out;
  for (const auto& entry : (*j)["vectors"]) {
    // The slot is added before the entry is checked, so positions still match the service's list:
    // [[1,2],null,[3]] gives {1,2}, {} and {3}. Elements that are not numbers are dropped from
    // their vector.
    auto& vec = out.emplace_back();
    if (!entry.is_array()) continue;
    for (const auto& x : entry)
      if (x.is_number()) vec.push_back(static_cast<float>(x.get<double>()));
  }
  return out;
}

std::optional<std::vector<std::pair<std::uint32_t, double>>> brain_rank_scored(
    const std::string& query, const std::vector<std::string>& candidates, std::uint32_t top_k) {
  // Nothing to rank is a success with no results, decided without a request.
  if (candidates.empty()) return std::vector<std::pair<std::uint32_t, double>>{};
  auto answer = post_text("rank", {{"query", query}, {"candidates", candidates}, {"top_k", top_k}},
                          settings().request_timeout);
  if (!answer) {
    note_brain_down("rank", answer.error());
    return std::nullopt;
  }
  note_brain_up();
  auto j = parse(*answer);
  if (!j || !j->is_object() || !j->contains("ranked") || !(*j)["ranked"].is_array())
    return std::nullopt;
  std::vector<std::pair<std::uint32_t, double>> out;
  // A malformed entry is skipped and the rest is kept, in the order the service sent. With a valid
  // score, index 3 passes, while -1, 2.0 and 4294967296 are dropped.
  for (const auto& e : (*j)["ranked"]) {
    if (!e.is_object()) continue;
    auto index = e.find("index");
    auto score = e.find("score");
    if (index == e.end() || score == e.end() || !score->is_number()) continue;
    // A non-negative integer that fits the index type; a float such as 2.0 is not an index.
    if (!index->is_number_unsigned()) continue;
    const auto i = index->get<std::uint64_t>();
    // Checked on the 64-bit value, because the cast below would wrap 4294967296 to 0 and point at
    // the wrong candidate.
    if (i > UINT32_MAX) continue;
    out.emplace_back(static_cast<std::uint32_t>(i), score->get<double>());
  }
  return out;
}

std::expected<nlohmann::json, std::string> ai_brain_rank(const std::string& query,
                                                         const std::vector<std::string>& candidates,
                                                         std::optional<std::uint32_t> top_k) {
  // Without a top_k the service is asked for 8 results.
  return brain_post("rank",
                    {{"query", query}, {"candidates", candidates}, {"top_k", top_k.value_or(8)}});
}

std::expected<nlohmann::json, std::string> ai_brain_classify(const std::string& text,
                                                             const std::vector<std::string>& labels) {
  return brain_post("classify", {{"text", text}, {"labels", labels}});
}

std::expected<nlohmann::json, std::string> ai_brain_classify_fewshot(const std::string& text,
                                                                     const nlohmann::json& classes) {
  return brain_post("classify_fewshot", {{"text", text}, {"classes", classes}});
}

std::expected<std::string, std::string> ai_brain_health() {
  // Goes to exchange directly and leaves the reachability flag alone, so a health check neither
  // ends nor begins an outage.
  auto answer = exchange("health", nullptr, settings().request_timeout);
  if (!answer) return std::unexpected(fmt::format("brain not reachable: {}", answer.error()));
  return text::utf8_lossy(*answer);
}

// --- launcher --------------------------------------------------------------------------------

namespace {

std::string home_or_root() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string("/");
}

fs::path pid_path() { return paths::app_dir() / "ai-brain.pid"; }

// A fixed search path instead of the inherited one, so the unit text does not change with the
// shell that started the application.
std::string service_path_var() {
  return "/opt/homebrew/bin:/usr/local/bin:" + home_or_root() + "/.local/bin:/usr/bin:/bin";
}

// The environment of both kinds of service. Being a sorted map, it gives the unit file its lines
// in a stable order, which the comparison in start_systemd depends on.
std::map<std::string, std::string> service_env() {
  const Settings s = settings();
  return {{"VESKEL_AI_BRAIN_PORT", std::to_string(s.port)},
          {"HOME", home_or_root()},
          {"PATH", service_path_var()},
          {"VESKEL_AI_BRAIN_TOKEN_FILE", token_path().string()}};
}

// The first folder that holds a server.py wins: the data folder, then the one from the
// environment, then the development folders from the settings.
std::optional<fs::path> find_source() {
  std::vector<fs::path> candidates;
  if (auto d = brain_data_dir()) candidates.push_back(*d);
  if (const char* v = std::getenv("VESKEL_BRAIN_DIR")) candidates.emplace_back(v);
  for (const auto& d : settings().dev_dirs) candidates.push_back(d);
  for (const auto& c : candidates) {
    std::error_code ec;
    // An empty path must be skipped, because joined with server.py it would mean the current
    // folder.
    if (!c.empty() && fs::exists(c / "server.py", ec)) return c;
  }
  return std::nullopt;
}

// The source's own ".venv", else the application's environment, created by the setup script
// when its interpreter is missing.
std::expected<fs::path, std::string> ensure_interpreter(const fs::path& source) {
  std::error_code ec;
  if (fs::exists(source / ".venv/bin/python", ec)) return source / ".venv/bin/python";
  const fs::path venv = paths::app_dir() / "ai-brain-venv";
  const fs::path python = venv / "bin/python";
  // With an interpreter in place the setup is not run again, so later starts skip the slow part.
  if (fs::exists(python, ec)) return python;
  fs::create_directories(venv.parent_path(), ec);
  auto spec = env_support::child_spec({"/bin/bash", (source / "setup.sh").string()});
  spec.cwd = source;
  for (const auto& key : env_support::npm_config_keys()) spec.env.erase(key);
  const char* inherited = std::getenv("PATH");
  spec.env["PATH"] = "/opt/homebrew/bin:/usr/local/bin:" + home_or_root() + "/.local/bin:" +
                     (inherited ? inherited : "");
  spec.env["VESKEL_VENV"] = venv.string();
  spec.env["VESKEL_AI_BRAIN_PORT"] = std::to_string(settings().port);
  env_support::RunOptions options;
  options.hygiene = false;  // PATH and npm_config_* are handled above
  options.timeout = settings().setup_timeout;
  options.output_cap = 1024 * 1024;
  // Setup can take long; a stop of the application ends it instead of waiting for setup_timeout.
  options.stop = background().token();
  auto ran = env_support::run(std::move(spec), options);
  if (!ran) return std::unexpected(fmt::format("setup spawn: {}", ran.error()));
  // Tested before success(), so a setup cut short by shutdown is reported as a stop and not as a
  // broken environment.
  if (ran->stopped) return std::unexpected(std::string(kStopping));
  if (!ran->success()) {
    std::string err = text::utf8_lossy(ran->err);
    // Puts the cause first: an error output of "pip" yields "timed out: pip", an empty one just
    // "timed out".
    if (ran->timed_out) err = "timed out" + (err.empty() ? "" : ": " + err);
    return std::unexpected(fmt::format("venv setup failed: {}", err));
  }
  return python;
}

bool write_text(const fs::path& p, const std::string& text, std::string& error) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (out) out << text;
  // The stream buffers, so a full disk may show up no earlier than the flush; without it the check
  // below could pass on text that was not written.
  if (out) out.flush();
  if (!out) {
    error = paths::os_error(errno);
    return false;
  }
  return true;
}

// The health endpoint answers (with our token).
bool healthy(std::string* error = nullptr) {
  // error is written on failure alone, so a caller can keep the last reason across several tries.
  auto answer = exchange("health", nullptr, settings().request_timeout);
  if (!answer && error) *error = answer.error();
  return answer.has_value();
}

// --- systemd user manager ------------------------------------------------------------------

std::expected<env_support::RunResult, std::string> systemctl(std::vector<std::string> args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  env_support::RunOptions options;
  // A user manager that does not respond holds the caller for at most about 20 seconds per
  // command.
  options.timeout = std::chrono::seconds(20);
  options.output_cap = 256 * 1024;
  options.stop = background().token();
  return env_support::run(env_support::child_spec(std::move(argv)), options);
}

bool user_manager_available() {
  // The command has to ask the manager itself, so success shows that one is running for this user
  // and not merely that systemctl is installed.
  auto r = systemctl({"show-environment"});
  return r && r->success();
}

std::string unit_name() { return settings().label + ".service"; }

// Writes the unit file and restarts the service from it, unless an active service already runs
// from an identical unit. Errors in writing or spawning end the attempt at once; a start that
// systemd refuses is tried up to six times.
std::expected<std::string, std::string> start_systemd(const fs::path& python,
                                                      const fs::path& source,
                                                      const fs::path& log_dir) {
  const Settings s = settings();
  const std::string text = unit_text(python, source, log_dir);
  const fs::path unit = service_unit_path();
  bool readable = false;
  const std::string current = read_text(unit, &readable);
  auto active = systemctl({"is-active", "--quiet", unit_name()});
  // Being active is not enough: after a change of port, interpreter or folder the file differs
  // from the new text, and the service has to be restarted with it.
  if (active && active->success() && readable && current == text)
    return fmt::format("brain service already warm → 127.0.0.1:{}", s.port);
  std::error_code ec;
  fs::create_directories(unit.parent_path(), ec);
  if (std::string error; !write_text(unit, text, error))
    return std::unexpected(fmt::format("write unit: {}", error));
  (void)systemctl({"daemon-reload"});
  (void)systemctl({"enable", unit_name()});  // started again at the next login
  std::string last;
  // Each round stops the service before starting it, so one that still runs with the old unit is
  // replaced. The pauses grow from 300 ms to 1800 ms, 6.3 s in total, besides 250 ms in each
  // round.
  for (int r = 1; r <= 6; ++r) {
    if (stopping()) return std::unexpected(std::string(kStopping));
    (void)systemctl({"stop", unit_name()});
    pause_for(std::chrono::milliseconds(250));
    auto started = systemctl({"start", unit_name()});
    // This means systemctl could not be run at all, which another round would not change; a
    // non-zero exit goes on to the retry.
    if (!started) return std::unexpected(fmt::format("systemctl start: {}", started.error()));
    if (started->success())
      return fmt::format("brain service (re)loaded ({}) → 127.0.0.1:{}", s.label, s.port);
    last = trim(text::utf8_lossy(started->err));
    pause_for(std::chrono::milliseconds(300 * r));
  }
  return std::unexpected(fmt::format("brain service start failed after retries: {}", last));
}

// --- supervised by this process ------------------------------------------------------------

// The child this process keeps alive: a thread waits for it and starts it again after it
// exits, until the generation it was started for ends.
struct Supervisor {
  std::mutex mutex;
  std::uint64_t generation = 0;
  bool active = false;
};
Supervisor g_supervisor;

// A stop request ends the service with its supervision: nothing would restart it afterwards.
void supervise(env_support::ChildSpec spec, std::uint64_t generation, std::stop_token stop) {
  // A service that keeps failing is restarted less and less often (2 s doubling to 64 s); one
  // that ran for a minute counts as healthy again.
  auto delay = std::chrono::seconds(2);
  // Each round runs the child until it exits, checks that this thread is still in charge, waits
  // and checks again. A child that fails at once is restarted after 2, 4, 8, 16, 32 and 64
  // seconds, then every 64 seconds.
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    env_support::RunOptions options;
    options.hygiene = false;
    options.output_cap = 64 * 1024;  // the service writes its own log files
    // Lets a stop request end the running child, so that run returns and this thread can be
    // joined.
    options.stop = stop;
    auto ran = env_support::run(spec, options);
    if (stop.stop_requested()) return;
    {
      std::lock_guard lock(g_supervisor.mutex);
      // The exit was caused or overtaken by stop_supervised or a newer start; restarting here
      // would put a second server on the port.
      if (!g_supervisor.active || g_supervisor.generation != generation) return;
    }
    if (!ran) {
      logging::event(logging::Level::Warn, kTarget, "brain service could not be restarted",
                     {{"error", ran.error()}});
      return;
    }
    logging::event(logging::Level::Info, kTarget, "brain service exited; restarting",
                   {{"exit_code", ran->exit_code ? nlohmann::json(*ran->exit_code) : nullptr}});
    // Measured from before the start, so the wait that follows is 2 s again after a long run,
    // whatever it had grown to.
    if (std::chrono::steady_clock::now() - began > std::chrono::minutes(1))
      delay = std::chrono::seconds(2);
    if (!sleep_unless_stopped(delay)) return;
    delay = std::min(delay * 2, std::chrono::seconds(64));
    // Checked a second time because supervision may have ended during the wait. The lock is
    // released at the end of the round, before the child runs, so others are not held up by it.
    std::lock_guard lock(g_supervisor.mutex);
    if (!g_supervisor.active || g_supervisor.generation != generation) return;
  }
}

void start_supervisor(env_support::ChildSpec spec) {
  std::uint64_t generation;
  {
    std::lock_guard lock(g_supervisor.mutex);
    g_supervisor.active = true;
    // Taken under the same lock that activates supervision, so the new thread carries exactly the
    // number that is current at its start.
    generation = ++g_supervisor.generation;
  }
  background().spawn([spec = std::move(spec), generation](std::stop_token stop) {
    supervise(spec, generation, stop);
  });
}

// Ends supervision and the service named by the pid file (only when that process is our
// server: a recycled pid is left alone). Waits up to 3 s for it, then kills it.
void stop_supervised() {
  {
    // Must come before the signal: the supervising thread sees the child exit and would otherwise
    // start it again.
    std::lock_guard lock(g_supervisor.mutex);
    g_supervisor.active = false;
    ++g_supervisor.generation;
  }
  const std::string text = trim(read_text(pid_path()));
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  // Text with anything after the digits is refused, and so are values up to 1: kill takes 0 as the
  // caller's process group and -1 as every process it may signal, and 1 is init.
  if (text.empty() || *end != '\0' || pid <= 1) return;
  // The arguments in this file are separated by NUL bytes; the search works on the whole
  // std::string and is not stopped by them.
  const std::string cmdline = read_text(fmt::format("/proc/{}/cmdline", pid));
  if (cmdline.find("server.py") == std::string::npos) return;
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return;
  // 60 rounds of 50 ms make the 3 seconds. The loop returns as soon as the process is gone, so the
  // kill after it meets just a process that ignored SIGTERM.
  for (int i = 0; i < 60; ++i) {
    std::error_code ec;
    if (!fs::exists(fmt::format("/proc/{}", pid), ec)) return;
    const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
    // The state letter follows the command name, which stands in parentheses. A zombie keeps its
    // /proc entry until its parent collects it, so waiting for the entry to vanish could use up
    // the full time.
    if (stat.find(") Z") != std::string::npos) return;  // exited, waiting to be reaped
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Starts the service as a child of this process and returns once its health endpoint answers. A
// service that already answers is left as it is.
std::expected<std::string, std::string> start_supervised(const fs::path& python,
                                                         const fs::path& source,
                                                         const fs::path& log_dir) {
  const Settings s = settings();
  if (healthy()) return fmt::format("brain service already warm → 127.0.0.1:{}", s.port);
  env_support::ChildSpec spec;
  spec.argv = {python.string(), (source / "server.py").string()};
  spec.cwd = source;
  spec.env = service_env();
  spec.env["VESKEL_AI_BRAIN_LOG_DIR"] = log_dir.string();
  // The child is told where to put its pid, and stop_supervised reads that file to find the
  // process to end.
  spec.env["VESKEL_AI_BRAIN_PID_FILE"] = pid_path().string();
  std::string last = "no answer";
  for (int r = 1; r <= 6; ++r) {
    if (stopping()) return std::unexpected(std::string(kStopping));
    // Clears away the child of the previous round, or one left by an earlier run that the pid file
    // still names, before a new one needs the port.
    stop_supervised();
    pause_for(std::chrono::milliseconds(250));
    start_supervisor(spec);
    // The interpreter needs a moment before it listens.
    for (int i = 0; i < 40; ++i) {
      // About 40 checks, 100 ms apart, plus the time the requests take. The last failure text is
      // kept for the final error message.
      if (healthy(&last))
        return fmt::format("brain service started ({}) → 127.0.0.1:{}", s.label, s.port);
      if (!sleep_unless_stopped(std::chrono::milliseconds(100)))
        return std::unexpected(std::string(kStopping));
    }
    pause_for(std::chrono::milliseconds(300 * r));
  }
  // After the last round the supervising thread would go on restarting a service that was just
  // reported as failed, so it is ended first.
  stop_supervised();
  return std::unexpected(fmt::format("brain service start failed after retries: {}", last));
}

}  // namespace

std::optional<fs::path> brain_data_dir() { return paths::app_dir() / "ai-brain"; }

fs::path token_path() { return paths::app_dir() / "ai-brain.token"; }

// Returns the token on file or creates one, so restarts and parallel processes share the same
// token. The folder is made accessible to the owner alone before the file is written.
std::expected<std::string, std::string> ensure_token() {
  const fs::path p = token_path();
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  ::chmod(p.parent_path().c_str(), 0700);
  // The second try is for the process that lost the race: after 20 ms it reads what the winner
  // wrote. A file that stays empty ends in the error below the loop.
  for (int tries = 0; tries < 2; ++tries) {
    bool readable = false;
    std::string existing = trim(read_text(p, &readable));
    if (readable && !existing.empty()) return existing;
    unsigned char raw[32];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
      return std::unexpected(paths::os_error(errno));
    std::string token;
    // Two digits per byte, with a leading zero where needed: 10 becomes 0a, and 32 bytes give 64
    // characters.
    for (unsigned char b : raw) token += fmt::format("{:02x}", b);
    // O_EXCL: of two processes creating it at once, one wins and the other reads its token.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return std::unexpected(paths::os_error(errno));
    }
    const std::string line = token + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // Saved at once, since close and unlink may change errno before the message is made. After a
    // failed write the file is removed, so later calls do not take a cut-off token for a valid
    // one.
    const int saved = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(p.c_str());
      return std::unexpected(paths::os_error(saved));
    }
    return token;
  }
  return std::unexpected(std::string("token file is empty"));
}

std::string service_unit_name() { return unit_name(); }

fs::path service_unit_path() {
  fs::path config;
  // A variable that is set but empty counts as not set, and the .config folder under the home
  // folder is used.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) config = x;
  else config = fs::path(home_or_root()) / ".config";
  return config / "systemd" / "user" / (settings().label + ".service");
}

namespace {
// A value for a unit file: '%' is a specifier there, and quotes and backslashes escape.
std::string unit_quote(const std::string& v) {
  // The text a"50% becomes "a\"50%%", with the outer quotes included. A line break is written as a
  // backslash and n, because a real one would end the setting.
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}
// For settings whose value is one path up to the end of the line, where quotes are not needed
// around spaces. Percent signs are doubled here too, and line breaks are dropped, as they would
// begin a new setting.
std::string unit_plain(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '%') out += '%';
    if (c != '\n') out += c;
  }
  return out;
}
}  // namespace

// Builds the text from its arguments, the settings and the home folder without touching the disk.
// Equal input gives equal text, and start_systemd uses that to tell whether the installed unit is
// up to date.
std::string unit_text(const fs::path& python, const fs::path& source, const fs::path& log_dir) {
  std::string t;
  t += "[Unit]\nDescription=Plorin AI brain\n\n[Service]\n";
  t += "ExecStart=" + unit_quote(python.string()) + " " +
       unit_quote((source / "server.py").string()) + "\n";
  t += "WorkingDirectory=" + unit_plain(source.string()) + "\n";
  for (const auto& [k, v] : service_env()) t += "Environment=" + unit_quote(k + "=" + v) + "\n";
  // systemd restarts the service itself, 2 s after any exit that was not asked for, so no
  // supervising thread is needed in this mode.
  t += "Restart=always\nRestartSec=2\n";
  t += "StandardOutput=append:" + unit_plain((log_dir / "brain.out.log").string()) + "\n";
  t += "StandardError=append:" + unit_plain((log_dir / "brain.err.log").string()) + "\n";
  t += "\n[Install]\nWantedBy=default.target\n";
  return t;
}

// Copies the shipped source over the one in the data folder on each call, so an updated
// application also updates its service. Problems are logged and not returned, because an older
// copy may still be there to run.
void seed_brain_sources(const std::optional<fs::path>& resources) {
  const auto dest = brain_data_dir();
  if (!dest) {
    logging::event(logging::Level::Warn, kTarget,
                   "seed: no app-data dir — shipped brain source NOT seeded");
    return;
  }
  if (!resources) {
    logging::event(logging::Level::Warn, kTarget,
                   "seed: no resource dir — shipped brain source NOT seeded");
    return;
  }
  const fs::path shipped = *resources / "ai-brain";
  std::error_code ec;
  // Without a server.py there is no shipped source, and the data folder is left as it is.
  if (!fs::exists(shipped / "server.py", ec)) return;
  if (fs::create_directories(*dest, ec); ec)
    logging::event(logging::Level::Warn, kTarget,
                   fmt::format("seed: cannot create {} ({}) — brain may run STALE source",
                               dest->string(), ec.message()));
  for (const char* name : kShippedFiles) {
    if (!fs::exists(shipped / name, ec)) continue;
    // A failed copy does not end the loop: the remaining files are still tried, and each failure
    // gets its own log line.
    fs::copy_file(shipped / name, *dest / name, fs::copy_options::overwrite_existing, ec);
    if (ec)
      logging::event(logging::Level::Warn, kTarget,
                     fmt::format("seed: failed to copy {} ({}) — shipped brain source not updated",
                                 name, ec.message()));
  }
  ::chmod((*dest / "setup.sh").c_str(), 0755);
}

// Runs the steps in the order they need each other: source, token, interpreter, log folder, then
// the service. The first of these to return an error ends the start, apart from the log folder,
// whose error code is not looked at.
std::expected<std::string, std::string> ai_brain_start() {
  if (stopping()) return std::unexpected(std::string(kStopping));
  const auto source = find_source();
  if (!source) return std::unexpected(std::string("ai-brain dir not found"));
  // Comes before the service is started, because both kinds of service receive the path of this
  // file.
  if (auto token = ensure_token(); !token)
    return std::unexpected(fmt::format("token file: {}", token.error()));
  auto python = ensure_interpreter(*source);
  if (!python) return std::unexpected(python.error());
  const fs::path log_dir = log_view::logs_dir();
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  ServiceManager manager = settings().manager;
  // Auto is settled at each start and not stored, so the choice follows what is available at that
  // moment.
  if (manager == ServiceManager::Auto)
    manager = user_manager_available() ? ServiceManager::Systemd : ServiceManager::Supervised;
  if (manager == ServiceManager::Systemd) return start_systemd(*python, *source, log_dir);
  return start_supervised(*python, *source, log_dir);
}

bool ai_brain_stop() {
  const ServiceManager manager = settings().manager;
  if (manager != ServiceManager::Supervised) {
    std::error_code ec;
    const fs::path unit = service_unit_path();
    // In Auto mode an existing unit file is the sign that systemd was used before. Disabling with
    // --now both stops the service and takes it out of the next login; the file is removed after
    // that, while systemd still knows the unit during the disable.
    if (manager == ServiceManager::Systemd || fs::exists(unit, ec)) {
      (void)systemctl({"disable", "--now", unit_name()});
      fs::remove(unit, ec);
      (void)systemctl({"daemon-reload"});
    }
  }
  // Done in each mode, since under Auto an earlier start may have chosen the supervised way.
  stop_supervised();
  return true;
}

nlohmann::json ai_brain_status() {
  auto answer = exchange("health", nullptr, settings().request_timeout);
  if (!answer) return {{"online", false}, {"model_loaded", false}};
  // Any answered request counts as online, even when the body is no JSON object: a plain "ok"
  // gives online true, model_loaded false and model null.
  auto body = parse(*answer).value_or(nlohmann::json::object());
  if (!body.is_object()) body = nlohmann::json::object();
  const auto loaded = body.find("model_loaded");
  const auto model = body.find("model");
  return {{"online", true},
          {"model_loaded", loaded != body.end() && loaded->is_boolean() && loaded->get<bool>()},
          {"model", model != body.end() ? *model : nlohmann::json(nullptr)}};
}

void spawn_on_launch(std::optional<fs::path> resources) {
  // The work runs on a background thread, as the setup may take long and the launch should not
  // wait for it. The folder is moved into the closure, so it outlives this call.
  background().spawn([resources = std::move(resources)](std::stop_token) {
    // Seeding comes first, because find_source looks in the data folder before the others and
    // should meet the new files there.
    seed_brain_sources(resources);
    auto started = ai_brain_start();
    if (started)
      logging::event(logging::Level::Info, kTarget, *started);
    else
      logging::event(logging::Level::Warn, kTarget,
                     fmt::format("brain service setup failed (keyword fallback): {}",
                                 started.error()));
  });
}

void stop_background() { background().stop(); }

// Builds the static thread set at a moment the caller picks. Statics are destroyed in reverse
// order of their completion, so those completed before this call outlive the threads, and those
// completed later are gone before the threads are joined.
void prepare_background() { background(); }

}  // namespace ai_brain
