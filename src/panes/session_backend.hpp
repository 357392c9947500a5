// Terminal sessions that outlive their panes: every local pane runs inside the tmux session
// "veskel-<pane id>" on the private server of the socket name "veskel" (tmux -L veskel), which
// honours TMUX_TMPDIR. The backend holds no state; every operation is one tmux child process
// run through env_support::run with a time-out, so any thread may call it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session_backend {

enum class SessionBackendType : unsigned char { TmuxLocal, PlatformUnavailable };

// "tmux-local" or "platform-unavailable": what callers log as `backend`.
std::string_view type_text(SessionBackendType type) noexcept;

inline constexpr std::string_view kSessionPrefix = "veskel-";
inline constexpr std::string_view kSocketName = "veskel";

// The errors of a backend, each with the text callers pass on.
struct SessionBackendError {
  enum class Kind : unsigned char {
    UnsupportedBackend,    // a = requested name, list = supported names
    Unavailable,           // a = kind text, b = platform text
    UnsupportedOperation,  // a = kind text, b = operation
    OperationFailed,       // a = operation, b = message (tmux could not be started)
    CommandFailed,         // a = operation, b = message (tmux ran and reported failure)
  };
  Kind kind;
  std::string a, b;
  std::vector<std::string> list;
  std::string text() const;
};

struct SessionBackendPane {
  std::string pane_id;  // session name without the "veskel-" prefix (whole name without it)
  std::int32_t pid = 0;
  std::string command;
  std::int64_t activity = 0;
};

struct SessionBackendSession {
  std::string pane_id;
  std::string full_name;
  bool attached = false;
};

struct SessionBackendSpawnPlan {
  std::string program;
  std::vector<std::string> args;
  std::string session;
  std::optional<std::string> backend_binary;
};

// Failures travel as the text of their SessionBackendError.
template <class T>
using Result = std::expected<T, std::string>;

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  virtual SessionBackendType name() const = 0;
  virtual std::string session_name(std::string_view pane_id) const = 0;
  virtual Result<std::optional<std::uint32_t>> pane_pid(std::string_view pane_id) const = 0;
  virtual Result<std::optional<std::string>> pane_current_command(
      std::string_view pane_id) const = 0;
  // The last `lines` lines (clamped to 20..500) of the pane, tmux's text unchanged.
  virtual Result<std::string> capture_text(std::string_view pane_id, std::uint32_t lines) const = 0;
  virtual Result<std::vector<SessionBackendPane>> list_panes() const = 0;
  virtual Result<std::vector<SessionBackendSession>> list_sessions() const = 0;
  virtual Result<SessionBackendSpawnPlan> terminal_spawn_plan(
      std::string_view pane_id, const std::optional<std::string>& cwd) const = 0;
  virtual Result<void> toggle_scroll_mode(std::string_view pane_id) const = 0;
  // Succeeds whatever tmux answers, so ending a missing session succeeds.
  virtual Result<void> kill_session(std::string_view pane_id) const = 0;
  // Kills every unattached "veskel-" session whose pane id is not in `keep`; returns how many.
  virtual Result<std::uint32_t> gc_orphan_sessions(const std::vector<std::string>& keep) const = 0;
};

class TmuxSessionBackend final : public SessionBackend {
 public:
  // A tmux call that has not finished after `timeout` is stopped and counts as not started.
  explicit TmuxSessionBackend(std::string tmux,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

  SessionBackendType name() const override { return SessionBackendType::TmuxLocal; }
  std::string session_name(std::string_view pane_id) const override;
  Result<std::optional<std::uint32_t>> pane_pid(std::string_view pane_id) const override;
  Result<std::optional<std::string>> pane_current_command(std::string_view pane_id) const override;
  Result<std::string> capture_text(std::string_view pane_id, std::uint32_t lines) const override;
  Result<std::vector<SessionBackendPane>> list_panes() const override;
  Result<std::vector<SessionBackendSession>> list_sessions() const override;
  Result<SessionBackendSpawnPlan> terminal_spawn_plan(
      std::string_view pane_id, const std::optional<std::string>& cwd) const override;
  Result<void> toggle_scroll_mode(std::string_view pane_id) const override;
  Result<void> kill_session(std::string_view pane_id) const override;
  Result<std::uint32_t> gc_orphan_sessions(const std::vector<std::string>& keep) const override;

  const std::string& tmux() const noexcept { return tmux_; }

 private:
  struct Output {
    std::optional<int> exit_code;
    std::string out, err;
  };
  // tmux -L veskel <args>; the error is the reason tmux could not be run.
  std::expected<Output, std::string> run(std::vector<std::string> args) const;

  std::string tmux_;
  std::chrono::milliseconds timeout_;
};

// The tmux backend: the first existing of /opt/homebrew/bin/tmux, /usr/local/bin/tmux,
// /usr/bin/tmux, /opt/local/bin/tmux, else "tmux" looked up on PATH. Never fails today.
Result<std::unique_ptr<SessionBackend>> current_backend();

// Parsers of tmux's list output, one row per accepted line.
std::vector<SessionBackendPane> parse_list_panes(std::string_view out);
std::vector<SessionBackendSession> parse_list_sessions(std::string_view out);

// One single-quoted shell word holding `s` literally.
std::string shell_quote(std::string_view s);

}  // namespace session_backend
