// The session-event feed: the file "session-events.jsonl" in the application folder, to which
// the hook installed into the agents appends one JSON line per hook event, and its two
// readers: the watcher that forwards new lines to the front end as "session-hook" events, and
// `recover_sessions`, the latest record of every pane.
//
// The application never writes, truncates or rotates the file. Lines are decoded as UTF-8
// one by one, with U+FFFD for bytes that are not, so one bad line never hides the others.
// Every log event here carries the target "hooks".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_state.hpp"
#include "support/events.hpp"

namespace runtime {
class Runtime;
}

namespace hooks {

inline constexpr std::string_view kTarget = "hooks";
inline constexpr std::string_view kEventName = "session-hook";
inline constexpr std::string_view kFileName = "session-events.jsonl";
inline constexpr std::chrono::milliseconds kWatchInterval{400};

// <application folder>/session-events.jsonl; creates the folder (failures ignored). Absent
// when there is no absolute application folder.
std::optional<std::filesystem::path> events_path();

// The normalized record of a hook line, compact with sorted keys:
// {"cwd","event","pane","tool","tpath","ts"} from cwd, hook_event_name, pane, tool_name,
// transcript_path ("" when missing or not a string) and ts (copied; 0 when missing). A line
// that already has `event` is returned unchanged. Absent when the line is not JSON or its
// `pane` is missing or not a string.
std::optional<std::string> normalize_line(std::string_view line);

// The lines of `bytes`: cut at line feeds, one carriage return before each dropped, decoded
// (U+FFFD for invalid bytes), trimmed of white space; empty lines left out. A last piece
// without a line feed is a line too.
std::vector<std::string> clean_lines(std::string_view bytes);

// One normalized record text per pane, the pane's last normalizable line of the file, in no
// particular order. A missing folder or file, or one that cannot be read, gives an empty list.
// Within a process the file is read incrementally: only bytes appended since the previous
// call are parsed (the file only grows; a shorter or replaced file is read again whole).
std::vector<std::string> recover_sessions();
std::vector<std::string> recover_sessions(const std::filesystem::path& file);

// Follows one file from its length at construction (0 when it cannot be examined): each
// tick forwards every complete line appended since the last, as a "session-hook" event with
// the line's normalized text (the cleaned line itself when it has none), then calls
// `on_batch` once. A partial last line waits for its line feed; a file shorter than the
// offset is read again from its start. Ticks must not overlap.
class Watcher {
 public:
  Watcher(std::filesystem::path file, events::Emitter& emitter, std::function<void()> on_batch);
  void tick();
  std::uint64_t offset() const noexcept { return offset_; }

 private:
  std::filesystem::path file_;
  events::Emitter& emitter_;
  std::function<void()> on_batch_;
  std::uint64_t offset_ = 0;
};

// Starts the watcher of events_path() on the runtime's timer (first tick at once, then every
// `interval`) and returns at once; without an application folder it logs "no data dir —
// session-hook watcher disabled" and starts nothing. `emitter` must outlive the runtime.
void spawn_watcher(runtime::Runtime& runtime, events::Emitter& emitter,
                   std::function<void()> on_batch,
                   std::chrono::milliseconds interval = kWatchInterval);

// The application's watcher: events through the handle's emitter, and every batch asks the
// agent-push worker for a pass (agent_push::poll_now).
void spawn_watcher(runtime::Runtime& runtime, const app_state::AppHandle& app);

}  // namespace hooks
