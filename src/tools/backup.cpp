/*
 * Copies the graph folder to an object store by running the aws program, once on request or
 * repeatedly from a timer. run_backup collects its settings through secret, builds the child's
 * command and environment and turns the outcome into JSON or error text. For the timer,
 * spawn_auto_backup fills in an executor and a run function and starts auto_backup_loop on a
 * runtime thread; the loop sleeps on a Clock and fires a Scheduler, which keeps runs from
 * overlapping. One stop token passes from the loop through the Scheduler to the child, so quitting
 * ends both the wait and a sync under way.
 */
#include "tools/backup.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include "graph/capture.hpp"
#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace backup {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "backup";
constexpr std::size_t kErrorChars = 300;
// About a century: long enough for any real setting, short enough for steady_clock arithmetic.
constexpr std::uint64_t kMaxPeriodMinutes = 100ull * 366 * 24 * 60;

// The result is a view into the caller's buffer, so that buffer must outlive it; secret copies the
// value into a string before its line goes away.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The first `n` characters (code points) of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Tested at the first byte of a character, so the cut falls between characters: with n = 2 and
    // three-byte Korean letters, i stops at 6.
    if (count == n) break;
    ++count;
  }
  return s.substr(0, i);
}

std::string redact(std::string text, const std::string& secret) {
  // Also keeps an empty secret out of the loop, where it would match at each position without end.
  if (secret.size() < 4) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[redacted]");
  return text;
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 60000 == 0) return fmt::format("{} min", limit.count() / 60000);
  return fmt::format("{} s", (limit.count() + 999) / 1000);
}

std::string missing(std::string_view name) {
  return fmt::format("{} not set in ~/.secrets/api-keys.env", name);
}

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point t, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so a spurious wake-up goes back to waiting; what ends the wait is
    // the time `t` or a stop request. The mutex guards nothing and is there because the wait needs
    // a lock.
    cv.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
  }
};

// Hands runs to the executor one at a time. A tick during a run marks one more run, started
// by the running one as soon as it ends.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  Scheduler(std::function<void(std::function<void()>)> execute, BackupRun run, std::stop_token stop)
      : execute_(std::move(execute)), run_(std::move(run)), stop_(std::move(stop)) {}

  // Starts a run or, when one is in flight, leaves a mark for it. Three ticks during one long run
  // set the same flag three times, so a single run follows.
  void fire() {
    {
      std::lock_guard lock(mutex_);
      if (running_) {
        pending_ = true;
        return;
      }
      running_ = true;
    }
    // Outside the lock, because drain takes the same mutex and may run right here on this thread.
    // The task holds a shared_ptr, so the Scheduler outlives auto_backup_loop if a run is still
    // going.
    if (execute_)
      execute_([self = shared_from_this()] { self->drain(); });
    else
      drain();
  }

 private:
  void drain() {
    for (;;) {
      // Runs without the lock, so a tick in the meantime can set pending_ without waiting for the
      // backup.
      once();
      // Looking at pending_ and clearing running_ under one lock leaves no gap for a tick: fire
      // either sees running_ and its mark is found here, or comes later and starts a run itself.
      std::lock_guard lock(mutex_);
      if (pending_ && !stop_.stop_requested()) {
        pending_ = false;
        continue;
      }
      // After a stop request a pending run is dropped here as well.
      running_ = pending_ = false;
      return;
    }
  }

  void once() {
    auto result = run_(stop_);
    if (result)
      logging::event(logging::Level::Info, kTarget, "auto backup to R2 ok",
                     {{"synced_to", result->value("synced_to", "")}});
    else
      logging::event(logging::Level::Warn, kTarget, "auto backup skipped",
                     {{"error", result.error()}});
  }

  std::function<void(std::function<void()>)> execute_;
  BackupRun run_;
  std::stop_token stop_;
  std::mutex mutex_;
  bool running_ = false, pending_ = false;
};

}  // namespace

