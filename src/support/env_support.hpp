// Child processes: the search path and environment hygiene every child gets, and the one
// runner through which the application starts programs.
//
// Every function here may be called from any thread at once. They read the process
// environment (never write it); the application sets variables only before threads exist.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace env_support {

// "~/.local/bin:~/.cargo/bin:/opt/homebrew/bin:/usr/local/bin" followed by the inherited PATH,
// nothing de-duplicated; a HOME that is not valid UTF-8 counts as empty, other invalid bytes
// become U+FFFD. Falls back to the inherited PATH (or "/usr/bin:/bin" when it is unset or not
// valid UTF-8) when HOME holds ":". Reads the environment afresh on every call; never fails.
std::string augmented_path();

// Names of inherited variables whose name starts with "npm_config_" in any ASCII case, spelled
// as in the environment and in its order. Names with invalid bytes are inspected like others.
std::vector<std::string> npm_config_keys();

// Whether a variable of this name carries a credential (tokens, secrets, passwords, keys,
// agent sockets, cloud credentials, a pane's identity), judged by its name in any case.
bool is_credential_variable(std::string_view name);

// The environment of a child that runs a command on the user's behalf in `folder` (a claimed
// verification, a work item's test): the inherited one with the augmented PATH, without
// npm_config_*, credential and repository-redirecting variables, with pagers and prompts
// switched off and PWD set to `folder`.
std::map<std::string, std::string> rerun_environment(const std::filesystem::path& folder);

// What a child is started with. `env` starts as a copy of the inherited environment.
struct ChildSpec {
  std::vector<std::string> argv;             // argv[0] without "/" is looked up on env's PATH
  std::optional<std::filesystem::path> cwd;  // absent: the application's working folder
  std::map<std::string, std::string> env;    // the whole child environment
};

// A description holding the inherited environment (first occurrence of a name wins) and `argv`.
ChildSpec child_spec(std::vector<std::string> argv);

// Sets PATH to augmented_path() and removes from `spec.env` every name npm_config_keys()
// returns. Variables the caller added under other names are kept.
void apply_hygiene(ChildSpec& spec);

struct RunOptions {
  std::optional<std::string> stdin_data;             // absent: stdin is /dev/null
  std::size_t output_cap = 16 * 1024 * 1024;         // per stream; the rest is read and dropped
  // Keep each stream's last output_cap bytes instead of its first (the end of a long log is
  // what explains a failure); memory stays within twice the cap.
  bool keep_tail = false;
  std::optional<std::chrono::milliseconds> timeout;  // absent: wait as long as it takes
  std::chrono::milliseconds kill_grace{2000};        // TERM, then KILL after this long
  bool hygiene = true;                               // apply_hygiene before starting
  // A stop request ends the child as a time-out does (`stopped` instead of `timed_out`);
  // requested before the start, nothing is started.
  std::stop_token stop{};
};

struct RunResult {
  std::optional<int> exit_code;  // absent when ended by a signal
  std::optional<int> signal;     // the signal that ended it
  bool timed_out = false;
  bool stopped = false;  // ended (or never started) because a stop was requested
  std::string out;  // raw bytes, at most output_cap
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool success() const { return exit_code && *exit_code == 0 && !timed_out && !stopped; }
};

// Runs a child in its own process group with default signal dispositions, an empty signal mask
// and no inherited descriptor beyond 0-2, and waits for it while feeding stdin and draining
// both pipes. Returns once the child has exited, even when a grandchild still holds the pipes
// open (what is already in them is kept). On time-out the whole group gets TERM, then KILL
// after the grace (and KILL again once the child has exited, for its descendants), the child
// is reaped and the group is awaited until no live member is left. A child that stops reading
// stdin is not an error. Fails with the system's description (e.g. "No such file or
// directory") only when the child cannot be started (argv empty, program not found, the
// working folder missing) or its exit status was taken by another waiter.
std::expected<RunResult, std::string> run(ChildSpec spec, const RunOptions& options = {});

// Why a child that ran and failed failed, for the error text that reports it. Its standard
// error when that holds more than white space: the first `max_chars` characters, as they stand.
// Otherwise its standard output, where agents such as Claude Code print their reason ("Not
// logged in · Please run /login") before exiting 1: the `result` text when the output is one
// JSON object with a non-blank string `result` (an agent's JSON envelope), else its last
// kReasonLines non-blank lines; trimmed and cut to their last min(max_chars, kStdoutReasonChars)
// characters. Both streams are decoded as UTF-8 with replacement and pass `redact` before they
// are cut (on a wider window, so a cut never shows the start of a token). Empty when neither
// stream says anything. Any thread.
using Redactor = std::string (*)(std::string_view);
inline constexpr std::size_t kReasonLines = 5;
inline constexpr std::size_t kStdoutReasonChars = 600;
std::string failure_reason(const RunResult& result, std::size_t max_chars, Redactor redact);

// Starts a child in its own process group, stdin/stdout/stderr on /dev/null, and returns at
// once; a background thread reaps it. Fails with the system's description when it cannot be
// started.
std::expected<void, std::string> spawn_detached(ChildSpec spec, bool hygiene = true);

}  // namespace env_support
