#pragma once
// What runs inside a pane, read from the process table (/proc) and the open files of the
// pane's processes (/proc/<pid>/fd). Nothing here signals, changes or waits for a pane's
// processes, keeps state between calls or writes to the log; every function may be called
// from any thread at once.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pane_identity {
class PaneStartups;
}
namespace session_backend {
class SessionBackend;
struct SessionBackendPane;
}  // namespace session_backend

namespace pane_inspect {

// ---------------------------------------------------------------------------------------------
// The process table

// The fields of /proc/<pid>/stat this module uses. The command name may hold spaces and ")",
// so fields are counted after the last ")".
struct StatFields {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  char state = '?';
  std::uint64_t cpu_ticks = 0;    // utime + stime
  std::uint64_t start_ticks = 0;  // since boot
  std::int64_t rss_pages = 0;
  std::string comm;
};
std::optional<StatFields> parse_stat(std::string_view text);

// What ps reports as %cpu: CPU time over the process's lifetime (100 = one full core), 0 for a
// process that started this very tick.
float cpu_percent(std::uint64_t cpu_ticks, std::uint64_t start_ticks, double uptime_seconds,
                  long ticks_per_second);

// The command line as ps prints it: /proc/<pid>/cmdline's arguments joined by spaces (decoded
// lossily); "[comm]" when the process has none (kernel threads, zombies).
std::string command_from_cmdline(std::string_view cmdline, std::string_view comm);

// One process of one reading of the table.
struct ProcessSample {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  char state = '?';
  float cpu = 0;  // cpu_percent
  std::uint64_t rss_kib = 0;
  std::string command;  // only when read with commands
};

// Every process of /proc in ascending pid order; processes that end while the table is read
// are left out. Empty when /proc cannot be read.
std::vector<ProcessSample> read_process_table(bool with_commands);

// A reading indexed by pid and by parent pid.
struct ProcessIndex {
  std::unordered_map<std::int32_t, float> cpu;
  std::unordered_map<std::int32_t, float> mem_kib;
  std::unordered_map<std::int32_t, std::vector<std::int32_t>> children;  // in table order

  static ProcessIndex from(const std::vector<ProcessSample>& table);
};

// Sum of `values` over `root` and every process below it, each counted once (a cycle of parent
// links cannot loop); a pid without a value adds 0. 32-bit float addition in visiting order.
float subtree_sum(std::int32_t root,
                  const std::unordered_map<std::int32_t, std::vector<std::int32_t>>& children,
                  const std::unordered_map<std::int32_t, float>& values);

struct ProcessRow {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string command;
};

// The process table with command lines, in table order.
std::vector<ProcessRow> process_rows();

// `root` followed by every process below it in `rows`, each once, in the order found by
// repeated passes over the rows.
std::vector<std::uint32_t> descendant_pids(std::uint32_t root, const std::vector<ProcessRow>& rows);
std::vector<std::uint32_t> descendant_pids(std::uint32_t root);

// ---------------------------------------------------------------------------------------------
// Agents and Codex rollouts

// "antigravity" (the word "agy", or "antigravity" anywhere), else "codex", else "claude" (as
// whole words of ASCII letters, digits, "-" and "_", compared without ASCII case), else none.
std::optional<std::string> classify_agent_process(std::string_view text);

// Whether an open file's path can be a Codex rollout: it contains "/.codex/sessions/" and its
// last component is valid UTF-8, starts with "rollout-" and ends with ".jsonl".
bool is_rollout_candidate(std::string_view path);

// The targets of the process's open descriptors, in descriptor order; empty when they cannot be
// read (the process ended, or belongs to another user).
std::vector<std::string> open_file_paths(pid_t pid);

// Which open file is a Codex rollout, and its canonical path: the Codex reader's own judgement
// (codex::canonical_rollout_path), handed in by the pane commands, so a pane's rollout is the
// one that reader resolves. An empty canonicalizer refuses every path.
using RolloutCanonicalizer =
    std::function<std::expected<std::string, std::string>(std::string_view path)>;

// The canonical paths of the rollout candidates `pid` holds open, in descriptor order; a path
// the canonicalizer refuses is dropped.
std::vector<std::string> codex_rollouts_open_by_pid(pid_t pid,
                                                    const RolloutCanonicalizer& canonical);

// The path with the latest modification time among `paths` (sorted, duplicates dropped): any
// time beats a path whose time cannot be read, and among equal times (or none) the path that
// sorts later wins. None for an empty list.
std::optional<std::string> newest_path(std::vector<std::string> paths);

// ---------------------------------------------------------------------------------------------
// The three pane commands

struct LiveSession {
  std::string pane_id;
  std::int32_t pid = 0;
  std::string command;
  float cpu = 0;
  float mem_mb = 0;
  std::string name;
  std::optional<std::string> startup_id;
  std::int64_t last_activity = 0;

  // Keys in the order pane_id, pid, command, cpu, mem_mb, name, startup_id, last_activity; a
  // float as its shortest 32-bit text, null when not finite.
  nlohmann::ordered_json to_json() const;
};

// One row per pane, in the backend's order, from one reading of the process table.
std::vector<LiveSession> build_live_sessions(
    const std::vector<session_backend::SessionBackendPane>& panes,
    const std::unordered_map<std::string, std::string>& startups, const ProcessIndex& index);

// Every live pane of `backend` with its tree's CPU and memory. Fails with the backend's error
// text; a poisoned startup map counts as empty.
std::expected<std::vector<LiveSession>, std::string> list_pane_sessions(
    const session_backend::SessionBackend& backend, pane_identity::PaneStartups& startups);
// The same through the current session backend.
std::expected<std::vector<LiveSession>, std::string> list_pane_sessions(
    pane_identity::PaneStartups& startups);

using RowsReader = std::function<std::vector<ProcessRow>()>;

// "claude", "codex" or "antigravity" when one of those agents runs in the pane: its current
// command first, then the command lines of its process tree (read through `rows`, default
// process_rows, only when the current command names none). None on any failure, and when the
// backend reports no current command.
std::optional<std::string> pane_agent_provider(const session_backend::SessionBackend& backend,
                                               const std::string& pane_id,
                                               const RowsReader& rows = {});
// The same through the current session backend.
std::optional<std::string> pane_agent_provider(const std::string& pane_id);

// The newest Codex rollout a process of the pane's tree holds open, canonical; none on any
// failure.
std::optional<std::string> pane_codex_rollout_path(const session_backend::SessionBackend& backend,
                                                   const std::string& pane_id,
                                                   const RolloutCanonicalizer& canonical);
std::optional<std::string> pane_codex_rollout_path(const std::string& pane_id,
                                                   const RolloutCanonicalizer& canonical);

// A 32-bit float as JSON: the shortest text that reads back to the same float, null when not
// finite.
nlohmann::ordered_json float_json(float value);

}  // namespace pane_inspect