std::optional<std::string> secret(std::string_view name) {
  const std::string key(name);
  // A value that is blank or not UTF-8 counts as unset, and the search goes on to the file.
  if (const char* value = std::getenv(key.c_str()); value && text::is_valid_utf8(value)) {
    const auto trimmed = trim(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  std::ifstream in(fs::path(home) / ".secrets" / "api-keys.env", std::ios::binary);
  if (!in) return std::nullopt;
  // With "=" included, a longer name does not match: R2_BUCKET_OLD=x is no value for R2_BUCKET.
  const std::string prefix = key + "=";
  std::optional<std::string> found;
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = text::utf8_lossy(raw);
    const auto t = trim(line);
    if (!t.starts_with(prefix)) continue;
    // Blanks inside the quotes survive, as trimming comes first: NAME= " a " gives a value with a
    // blank on either side of the a.
    const auto value = strip_quotes(trim(t.substr(prefix.size())));
    // An empty assignment does not clear a value found on an earlier line.
    if (!value.empty()) found = std::string(value);
  }
  return found;
}

std::vector<std::string> missing_settings() {
  std::vector<std::string> out;
  for (const auto name : kSettings)
    if (!secret(name)) out.emplace_back(name);
  return out;
}

std::chrono::minutes period_from(const char* value) {
  if (!value) return kDefaultPeriod;
  std::string_view s(value);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return kDefaultPeriod;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultPeriod;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently: n * 10 + digit fits
    // exactly when n is at most (max - digit) / 10.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultPeriod;
    n = n * 10 + digit;
  }
  if (n == 0) return kDefaultPeriod;
  // The cap is 100 * 366 * 24 * 60 = 52704000 minutes, about 3.2e18 ns, which fits the signed
  // 64-bit nanoseconds (up to about 9.2e18) that steady_clock commonly counts in.
  return std::chrono::minutes(static_cast<std::int64_t>(std::min(n, kMaxPeriodMinutes)));
}

std::chrono::minutes period_from_env() {
  return period_from(std::getenv("VESKEL_BACKUP_MINS"));
}

std::string destination(std::string_view bucket, std::chrono::system_clock::time_point at) {
  // The day is that of UTC, not local time: 01:30 at UTC+9 is 16:30 UTC of the day before and goes
  // under that day's prefix.
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return fmt::format("s3://{}/{}/{}/", bucket, kKeyPrefix, day);
}

std::expected<nlohmann::ordered_json, std::string> run_backup(const fs::path& graph_dir,
                                                              const RunOptions& options) {
  std::string values[std::size(kSettings)];
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    auto v = secret(kSettings[i]);
    if (!v) return std::unexpected(missing(kSettings[i]));
    values[i] = std::move(*v);
  }
  // Binds by position, so these names must keep the order of kSettings; a reordering there would
  // put a key in the wrong place.
  const auto& [key_id, secret_key, endpoint, bucket] = values;

  struct stat st {};
  if (::stat(graph_dir.c_str(), &st) != 0)
    return std::unexpected(
        fmt::format("graph dir not found: {}", text::utf8_lossy(graph_dir.native())));

  // Computed once, so the command, the log line and the reply name the same day even when the sync
  // runs past midnight.
  const std::string target =
      destination(bucket, options.now ? options.now() : std::chrono::system_clock::now());
  auto spec = env_support::child_spec({"aws", "s3", "sync", graph_dir.string(), target,
                                       "--endpoint-url", endpoint, "--only-show-errors"});
  auto& env = spec.env;
  env["AWS_ACCESS_KEY_ID"] = key_id;
  env["AWS_SECRET_ACCESS_KEY"] = secret_key;
  // The aws program wants a region to sign requests with, and R2 accepts "auto".
  env["AWS_DEFAULT_REGION"] = "auto";
  env["AWS_REGION"] = "auto";
  // Keeps the aws program from asking the EC2 metadata service.
  env["AWS_EC2_METADATA_DISABLED"] = "true";
  // Inherited settings that could compete with the keys just set: a session token, for one,
  // belongs to other credentials. The R2_ names go too, as the child gets these keys under their
  // AWS names.
  for (const char* gone : {"AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_SHARED_CREDENTIALS_FILE",
                           "AWS_CONFIG_FILE", "R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY"})
    env.erase(gone);

  env_support::RunOptions run_options;
  run_options.timeout = options.timeout;
  run_options.stop = options.stop;
  run_options.output_cap = 1024 * 1024;
  auto run = env_support::run(std::move(spec), run_options);
  if (!run)
    return std::unexpected(
        fmt::format("aws CLI 실행 실패 ({}). awscli 설치를 확인하세요.", run.error()));
  if (run->success()) {
    logging::event(logging::Level::Info, kTarget, "graph backup synced", {{"synced_to", target}});
    nlohmann::ordered_json result;
    result["ok"] = true;
    result["synced_to"] = target;
    return result;
  }
  std::string why;
  // A run cut short is explained by its cause and not by its standard error; with the default
  // limit this reads "timed out after 30 min".
  if (run->timed_out)
    why = "timed out after " + limit_text(options.timeout);
  else if (run->stopped)
    why = "stopped: the application is quitting";
  else
    why = redact(redact(text::utf8_lossy(run->err), key_id), secret_key);
  // Cut after redaction: cutting first could leave part of a key at the 300-character edge, which
  // a search for the whole key would miss.
  return std::unexpected(fmt::format("aws s3 sync 실패: {}", first_chars(why, kErrorChars)));
}

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

