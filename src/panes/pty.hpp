// Local terminal panes: a pseudo-terminal running the session backend's spawn plan (a tmux
// client attached to the pane's own session), its output forwarded as "pty-output" events,
// and the pane commands that act on panes and their sessions.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "panes/broker_client.hpp"
#include "support/events.hpp"
#include "support/guarded.hpp"

namespace pane_identity {
class PaneStartups;
}
namespace paths {
class PathAllowlist;
}

namespace pty {

inline constexpr std::string_view kOutputEvent = "pty-output";
inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kMaxQueuedInput = 4 * 1024 * 1024;
inline constexpr std::string_view kQueueFull = "pane input queue full";

// Appends `chunk` to `carry` and returns the text that is ready: every well-formed sequence as
// is, U+FFFD for each byte that cannot start or continue one. Only an incomplete sequence at
// the very end (at most 3 bytes that a later read may complete) stays in `carry`.
std::string drain_utf8(std::string& carry, std::string_view chunk);

// "\r\n\x1b[33m[pane <id> closed]\x1b[0m\r\n": the last event of a pane whose program ended.
std::string closing_line(std::string_view id);

// The "pty-output" payload.
nlohmann::json output_event(std::string_view id, std::string_view data);

// `text` without control characters (C0, DEL, C1), for keystrokes the program types into a
// pane on its own behalf; what the user types is never filtered.
std::string strip_control(std::string_view text);

// One local pane: the master side of the pseudo-terminal, the child on the slave side (a
// session leader, so the pane's whole process group is signalled together), a writer thread
// fed by an in-order queue, and a reader thread that emits the output.
//
// Releasing it (destruction) stops the reader without further events, hangs the pane's process
// group up (its tmux session survives), reaps the child and closes every descriptor. After
// kill() the reader is given a moment to deliver the last output and the closing line first.
class PtySession final : public broker_client::PaneHandle {
 public:
  struct Spec {
    std::string program;
    std::vector<std::string> args;                 // after the program name
    std::vector<std::string> env;                  // "NAME=value"
    std::optional<std::string> cwd;
    std::uint16_t cols = 80, rows = 24;
  };

  struct StartError {
    bool exec_failed;    // the pty opened but the program could not be started
    std::string reason;  // the system's description
  };

  // Opens the pseudo-terminal, starts `spec` on it (every descriptor above 2 closed, default
  // signal dispositions) and starts both threads. `emitter` must outlive the session.
  static std::expected<std::unique_ptr<PtySession>, StartError> start(events::Emitter& emitter,
                                                                      std::string id, Spec spec);
  ~PtySession() override;
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Queues the bytes and returns at once; "pane input queue full" when more than 4 MiB would
  // be waiting, the write error's text once the pane's input has failed.
  std::expected<void, std::string> write(std::string_view data) override;
  std::expected<void, std::string> resize(std::uint16_t cols, std::uint16_t rows) override;
  // HUP to the pane's process group, KILL after a grace of 1 s, then reaped.
  std::expected<void, std::string> kill() override;

  pid_t pid() const noexcept { return pid_; }

 private:
  PtySession(events::Emitter& emitter, std::string id, int master, pid_t pid);
  void reader_loop();
  void writer_loop();
  bool try_reap();                  // with child_mutex_ held
  void end_child(bool remember_kill);
  void stop_reader();

  events::Emitter& emitter_;
  const std::string id_;
  const int master_;
  const pid_t pid_;
  int reader_wake_ = -1;  // eventfds: readable once the thread must stop
  int writer_wake_ = -1;

  std::mutex master_mutex_;
  std::mutex child_mutex_;
  bool reaped_ = false;
  std::atomic<bool> killed_{false};

  std::mutex writer_mutex_;
  std::condition_variable writer_cv_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool writer_stop_ = false;
  std::optional<std::string> write_error_;

  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool reader_done_ = false;

  std::thread reader_;
  std::thread writer_;
};

// The agent wrapper's folder, which leads every pane's PATH. The agents own the wrapper and
// install it afresh for each spawn, so that a Claude Code installed since start-up is the one
// it starts: the setup hook hands that step in here. Without it (tests, benchmarks) panes start
// with the augmented PATH alone. May be set at any time, from any thread.
using WrapperInstaller = std::expected<std::filesystem::path, std::string> (*)();
void set_wrapper_installer(WrapperInstaller install) noexcept;
// Runs the installer: the folder it installed to, or none when there is no installer or it
// failed (a spawn never fails for it).
std::optional<std::string> install_wrapper();

// Opens a local pane: session-name file, wrapper install, the backend's spawn plan, pane
// environment (TERM, COLORTERM, PATH with the wrapper folder first, locale, no npm_config_*),
// size 80 x 24 for zeros, working folder `cwd` when it is a directory, else HOME.
std::expected<std::unique_ptr<PtySession>, std::string> spawn(events::Emitter& emitter,
                                                              const std::string& id,
                                                              std::uint16_t cols,
                                                              std::uint16_t rows,
                                                              const std::optional<std::string>& cwd);

// The pane environment built from `inherited` ("NAME=value" entries); `scrubbed` receives the
// number of npm_config_* variables removed.
std::vector<std::string> pane_environment(const std::vector<std::string>& inherited,
                                          const std::optional<std::string>& wrapper_dir,
                                          std::size_t* scrubbed = nullptr);

// Pane id -> live handle. The lock is held only to find, file or take out a handle; calls into
// a handle happen after it is released, so no pane can hold up another.
class PtyState {
 public:
  using Handle = std::shared_ptr<broker_client::PaneHandle>;

