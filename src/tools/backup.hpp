#pragma once
// A copy of the graph folder in an S3-compatible object store, made by the `aws` program: on
// demand and on a timer. The two access keys reach the child through its environment only,
// never its arguments, a log line or a reply.
//
// `aws s3 sync` uploads each changed local file over its remote copy, so one bad local file
// (a truncated graph file) would replace the only good copy: every day gets its own prefix,
// "s3://{bucket}/veskel-graph-backup/{YYYY-MM-DD}/" (UTC), and yesterday's copy stays whole.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_state.hpp"

namespace runtime {
class Runtime;
}

namespace backup {

inline constexpr std::string_view kKeyPrefix = "veskel-graph-backup";
inline constexpr std::chrono::minutes kDefaultPeriod{15};

// The credential `name`: the environment variable when it is valid UTF-8 and not blank
// (trimmed), else the last non-empty "name=value" line of $HOME/.secrets/api-keys.env (lines
// trimmed; the value trimmed, then stripped of leading and trailing double quotes). "export
// name=…" and "name =…" do not match; single quotes stay. Nothing else is consulted.
std::optional<std::string> secret(std::string_view name);

// The settings a backup needs, in the order it reads them.
inline constexpr std::string_view kSettings[] = {"R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY",
                                                 "R2_ENDPOINT", "R2_BUCKET"};

// The names of `kSettings` that `secret` finds no value for, in that order: what the console
// lists before a backup is asked for. Reads them afresh, as a run does; never returns a value.
std::vector<std::string> missing_settings();

// VESKEL_BACKUP_MINS: an optional "+" and decimal digits; anything else, 0, an overflow or
// an unset variable gives 15. Absurdly long periods are capped (about a century), so the
// timer's arithmetic cannot overflow.
std::chrono::minutes period_from(const char* value);
std::chrono::minutes period_from_env();

// "s3://{bucket}/veskel-graph-backup/{YYYY-MM-DD}/" for the UTC day of `at`.
std::string destination(std::string_view bucket, std::chrono::system_clock::time_point at);

struct RunOptions {
  std::chrono::milliseconds timeout{30 * 60 * 1000};
  std::stop_token stop;  // a stop request ends the sync as a time-out does
  std::function<std::chrono::system_clock::time_point()> now;  // the day of the prefix
};

// Reads the four credentials afresh and runs `aws s3 sync <graph_dir> <destination>
// --endpoint-url <endpoint> --only-show-errors` with the augmented PATH. Result {ok: true,
// synced_to}. Errors, in order: "{R2_…} not set in ~/.secrets/api-keys.env", "graph dir not
// found: {dir}", "aws CLI 실행 실패 ({start error}). awscli 설치를 확인하세요.", "aws s3 sync
// 실패: {the first 300 characters of its standard error}". Never deletes anything remotely.
std::expected<nlohmann::ordered_json, std::string> run_backup(
    const std::filesystem::path& graph_dir, const RunOptions& options = {});

// --- the automatic task --------------------------------------------------------------------

// Time as the timer sees it; tests drive their own.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Returns at `t`, or false as soon as a stop is requested.
  virtual bool sleep_until(time_point t, std::stop_token stop) = 0;
};

Clock& steady_clock();

using BackupRun =
    std::function<std::expected<nlohmann::ordered_json, std::string>(std::stop_token)>;

struct AutoOptions {
  std::chrono::milliseconds first_delay{60'000};
  std::optional<std::chrono::minutes> period;  // none: period_from_env()
  Clock* clock = nullptr;                      // none: steady_clock()
  // Where each run goes (the blocking pool); none: on the timer's own thread.
  std::function<void(std::function<void()>)> execute;
  BackupRun run;  // none: run_backup on the graph store's root
};

// The task's body: sleeps the first delay, then on a fixed grid of `period` hands a run to
// `execute`. Runs never overlap: a tick while one is in flight makes exactly one more run follow
// it at once, however many ticks it outlasted. Logs "auto backup to R2 ok" or "auto backup
// skipped" {error} (target "backup") and never stops on a failure; returns on a stop request.
void auto_backup_loop(AutoOptions options, std::stop_token stop);

// Starts the task on a thread owned by `runtime`, each run on its blocking pool, looking the
// graph store up in `app` at every run. Returns at once.
void spawn_auto_backup(runtime::Runtime& runtime, app_state::AppHandle app,
                       AutoOptions options = {});

}  // namespace backup
