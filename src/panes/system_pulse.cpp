/*
 * Builds a snapshot of machine memory pressure, swap, load and the memory used by each tmux pane.
 * pulse() ties two stages together: read_inputs() gathers /proc text, the process table and the
 * pane list, and assemble() computes the result from that data alone. The parsers skip what they
 * cannot read, so a missing source leaves its part of the snapshot at defaults instead of failing
 * the whole. The outcome is turned into JSON by the to_json() methods.
 */
#include "panes/system_pulse.hpp"
#include "support/paths.hpp"


#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "panes/pane_inspect.hpp"
#include "panes/session_backend.hpp"

namespace syspulse {
namespace {


// Runs of whitespace act as one separator, so no empty tokens appear. The length check before the
// push covers trailing whitespace, where the scan ends without a token.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !ws(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A final newline adds no empty last line, but blank lines in the middle are kept, so callers have
// to tolerate them.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// The whole token must be a number, which rejects "1/200". std::from_chars also accepts "inf" and
// "nan", so callers check isfinite() themselves.
std::optional<double> parse_double(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// JSON has no notation for infinity or NaN, so such values are written as null.
nlohmann::ordered_json double_json(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace

// For "MemTotal:       16384 kB" the key is "MemTotal" and the first field is 16384; the unit is
// not examined. Keys that are absent or unreadable stay unset, which later steps treat as unknown
// rather than zero.
MemInfo parse_meminfo(std::string_view text) {
  MemInfo m;
  for (auto line : lines_of(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    const auto fields = split_ws(line.substr(colon + 1));
    if (fields.empty()) continue;
    const auto value = parse_u64(fields[0]);
    if (!value) continue;
    if (key == "MemTotal")
      m.total_kib = value;
    else if (key == "MemAvailable")
      m.available_kib = value;
    else if (key == "SwapTotal")
      m.swap_total_kib = value;
    else if (key == "SwapFree")
      m.swap_free_kib = value;
  }
  return m;
}

LoadAvg parse_loadavg(std::string_view text) {
  LoadAvg l;
  double* slots[] = {&l.load1, &l.load5, &l.load15};
  std::size_t kept = 0;
  for (auto token : split_ws(text)) {
    // Stopping at three keeps the index inside slots and leaves the rest of the line, such as
    // "1/200 4321", unread. A token that does not parse uses up no slot.
    if (kept == 3) break;
    if (auto v = parse_double(token); v && std::isfinite(*v)) *slots[kept++] = *v;
  }
  return l;
}

MemoryPressure parse_pressure(std::string_view text) {
  MemoryPressure p;
  for (auto line : lines_of(text)) {
    const auto fields = split_ws(line);
    if (fields.empty()) continue;
    // The first word of a line selects the field to fill; lines starting with anything else are
    // ignored.
    std::optional<double>* slot = fields[0] == "some"   ? &p.some_avg10
                                  : fields[0] == "full" ? &p.full_avg10
                                                        : nullptr;
    if (!slot) continue;
    for (std::size_t i = 1; i < fields.size(); ++i)
      if (fields[i].starts_with("avg10=")) {
        // Drops the six characters of "avg10=", so "avg10=1.50" stores 1.5. A value that is
        // unreadable or not finite leaves the slot as it was.
        if (auto v = parse_double(fields[i].substr(6)); v && std::isfinite(*v)) *slot = *v;
      }
  }
  return p;
}

// Combines two signals, and either one is enough to raise the level. Critical is tested before
// warn so that the more severe level wins. Unknown values raise nothing, so with no data at all
// the answer is "normal".
std::string pressure_level(const MemInfo& mem, const std::optional<MemoryPressure>& pressure) {
  std::optional<double> available;
  // The check for a total above zero prevents a division by zero.
  if (mem.total_kib && *mem.total_kib > 0 && mem.available_kib)
    available = static_cast<double>(*mem.available_kib) / static_cast<double>(*mem.total_kib);
  const bool full_stall =
      pressure && pressure->full_avg10 && *pressure->full_avg10 >= kCriticalFullAvg10;
  const bool some_stall =
      pressure && pressure->some_avg10 && *pressure->some_avg10 >= kWarnSomeAvg10;
  if (full_stall || (available && *available < kCriticalAvailableFraction)) return "critical";
  if (some_stall || (available && *available < kWarnAvailableFraction)) return "warn";
  return "normal";
}

std::uint64_t swap_total_mb(const MemInfo& mem) { return mem.swap_total_kib.value_or(0) / 1024; }

// A missing free value is taken as equal to the total, giving 0 used, and the min() keeps the
// unsigned subtraction from wrapping. Division comes last: 2097152 KiB total with 1048000 free
// leaves 1049152, which is 1024 MiB rounded down.
std::uint64_t swap_used_mb(const MemInfo& mem) {
  const std::uint64_t total = mem.swap_total_kib.value_or(0);
  const std::uint64_t free = std::min(mem.swap_free_kib.value_or(total), total);
  return (total - free) / 1024;
}

// Matches the exact command name, so "/bin/bash" would not count as idle. The forms with a leading
// dash are how login shells name themselves.
bool is_idle_shell(std::string_view command) {
  for (std::string_view shell : {"sh", "zsh", "bash", "-zsh", "fish", "-bash"})
    if (command == shell) return true;
  return false;
}

// Walks the process tree with an explicit stack instead of recursion. A pid without a memory entry
// adds nothing, but its children are still followed: root 10 with 100, child 11 with 50 and an
// unlisted child 12 whose own child 13 has 25 give 175.
std::uint64_t subtree_rss_kb(
    std::int32_t root, const std::unordered_map<std::int32_t, std::uint64_t>& mem_kib,
    const std::unordered_map<std::int32_t, std::vector<std::int32_t>>& children) {
  std::vector<std::int32_t> stack{root};
  std::unordered_set<std::int32_t> visited;
  std::uint64_t sum = 0;
  while (!stack.empty()) {
    const std::int32_t pid = stack.back();
    stack.pop_back();
    // Each pid is counted once, which also ends the walk if the parent links form a loop.
    if (!visited.insert(pid).second) continue;
    if (auto v = mem_kib.find(pid); v != mem_kib.end()) sum += v->second;
    if (auto c = children.find(pid); c != children.end())
      stack.insert(stack.end(), c->second.begin(), c->second.end());
  }
  return sum;
}

nlohmann::ordered_json PanePulse::to_json() const {
  nlohmann::ordered_json j;
  j["paneId"] = pane_id;
  j["pid"] = pid;
  j["command"] = command;
  j["memMb"] = mem_mb;
  j["idle"] = idle;
  return j;
}

// The ordered JSON type keeps the keys in the order they are assigned here.
nlohmann::ordered_json SystemPulse::to_json() const {
  nlohmann::ordered_json j;
  j["pressure"] = pressure;
  j["swapUsedMb"] = swap_used_mb;
  j["swapTotalMb"] = swap_total_mb;
  j["load1"] = double_json(load1);
  j["load5"] = double_json(load5);
  j["load15"] = double_json(load15);
  j["paneTotalMb"] = pane_total_mb;
  j["activePanes"] = active_panes;
  auto& list = j["panes"] = nlohmann::ordered_json::array();
  for (const auto& p : panes) list.push_back(p.to_json());
  return j;
}

// Does no I/O, so the same inputs give the same snapshot.
SystemPulse assemble(const PulseInputs& in) {
  SystemPulse p;
  const MemInfo mem = parse_meminfo(in.meminfo);
  p.swap_total_mb = swap_total_mb(mem);
  p.swap_used_mb = swap_used_mb(mem);
  const LoadAvg load = parse_loadavg(in.loadavg);
  p.load1 = load.load1;
  p.load5 = load.load5;
  p.load15 = load.load15;
  std::optional<MemoryPressure> stall;
  if (in.pressure) stall = parse_pressure(*in.pressure);
  p.pressure = pressure_level(mem, stall);

  for (const auto& pane : in.panes) {
    PanePulse row;
    row.pane_id = pane.pane_id;
    row.pid = pane.pid;
    row.command = pane.command;
    // Pid 0 is the parent of init and kthreadd: its "tree" would be the whole machine.
    if (pane.pid > 0) row.mem_mb = subtree_rss_kb(pane.pid, in.mem_kib, in.children) / 1024;
    row.idle = is_idle_shell(pane.command);
    // Sums values already rounded down per pane, so the total matches the rows shown but can be
    // below the true sum: two panes of 1536 KiB count as 1 + 1 = 2, not 3.
    p.pane_total_mb += row.mem_mb;
    if (!row.idle) ++p.active_panes;
    p.panes.push_back(std::move(row));
  }
  // Largest pane first; the stable sort keeps panes of equal size in the order they were listed.
  std::stable_sort(p.panes.begin(), p.panes.end(),
                   [](const PanePulse& a, const PanePulse& b) { return a.mem_mb > b.mem_mb; });
  return p;
}

// The backend may be null, and a failed listing is ignored; in both cases the pane list stays
// empty while the system figures are still filled.
PulseInputs read_inputs(const session_backend::SessionBackend* backend) {
  PulseInputs in;
  in.meminfo = paths::read_small_file("/proc/meminfo").value_or("");
  in.loadavg = paths::read_small_file("/proc/loadavg").value_or("");
  // Pressure files exist but fail with EOPNOTSUPP when the kernel runs with psi=0.
  in.pressure = paths::read_small_file("/proc/pressure/memory");
  // Turns the flat process table into the two maps that subtree_rss_kb() needs: memory by pid, and
  // child pids by parent. It is read before the panes are listed, so a pane started in between has
  // no entry and counts as 0.
  for (const auto& s : pane_inspect::read_process_table(false)) {
    in.mem_kib[s.pid] = s.rss_kib;
    in.children[s.ppid].push_back(s.pid);
  }
  if (backend)
    if (auto panes = backend->list_panes()) in.panes = std::move(*panes);
  return in;
}

SystemPulse pulse() {
  auto backend = session_backend::current_backend();
  // read_inputs() only borrows the raw pointer; the backend stays owned by the local variable
  // until this function returns.
  return assemble(read_inputs(backend ? backend->get() : nullptr));
}

}  // namespace syspulse
