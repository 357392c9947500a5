#pragma once
// One snapshot of the machine's health and of the memory each terminal pane holds, read from
// /proc (meminfo, loadavg, pressure/memory, the process table) and the session backend. Never
// fails and keeps no state: a source that cannot be read contributes zeros or nothing.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace session_backend {
class SessionBackend;
struct SessionBackendPane;
}  // namespace session_backend

namespace syspulse {

// Pressure levels. The kernel's pressure-stall figures are the percentage of the last 10 s in
// which tasks waited for memory: "some" = at least one task, "full" = every runnable task.
//
// "some" at 10 %: reclaim is taking a tenth of the time of whoever allocates; work is visibly
// slower, though nothing is stuck yet, so the user is warned before the machine degrades.
inline constexpr double kWarnSomeAvg10 = 10.0;
// "full" at 10 %: the whole machine stalls a tenth of the time (thrashing); the OOM killer is
// the next step, so this is the point to close a pane.
inline constexpr double kCriticalFullAvg10 = 10.0;
// Available memory (MemAvailable, what can be had without swapping) below a tenth of the total
// leaves no room for one more agent or build; below a twentieth the kernel is about to reclaim
// hard or kill. These also cover kernels without /proc/pressure/memory.
inline constexpr double kWarnAvailableFraction = 0.10;
inline constexpr double kCriticalAvailableFraction = 0.05;

// The /proc/meminfo fields used here, in KiB; absent when the line is missing.
struct MemInfo {
  std::optional<std::uint64_t> total_kib, available_kib, swap_total_kib, swap_free_kib;
};
MemInfo parse_meminfo(std::string_view text);

struct LoadAvg {
  double load1 = 0, load5 = 0, load15 = 0;
};
// The first three numbers of /proc/loadavg; a missing one is 0.
LoadAvg parse_loadavg(std::string_view text);

// The avg10 values of /proc/pressure/memory's "some" and "full" lines.
struct MemoryPressure {
  std::optional<double> some_avg10, full_avg10;
};
MemoryPressure parse_pressure(std::string_view text);

// "critical", "warn" or "normal" from the thresholds above. `pressure` is absent when the
// kernel has no pressure-stall information; then memory availability alone decides.
std::string pressure_level(const MemInfo& mem, const std::optional<MemoryPressure>& pressure);

// Swap in MiB, fraction cut off; 0 without swap.
std::uint64_t swap_total_mb(const MemInfo& mem);
std::uint64_t swap_used_mb(const MemInfo& mem);

// True for the six shell names of an idle prompt ("sh", "zsh", "bash", "-zsh", "fish",
// "-bash"), compared exactly.
bool is_idle_shell(std::string_view command);

// Sum of `mem_kib` over `root` and its descendants, each once even when parent links loop.
std::uint64_t subtree_rss_kb(
    std::int32_t root, const std::unordered_map<std::int32_t, std::uint64_t>& mem_kib,
    const std::unordered_map<std::int32_t, std::vector<std::int32_t>>& children);

struct PanePulse {
  std::string pane_id;
  std::int32_t pid = 0;
  std::string command;
  std::uint64_t mem_mb = 0;
  bool idle = false;
  nlohmann::ordered_json to_json() const;  // paneId, pid, command, memMb, idle
};

struct SystemPulse {
  std::string pressure = "normal";
  std::uint64_t swap_used_mb = 0, swap_total_mb = 0;
  double load1 = 0, load5 = 0, load15 = 0;
  std::uint64_t pane_total_mb = 0, active_panes = 0;
  std::vector<PanePulse> panes;  // largest memMb first; ties in the backend's order
  // pressure, swapUsedMb, swapTotalMb, load1, load5, load15, paneTotalMb, activePanes, panes;
  // a load that is not finite is null.
  nlohmann::ordered_json to_json() const;
};

// Everything one pulse reads, so it can be assembled from fixture texts.
struct PulseInputs {
  std::string meminfo;  // empty: unreadable
  std::string loadavg;
  std::optional<std::string> pressure;  // absent: no /proc/pressure/memory
  std::unordered_map<std::int32_t, std::uint64_t> mem_kib;
  std::unordered_map<std::int32_t, std::vector<std::int32_t>> children;
  std::vector<session_backend::SessionBackendPane> panes;
};
SystemPulse assemble(const PulseInputs& inputs);

// Reads the inputs from /proc and the backend's list_panes (an unavailable backend or a failed
// listing gives no panes).
PulseInputs read_inputs(const session_backend::SessionBackend* backend);

// The pulse through the current session backend.
SystemPulse pulse();

}  // namespace syspulse