  // Files `handle` and returns the one it replaced (null when none), for release outside the lock.
  std::expected<Handle, std::string> file(const std::string& id, Handle handle);
  std::expected<Handle, std::string> find(const std::string& id);
  std::expected<Handle, std::string> take(const std::string& id);
  std::expected<std::vector<std::string>, std::string> ids();

  // Every page that shows a pane runs a terminal of its own, and each answers what the pane's
  // program asks of its terminal (tmux asks at every attach). The program takes one answer; a
  // second reaches it as typed text ("0;276;0c" at the shell prompt). So a terminal report equal
  // to one this pane was given within `kReportRepeatWindow` is refused: answers whether `input`
  // should reach the pane. Anything that is not a whole report always does. The window is long
  // because the other page gets to the same query when it can, seconds later on a loaded machine
  // or a slow device; a cursor position, which a prompt may ask at every redraw, is held for
  // `kPositionRepeatWindow` only. A pane opened again (a new attach) starts afresh.
  static constexpr std::chrono::milliseconds kReportRepeatWindow{10'000};
  static constexpr std::chrono::milliseconds kPositionRepeatWindow{1500};
  bool admit_input(const std::string& id, std::string_view input,
                   std::chrono::steady_clock::time_point now);

 private:
  using GivenReports = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;
  guarded::Guarded<std::unordered_map<std::string, Handle>> panes_;
  guarded::Guarded<std::unordered_map<std::string, GivenReports>> reports_;
};

// Whether `input` is wholly one report a terminal sends its program unasked-for by the user: a
// device-attributes answer (CSI ? … c, CSI > … c), a cursor position (CSI … R), a mode report
// (CSI … $ y), or an OSC or DCS string (colours, version). Keys and mouse reports are not.
bool is_terminal_report(std::string_view input);

// The pane commands. pty_spawn takes the broker road (broker_client::BrokerPtySession) when
// broker_client::broker_enabled(), else opens a local pane; either handle replaces the id's.
std::expected<void, std::string> pty_spawn(PtyState& state, events::Emitter& emitter,
                                           const std::string& id, std::uint16_t cols,
                                           std::uint16_t rows,
                                           const std::optional<std::string>& cwd);
// Hands `input` to the pane; a terminal report the pane was just given by another page is
// dropped (PtyState::admit_input).
std::expected<void, std::string> pty_write(
    PtyState& state, const std::string& id, std::string_view input,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Types `text` into the pane on the program's own behalf, control characters removed.
std::expected<void, std::string> type_on_behalf(PtyState& state, const std::string& id,
                                                std::string_view text);
std::expected<void, std::string> pty_resize(PtyState& state, const std::string& id,
                                            std::uint16_t cols, std::uint16_t rows);
std::expected<void, std::string> pty_kill(PtyState& state, const std::string& id);
void register_pane_startup(pane_identity::PaneStartups& startups, const std::string& pane_id,
                           const std::string& startup_id);

std::expected<void, std::string> scroll_mode(const std::string& id);
// 160 lines when `lines` is absent, else clamped to 20..500.
std::expected<std::string, std::string> pane_capture_text(const std::string& id,
                                                          std::optional<std::uint32_t> lines);
std::expected<void, std::string> close_pane_session(const std::string& pane_id);
std::expected<std::uint32_t, std::string> gc_orphan_sessions(const std::vector<std::string>& live);

// Source locations: the file must lie inside the startup's granted folder. Result keys
// "column", "editor", "line", "path". `launch` starts the editor (argv) without waiting; it
// is injectable so tests need no editor.
using Launcher = std::expected<void, std::string> (*)(std::vector<std::string> argv);
std::expected<nlohmann::json, std::string> open_source_location(
    paths::PathAllowlist& allowlist, const std::string& startup_id, const std::string& path,
    std::uint32_t line, std::optional<std::uint32_t> column, const std::optional<std::string>& editor,
    Launcher launch = nullptr);
std::expected<nlohmann::json, std::string> open_terminal_source_location(
    paths::PathAllowlist& allowlist, pane_identity::PaneStartups& startups,
    const std::string& pane_id, const std::string& path, std::uint32_t line,
    std::optional<std::uint32_t> column, const std::optional<std::string>& editor,
    Launcher launch = nullptr);

}  // namespace pty
