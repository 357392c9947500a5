#pragma once
// The remote terminal program ("plorin-cockpit", a companion that serves the panes' tmux
// sessions as a live web terminal on port 7682, to private-network peers holding the access
// token), and remote tasks: coding requests that arrive from elsewhere and run unattended in a
// fresh git worktree.
//
// The companion is started with "--detach": it binds its sockets, forks into a session of its
// own, prints the server's pid and exits 0 (non-zero when it cannot listen). The pid is kept in
// "cockpit.pid" (0600) beside "cockpit-token" in the application folder, so a later run of the
// application can stop a leftover; a process is only ever signalled after /proc shows it is
// this user's, alive, and runs the recorded program (as its executable, or as the script of an
// interpreter). Nothing is stopped by name pattern.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/guarded.hpp"

namespace paths {
class PathAllowlist;
}

namespace remote {

inline constexpr std::uint16_t kPort = 7682;
inline constexpr std::string_view kProgramName = "plorin-cockpit";
inline constexpr std::string_view kTokenFileName = "cockpit-token";
inline constexpr std::string_view kPidFileName = "cockpit.pid";
// The cockpit build folder setting: a folder holding "release/plorin-cockpit" or
// "debug/plorin-cockpit"; "~/plorin-cockpit/target" when unset.
inline constexpr const char* kCockpitDirVar = "PLORIN_COCKPIT_DIR";

struct Settings {
  // The application's resource folder; the bundled companion is
  // "<resource_dir>/remote-terminal/plorin-cockpit", looked for after the build folder.
  std::optional<std::filesystem::path> resource_dir;
  std::uint16_t port = kPort;
  std::chrono::milliseconds settle_after_stop{300};
  std::chrono::milliseconds settle_after_start{500};
  std::chrono::milliseconds launch_timeout{10000};  // for the detaching launcher to answer
  std::chrono::milliseconds tailscale_timeout{5000};
  std::vector<std::string> tailscale_candidates{"/usr/bin/tailscale", "/usr/local/bin/tailscale",
                                                "tailscale"};
};

// The program this application started: its server pid, the program file and the token.
struct RemoteProc {
  pid_t pid = 0;
  std::filesystem::path program;
  std::string token;
};

// The shared state: the settings and, behind one mutex, the program on record.
class RemoteState {
 public:
  explicit RemoteState(Settings settings = {}) : settings_(std::move(settings)) {}
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;

  const Settings& settings() const noexcept { return settings_; }
  guarded::Guarded<std::optional<RemoteProc>>& proc() noexcept { return proc_; }

 private:
  const Settings settings_;
  guarded::Guarded<std::optional<RemoteProc>> proc_;
};

struct RemoteStatus {
  bool running = false;
  std::optional<std::string> token;
  std::optional<std::string> tailscale_ip;
  std::optional<std::string> local_url;
  std::optional<std::string> remote_url;
  bool binary_missing = false;
  // running, token, tailscale_ip, local_url, remote_url, binary_missing
  nlohmann::ordered_json to_json() const;
};

// The program file: the build folder's release, then debug build, then the bundled companion.
std::optional<std::filesystem::path> cockpit_binary(const Settings& settings);

// Whether `text` is an IPv4 address of a private network (10/8, 172.16/12, 192.168/16,
// link-local 169.254/16, Tailscale's 100.64/10) or of this machine (127/8): the addresses the
// program may listen on.
bool is_private_ipv4(const std::string& text);

// The first private IPv4 address a Tailscale candidate prints for "ip -4"; none without one.
std::optional<std::string> tailscale_ip(const Settings& settings);

// The status with the Tailscale address looked up and the URLs built from the token.
RemoteStatus status(const Settings& settings, std::optional<std::string> token, bool running,
                    bool binary_missing);

// Whether `pid` is alive and runs `program`, as /proc shows it now.
enum class ProcessCheck : unsigned char {
  Ours,     // alive, this user's, running the program
  NotOurs,  // gone, a zombie, another user's, or another program under a reused pid
  Unknown,  // /proc could not tell (counts as still running)
};
ProcessCheck check_process(pid_t pid, const std::filesystem::path& program);

std::filesystem::path token_file();  // <application folder>/cockpit-token
std::filesystem::path pid_file();    // <application folder>/cockpit.pid

struct PidRecord {
  pid_t pid = 0;
  std::filesystem::path program;
};
// "<pid>\n<program>\n"; none when missing or malformed.
std::optional<PidRecord> read_pid_file();

// Starts the program unless the one on record still runs (then answers its status). Holds the
// state's lock throughout. Errors: "lock", "콕핏 바이너리를 못 찾음 — …", "콕핏 실행 실패: {}",
// "콕핏이 시작 직후 종료됨 (포트 7682 충돌일 수 있음). 다시 시도.".
std::expected<RemoteStatus, std::string> remote_start(RemoteState& state);
// Stops the program on record and any leftover named by the pid file; never fails.
RemoteStatus remote_stop(RemoteState& state);
// The program on record, forgotten once it has exited; never fails.
RemoteStatus remote_status(RemoteState& state);

}  // namespace remote

namespace remote_task {

// One step's outcome: exit status 0 (and no time-out), and stdout followed by stderr, decoded
// lossily.
struct StepResult {
  bool success = false;
  bool timed_out = false;
  std::string output;
};

// Runs `program` (looked up on the augmented PATH) with `args` in `folder`, stdin on
// /dev/null, GIT_TERMINAL_PROMPT=0, through env_support::run; a time-out stops the child's
// whole group. Fails with "spawn {program}: {reason}" when it cannot be started.
std::expected<StepResult, std::string> run(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::filesystem::path& folder,
                                           std::optional<std::chrono::milliseconds> timeout = {});

// "plorin/remote-" and the first 8 characters of the task id.
std::string branch_name(std::string_view task_id);
// "remote: " and the first 64 characters of the prompt.
std::string commit_message(std::string_view prompt);
// The first / last `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);
std::string last_chars(std::string_view text, std::size_t n);
// The first line that starts with "https://" after leading white space, trimmed; "" if none.
std::string find_pr_url(std::string_view output);

struct TaskOptions {
  std::chrono::milliseconds agent_timeout{std::chrono::minutes(15)};
  // Bounds the git and gh steps, so a push that hangs cannot hold a worker for ever.
  std::chrono::milliseconds step_timeout{std::chrono::minutes(10)};
};

// Runs the task in a fresh worktree "<application folder>/remote-tasks/<taskId>" of the
// repository on the new branch "plorin/remote-…" (from the checkout's HEAD): Claude Code edits
// it, the changes are committed and pushed to "origin", a pull request is opened with gh, and
// the worktree is removed (the branch stays). The user's checkout, its uncommitted changes and
// untracked files are never touched. `repo_path` must lie, canonicalised, in a folder granted
// in `allowlist`. Answers {branch, committed, output_excerpt, pr_url, push_note, pushed,
// summary}; the excerpt and the push note pass the graph redaction first.
std::expected<nlohmann::json, std::string> run_remote_task(paths::PathAllowlist& allowlist,
                                                           const std::string& repo_path,
                                                           const std::string& prompt,
                                                           const std::string& task_id,
                                                           const TaskOptions& options = {});

}  // namespace remote_task