void auto_backup_loop(AutoOptions options, std::stop_token stop) {
  Clock& clock = options.clock ? *options.clock : steady_clock();
  // Must be above zero, since the catch-up step below divides by it; period_from_env gives at
  // least one minute.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      options.period ? *options.period : period_from_env());
  auto scheduler =
      std::make_shared<Scheduler>(std::move(options.execute), std::move(options.run), stop);
  logging::event(
      logging::Level::Info, kTarget, "auto backup scheduled",
      {{"period_mins", std::chrono::duration_cast<std::chrono::minutes>(period).count()}});
  auto next = clock.now() + options.first_delay;
  while (clock.sleep_until(next, stop)) {
    scheduler->fire();
    // Counted from the planned tick and not from now, so short delays do not add up. With a period
    // of 15 and a run on this thread from minute 1 to 50, next becomes 16, then 16 + 2 * 15 = 46,
    // which is due at once; the one after is 61.
    next += period;
    // A run that held this thread past several ticks (no executor) stands for all but the
    // last of them: that one fires at once, and the grid goes on from there.
    if (const auto now = clock.now(); next <= now) next += ((now - next) / period) * period;
  }
}

void spawn_auto_backup(runtime::Runtime& runtime, app_state::AppHandle app, AutoOptions options) {
  // Filled in only when the caller gave none. The runtime is captured by reference, so it must
  // outlive the loop.
  if (!options.execute)
    options.execute = [&runtime](std::function<void()> task) {
      runtime.spawn_blocking(std::move(task));
    };
  if (!options.run)
    options.run = [&states = app.states](
                      std::stop_token stop) -> std::expected<nlohmann::ordered_json, std::string> {
      // Looked up at every run, so the task never holds the store past the state's life.
      auto* store = states.try_get<capture::GraphStore>();
      if (!store) return std::unexpected(std::string("the graph store is not registered"));
      // `now` stays empty, so run_backup takes the day from the system clock when the run starts,
      // not when it was scheduled.
      RunOptions run_options;
      run_options.stop = stop;
      return run_backup(store->root(), run_options);
    };
  if (!runtime.spawn_thread([options = std::move(options)](std::stop_token stop) mutable {
        auto_backup_loop(std::move(options), stop);
      }))
    logging::event(logging::Level::Warn, kTarget, "auto backup not started",
                   {{"error", "the runtime is stopping"}});
}

}  // namespace backup
