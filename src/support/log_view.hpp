// The log folder and the reader behind the front end's log dialog.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace log_view {

// $XDG_STATE_HOME/VeskelAI/logs when XDG_STATE_HOME is absolute, else
// $HOME/.local/state/VeskelAI/logs; "./logs" when HOME is unset, empty or not valid UTF-8.
// Computes the path only: nothing is created or checked.
std::filesystem::path logs_dir();

struct LogLine {
  std::string level;  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE" or ""
  std::string text;   // the whole line without its line end
  bool operator==(const LogLine&) const = default;
};
// {"level": …, "text": …}: sorted keys already give the order level, text.
void to_json(nlohmann::json& j, const LogLine& line);

// The newest lines of a log, newest first, at most `limit` (clamped to 1..4000). "brain_err"
// and "brain_out" read "brain.err.log" / "brain.out.log"; any other source the most recently
// modified file whose name begins with "runtime.log". A line's level is the first of " ERROR ",
// " WARN ", " INFO ", " DEBUG ", " TRACE " it contains; `only_problems` keeps ERROR and WARN
// lines and those containing error, traceback, exception, panic, failed or warning in any case.
// A missing folder or file gives an empty list; an unreadable or non-UTF-8 file gives
// "read {path}: {reason}". The runtime log's waiting lines are written out first; then it
// reads whatever is on disk while the writer appends.
std::expected<std::vector<LogLine>, std::string> runtime_log_tail(
    const std::optional<std::string>& source, bool only_problems, std::uint64_t limit);

// Same, reading from `dir` instead of logs_dir().
std::expected<std::vector<LogLine>, std::string> runtime_log_tail_in(
    const std::filesystem::path& dir, const std::optional<std::string>& source,
    bool only_problems, std::uint64_t limit);

// The page's own events: one info line each, target "viruzezod", message "event", fields id
// and event (the event's compact JSON text, as a quoted string). Nothing when info is filtered
// out or no logger is installed; never fails.
void log_viruzezod_event(const std::string& id, const nlohmann::json& event);
void log_viruzezod_events(const std::string& id, const std::vector<nlohmann::json>& events);

// Starts `gnome-control-center notifications` without waiting for it. Fails with
// "failed to open notification settings: {reason}" when it is not on PATH or cannot start.
std::expected<void, std::string> open_notification_settings();

}  // namespace log_view
