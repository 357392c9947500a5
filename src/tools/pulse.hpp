// The weekly activity pulse per startup: how much the agents worked, how steadily, on what kind
// of work, where they waited for the user and whether work shipped, from the hook-event log,
// the Claude Code transcripts it names and the graph's change nodes. Computed afresh on every
// call; nothing is stored. Days are calendar days in the machine's local time zone (TZ).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/capture.hpp"

namespace pulse {

// (startup id, granted folder) pairs, as the allowlist's snapshot gives them.
using Snapshot = std::vector<std::pair<std::string, std::filesystem::path>>;

// Transcripts whose latest event is older than this (seconds before now) are not read.
inline constexpr std::int64_t kTranscriptWindow = 1296000;

// The startup whose granted folder is `cwd` or contains it ("/w/b" holds "/w/b/c", not
// "/w/bc"); the longest folder wins, the first met among equals; "unassigned" without a match.
std::string attribute(std::string_view cwd, const Snapshot& snapshot);

// "YYYY-MM-DD", the local date of an instant: Unix seconds (truncated toward zero), or an
// RFC 3339 text with its offset. Nothing when the text does not parse or the date is out of
// range.
std::optional<std::string> day_from_epoch(double seconds);
std::optional<std::string> day_from_iso(std::string_view text);

// Counters of one startup on one day.
struct DayAcc {
  std::uint64_t output = 0, turns = 0, steps = 0, commits = 0, blocks = 0, tool_errors = 0;
  std::uint64_t explore = 0, produce = 0, other = 0;
  bool active = false;
};

// A turn: from one user prompt to the next; its day is that of its first dated assistant line.
struct Turn {
  std::int32_t day = 0;  // local days since 1970-01-01
  std::uint64_t steps = 0;
};

struct StartupAcc {
  std::vector<Turn> turns;                          // in reading order
  std::unordered_map<std::int32_t, DayAcc> days;    // by local day number
};

struct Options {
  // The hook-event log; absent: hooks::events_path().
  std::optional<std::filesystem::path> events_path;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// {generated_day, block_history_since, startups}; fails only with "no data dir for session
// events" when there is no event log path. An unreadable log counts as empty. A transcript is
// read only when it is a regular "*.jsonl" inside Claude Code's transcript folders (the log
// is writable by any local process, and a FIFO or device named there would hang the worker);
// any other counts as unreadable.
std::expected<nlohmann::json, std::string> usage_pulse(const Snapshot& snapshot,
                                                       const capture::RecordList& nodes,
                                                       const Options& options = {});

}  // namespace pulse
