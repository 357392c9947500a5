// How much of each AI coding plan's rate limits is used: Codex from the rate-limit snapshots in
// its newest rollout, Claude from the provider's usage endpoint (OAuth token from Claude Code's
// credentials) or an estimate from local transcripts, Antigravity always null. No model tokens
// are spent. The access token lives only in memory for the one request: it never reaches a log,
// an error, a reply or a file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace usage {

// ---------------------------------------------------------------------------------------------
// Overview

// {"antigravity": null, "claude": null, "codex": null}.
nlohmann::json all_null_overview();

// A fresh overview: {antigravity: null, claude: read_claude_usage() or null, codex:
// codex_entry() or null}. Blocking (keyring, files, one HTTP request): a blocking worker only.
nlohmann::json compute_usage();

// The last overview for 60 seconds, counted from the end of its computation with a monotonic
// clock. One computation at a time: a caller that finds the entry stale while another
// computes waits for that result instead of starting a second (so two gauges never raise two
// keyring prompts or two requests). A computation that throws gives the all-null overview,
// stored like any other. Thread-safe; never throws.
class UsageCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Compute = std::function<nlohmann::json()>;
  explicit UsageCache(Compute compute = compute_usage, Clock clock = std::chrono::steady_clock::now);
  UsageCache(const UsageCache&) = delete;
  UsageCache& operator=(const UsageCache&) = delete;

  nlohmann::json get();

 private:
  Compute compute_;
  Clock clock_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, nlohmann::json>> entry_;
  bool computing_ = false;
  std::uint64_t generation_ = 0;  // computations finished
};

// The process-wide cache behind the `ai_usage` command.
UsageCache& usage_cache();

// ---------------------------------------------------------------------------------------------
// Codex

// The first object under a "rate_limits" key, depth first, object members in ascending key
// order; a "rate_limits" that is not an object is searched like any other value. Iterative, so
// nesting depth cannot exhaust the stack.
const nlohmann::json* find_rate_limits(const nlohmann::json& value);

// {plan, primary, secondary, as_of} from the last rate-limit snapshot of the newest rollout
// below `sessions` (the latest modification time; among equal times the one collected later).
// Null when there is no rollout, the newest cannot be read whole as UTF-8 text, or it holds no
// snapshot; older rollouts are never consulted. Only lines mentioning "rate_limits" are parsed.
nlohmann::json codex_entry_in(const std::filesystem::path& sessions);
// The same for <home>/.codex/sessions; null without a home folder.
nlohmann::json codex_entry();

// ---------------------------------------------------------------------------------------------
// Claude plan usage

struct Settings {
  std::string api_host = "api.anthropic.com";  // asked over https
  std::string web_domain = "claude.ai";        // named in the measured note
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{15000};
  std::chrono::milliseconds keychain_timeout{10000};
};
Settings settings();
void set_settings(Settings value);

// Replaces https://{api_host} (tests point it at a local stand-in): an https URL, or plain
// http to 127.0.0.1 only; anything else is refused at the request.
inline constexpr const char* kApiUrlEnv = "PLORIN_CLAUDE_API_URL";

inline constexpr std::string_view kKeychainService = "Claude Code-credentials";

// The platform keyring road, handed in by the setup hook: the secret text of the generic item
// with that service, or the system's reason (missing, refused, locked, no keyring), giving up
// after `timeout`. Unset, every lookup answers "no keychain".
using KeychainReader = std::function<std::expected<std::string, std::string>(
    std::string_view service, std::chrono::milliseconds timeout)>;
void set_keychain_reader(KeychainReader reader);

// Claude Code's own credentials file: <CLAUDE_CONFIG_DIR>/.credentials.json when that is set,
// else <home>/.claude/.credentials.json; nothing without either.
std::optional<std::filesystem::path> credentials_path();

// The label of a plan from the rate-limit tier and the subscription type.
std::string plan_label(std::string_view tier, std::string_view subscription);

// The measured object {plan, estimate: false, primary, secondary, as_of, note}, or the message
// of the first step that failed: the credentials (file first, then the keyring), then GET
// /api/oauth/usage with the bearer token (no redirect followed, connect and total time-outs).
std::expected<nlohmann::json, std::string> read_claude_real(std::chrono::system_clock::time_point now);

// The measured object; else the estimate from the transcripts below `projects` with the
// measurement's message as "real_error"; else nothing (no usage event in the week).
std::optional<nlohmann::json> read_claude_usage_at(const std::optional<std::filesystem::path>& projects,
                                                   std::chrono::system_clock::time_point now);
std::optional<nlohmann::json> read_claude_usage();

// The estimate object alone (tests and benchmarks): nothing when no event was recorded.
std::optional<nlohmann::json> claude_estimate(const std::filesystem::path& projects,
                                              std::chrono::system_clock::time_point now,
                                              std::string real_error);

}  // namespace usage
