/*
 * Turns raw /proc text into answers about a pane: the CPU and memory its process tree uses, the
 * agent running in it, and the Codex rollout it holds open. The session backend supplies a pane's
 * root pid, a reading of the process table supplies the parent links, and the code walks down from
 * that pid to collect figures, command lines or open files. Parsing, walking and classifying take
 * their input as arguments, so they work on whatever table they are handed. The overloads without
 * a backend look up the current one and forward to the overload that takes it.
 */
#include "panes/pane_inspect.hpp"
#include "support/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <unordered_set>

#include "panes/pane_identity.hpp"
#include "panes/session_backend.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace pane_inspect {
namespace {


// The whole text must be the number. from_chars stops at the first character it cannot use, so
// "12ab" ends early and gives none, as do "", " 12" and a value too large for T. The directory
// scans rely on this to pass over names such as "self" and "..".
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fields are views into `s`, so its text must outlive the result. Only space, tab and newline
// separate fields; a run of them yields no empty field.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    // With trailing blanks the last round reaches the end with start == i; the test keeps that
    // from becoming an empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A result of 0 makes cpu_percent answer 0 for every process, since no start time then lies before
// the uptime.
double uptime_seconds() {
  const auto text = paths::read_small_file("/proc/uptime");
  if (!text) return 0;
  const auto fields = split_ws(*text);
  if (fields.empty()) return 0;
  // strtod needs a terminated string, and the field is a view into the middle of the text, hence
  // the copy.
  return std::strtod(std::string(fields[0]).c_str(), nullptr);
}

std::vector<std::int32_t> proc_pids() {
  std::vector<std::int32_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return pids;
  while (const dirent* e = ::readdir(dir.get())) {
    if (auto pid = parse_number<std::int32_t>(e->d_name); pid && *pid > 0) pids.push_back(*pid);
  }
  // readdir promises no order. Sorting gives the ascending table order, and with it a repeatable
  // order for child lists and float sums.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Capitals are absent because classify_agent_process lowers its text first. As "-" joins words,
// "claude-code" is one word and does not match "claude", while "/bin/claude" does.
bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Taking the first "(" and the last ")" keeps odd names whole: "42 (a) b) S 1 ..." gives the name
// "a) b". After it, field N of the line stands at rest[N - 3], so utime (14) is rest[11],
// starttime (22) is rest[19] and rss (24) is rest[21]. One bad field refuses the whole line.
std::optional<StatFields> parse_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  StatFields f;
  const auto head = split_ws(text.substr(0, open));
  if (head.size() != 1) return std::nullopt;
  auto pid = parse_number<std::int32_t>(head[0]);
  if (!pid) return std::nullopt;
  f.pid = *pid;
  f.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields 3.. of proc(5): state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss.
  const auto rest = split_ws(text.substr(close + 1));
  // rest[21] is the highest index read below, so 22 fields are the least that will do.
  if (rest.size() < 22 || rest[0].size() != 1) return std::nullopt;
  f.state = rest[0][0];
  auto ppid = parse_number<std::int32_t>(rest[1]);
  auto utime = parse_number<std::uint64_t>(rest[11]);
  auto stime = parse_number<std::uint64_t>(rest[12]);
  auto start = parse_number<std::uint64_t>(rest[19]);
  auto rss = parse_number<std::int64_t>(rest[21]);
  if (!ppid || !utime || !stime || !start || !rss) return std::nullopt;
  f.ppid = *ppid;
  f.cpu_ticks = *utime + *stime;
  f.start_ticks = *start;
  f.rss_pages = *rss;
  return f;
}

// For example, 150 ticks used, start at tick 1000, uptime 20 s and 100 ticks per second: the
// process has lived 20 - 10 = 10 s and used 1.5 s, which gives 15.
float cpu_percent(std::uint64_t cpu_ticks, std::uint64_t start_ticks, double uptime,
                  long ticks_per_second) {
  if (ticks_per_second <= 0) return 0;
  const double hz = static_cast<double>(ticks_per_second);
  const double elapsed = uptime - static_cast<double>(start_ticks) / hz;
  // The uptime is read before the stat files, so a process born in between can have a negative
  // age. The negated test catches that, and NaN too.
  if (!(elapsed > 0)) return 0;
  return static_cast<float>(static_cast<double>(cpu_ticks) / hz / elapsed * 100.0);
}

// The arguments end in NUL, so trailing NULs go first; otherwise "ls\0-l\0" would become "ls -l "
// with a stray space.
std::string command_from_cmdline(std::string_view cmdline, std::string_view comm) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  if (cmdline.empty()) return fmt::format("[{}]", text::utf8_lossy(comm));
  std::string joined(cmdline);
  std::replace(joined.begin(), joined.end(), '\0', ' ');
  return text::utf8_lossy(joined);
}

std::vector<ProcessSample> read_process_table(bool with_commands) {
  std::vector<ProcessSample> table;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // One uptime serves the whole table, so all percentages are measured against the same moment.
  const double uptime = uptime_seconds();
  for (const std::int32_t pid : proc_pids()) {
    const std::string dir = fmt::format("/proc/{}", pid);
    const auto stat_text = paths::read_small_file(dir + "/stat");
    // The pid came from an earlier directory scan; its process may have ended since, and then it
    // is skipped.
    if (!stat_text) continue;
    const auto stat = parse_stat(*stat_text);
    if (!stat) continue;
    ProcessSample s;
    s.pid = stat->pid;
    s.ppid = stat->ppid;
    s.state = stat->state;
    s.cpu = cpu_percent(stat->cpu_ticks, stat->start_ticks, uptime, hz);
    // sysconf answers -1 on failure and the resident count is signed, so both are checked before
    // the unsigned casts. With 4096-byte pages, 2560 pages give 10240 KiB.
    if (stat->rss_pages > 0 && page > 0)
      s.rss_kib =
          static_cast<std::uint64_t>(stat->rss_pages) * static_cast<std::uint64_t>(page) / 1024;
    if (with_commands) {
      const auto cmdline = paths::read_small_file(dir + "/cmdline");
      // An unreadable cmdline is treated like an empty one, so the process keeps its row under its
      // bracketed name.
      s.command = command_from_cmdline(cmdline ? *cmdline : std::string(), stat->comm);
    }
    table.push_back(std::move(s));
  }
  return table;
}

ProcessIndex ProcessIndex::from(const std::vector<ProcessSample>& table) {
  ProcessIndex index;
  for (const auto& s : table) {
    index.cpu[s.pid] = s.cpu;
    // A float holds whole KiB exactly up to 2^24, which is 16 GiB; larger sizes are rounded.
    index.mem_kib[s.pid] = static_cast<float>(s.rss_kib);
    index.children[s.ppid].push_back(s.pid);
  }
  return index;
}

// An explicit stack replaces recursion, so a deep tree cannot exhaust the call stack. The last
// child is popped first: with 1 -> {2, 3} the order is 1, 3, 2. That order matters to the last
// digits of the sum.
float subtree_sum(std::int32_t root,
                  const std::unordered_map<std::int32_t, std::vector<std::int32_t>>& children,
                  const std::unordered_map<std::int32_t, float>& values) {
  std::vector<std::int32_t> stack{root};
  std::unordered_set<std::int32_t> visited;
  float sum = 0;
  while (!stack.empty()) {
    const std::int32_t pid = stack.back();
    stack.pop_back();
    // A pid can be pushed twice, through a cycle or a repeated row; the second pop is dropped here
    // before it adds anything.
    if (!visited.insert(pid).second) continue;
    if (auto v = values.find(pid); v != values.end()) sum += v->second;
    if (auto c = children.find(pid); c != children.end())
      stack.insert(stack.end(), c->second.begin(), c->second.end());
  }
  return sum;
}

std::vector<ProcessRow> process_rows() {
  std::vector<ProcessRow> rows;
  for (auto& s : read_process_table(true)) {
    // A negative number would turn into a huge unsigned pid in the casts below.
    if (s.pid < 0 || s.ppid < 0) continue;
    rows.push_back({static_cast<std::uint32_t>(s.pid), static_cast<std::uint32_t>(s.ppid),
                    std::move(s.command)});
  }
  return rows;
}

// A row may stand before its parent's row, so one pass is not enough. With root 10 and rows (30
// under 20), (20 under 10), the first pass adds 20, the second adds 30, and the third adds nothing
// and ends the loop.
std::vector<std::uint32_t> descendant_pids(std::uint32_t root,
                                           const std::vector<ProcessRow>& rows) {
  std::vector<std::uint32_t> result{root};
  std::unordered_set<std::uint32_t> in_result{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& row : rows) {
      // The insert runs only when the parent is already in the set, and it fails for a known pid,
      // so a cycle cannot keep `grew` true.
      if (in_result.contains(row.ppid) && in_result.insert(row.pid).second) {
        result.push_back(row.pid);
        grew = true;
      }
    }
  }
  return result;
}

std::vector<std::uint32_t> descendant_pids(std::uint32_t root) {
  return descendant_pids(root, process_rows());
}

// The loop notes which words occur and the ranking is decided afterwards, so position does not
// matter: "claude codex" gives "codex".
std::optional<std::string> classify_agent_process(std::string_view input) {
  const std::string lower = text::ascii_lower(input);
  bool agy = false, codex = false, claude = false;
  std::size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !is_word_char(static_cast<unsigned char>(lower[i]))) ++i;
    const std::size_t start = i;
    while (i < lower.size() && is_word_char(static_cast<unsigned char>(lower[i]))) ++i;
    const std::string_view word = std::string_view(lower).substr(start, i - start);
    agy = agy || word == "agy";
    codex = codex || word == "codex";
    claude = claude || word == "claude";
  }
  if (agy || lower.find("antigravity") != std::string::npos) return "antigravity";
  if (codex) return "codex";
  if (claude) return "claude";
  return std::nullopt;
}

bool is_rollout_candidate(std::string_view path) {
  if (path.find("/.codex/sessions/") == std::string_view::npos) return false;
  const auto slash = path.rfind('/');
  // The directory test above guarantees that a slash was found, so slash + 1 is a real position.
  const std::string_view name = path.substr(slash + 1);
  return text::is_valid_utf8(name) && name.starts_with("rollout-") && name.ends_with(".jsonl");
}

std::vector<std::string> open_file_paths(pid_t pid) {
  const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  std::vector<std::pair<int, std::string>> found;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fd_dir.c_str()), ::closedir);
  if (!dir) return {};
  while (const dirent* e = ::readdir(dir.get())) {
    const auto fd = parse_number<int>(e->d_name);
    if (!fd) continue;
    char target[4096];
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), e->d_name, target, sizeof target);
    // readlinkat cuts a long target without saying so. A result that fills the buffer may be cut
    // and is dropped; 4095 bytes is the longest kept.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    found.emplace_back(*fd, std::string(target, static_cast<std::size_t>(n)));
  }
  // The pairs sort by descriptor number, so 9 comes before 10, which the entry names as text would
  // not give.
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& [fd, path] : found) paths.push_back(std::move(path));
  return paths;
}

std::vector<std::string> codex_rollouts_open_by_pid(pid_t pid,
                                                    const RolloutCanonicalizer& canonical) {
  std::vector<std::string> kept;
  // Calling an empty std::function throws, so this is tested before any path is looked at.
  if (!canonical) return kept;
  for (const auto& path : open_file_paths(pid)) {
    // A deleted file reads back as "<path> (deleted)", which no longer ends in ".jsonl".
    if (!is_rollout_candidate(path)) continue;
    if (auto c = canonical(path)) kept.push_back(std::move(*c));
  }
  return kept;
}

// For example, with a at time 5, b unreadable and c at time 5: a is taken first, b loses to a
// known time, and c wins the tie.
std::optional<std::string> newest_path(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::optional<std::string> best;
  std::optional<std::pair<std::int64_t, std::int64_t>> best_time;
  for (auto& p : paths) {
    struct stat st {};
    std::optional<std::pair<std::int64_t, std::int64_t>> t;
    if (::stat(p.c_str(), &st) == 0) t = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    // Later paths win ties, so only a strictly older time (or none against a time) loses.
    const bool wins = !best || (t && (!best_time || *t >= *best_time)) || (!t && !best_time);
    if (wins) {
      best = std::move(p);
      best_time = t;
    }
  }
  return best;
}

nlohmann::ordered_json float_json(float value) {
  // JSON has no way to write NaN or infinity.
  if (!std::isfinite(value)) return nullptr;
  // fmt writes a float's shortest round-trip text; the double read back from it prints as the
  // same text, so the JSON shows 0.1 rather than the float's exact 0.100000001490116.
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

nlohmann::ordered_json LiveSession::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // keys.
  nlohmann::ordered_json j;
  j["pane_id"] = pane_id;
  j["pid"] = pid;
  j["command"] = command;
  j["cpu"] = float_json(cpu);
  j["mem_mb"] = float_json(mem_mb);
  j["name"] = name;
  j["startup_id"] = startup_id ? nlohmann::ordered_json(*startup_id) : nullptr;
  j["last_activity"] = last_activity;
  return j;
}

// A pane whose pid is not positive, or is missing from the index, still gets a row, with 0 for CPU
// and memory. Dividing KiB by 1024 gives the unit of mem_mb: 10240 becomes 10.
std::vector<LiveSession> build_live_sessions(
    const std::vector<session_backend::SessionBackendPane>& panes,
    const std::unordered_map<std::string, std::string>& startups, const ProcessIndex& index) {
  std::vector<LiveSession> rows;
  rows.reserve(panes.size());
  for (const auto& pane : panes) {
    LiveSession s;
    s.pane_id = pane.pane_id;
    s.pid = pane.pid;
    s.command = pane.command;
    s.last_activity = pane.activity;
    s.name = pane_identity::session_name(pane.pane_id);
    if (auto it = startups.find(pane.pane_id); it != startups.end()) s.startup_id = it->second;
    // Pid 0 is the parent of init and kthreadd: its "tree" would be the whole machine.
    if (pane.pid > 0) {
      s.cpu = subtree_sum(pane.pid, index.children, index.cpu);
      s.mem_mb = subtree_sum(pane.pid, index.children, index.mem_kib) * (1.0f / 1024.0f);
    }
    rows.push_back(std::move(s));
  }
  return rows;
}

// The panes are listed before the processes are read, so a pane that ends in between shows zeros
// rather than failing the list. Command lines are not read, because the row's command comes from
// the backend.
std::expected<std::vector<LiveSession>, std::string> list_pane_sessions(
    const session_backend::SessionBackend& backend, pane_identity::PaneStartups& startups) {
  auto panes = backend.list_panes();
  if (!panes) return std::unexpected(panes.error());
  auto snapshot = startups.snapshot();
  const std::unordered_map<std::string, std::string> map =
      snapshot ? std::move(*snapshot) : std::unordered_map<std::string, std::string>{};
  return build_live_sessions(*panes, map, ProcessIndex::from(read_process_table(false)));
}

std::expected<std::vector<LiveSession>, std::string> list_pane_sessions(
    pane_identity::PaneStartups& startups) {
  auto backend = session_backend::current_backend();
  if (!backend) return std::unexpected(backend.error());
  return list_pane_sessions(**backend, startups);
}

// The backend's answer is two layers deep: the call may fail, or succeed without a value. Both end
// in none here and for the pid below.
std::optional<std::string> pane_agent_provider(const session_backend::SessionBackend& backend,
                                               const std::string& pane_id,
                                               const RowsReader& read_rows) {
  auto current = backend.pane_current_command(pane_id);
  // tmux reports an empty command for a session it does not have: that is no command either.
  if (!current || !*current || (*current)->find_first_not_of(" \t\r\n") == std::string::npos)
    return std::nullopt;
  if (auto found = classify_agent_process(**current)) return found;
  auto pid = backend.pane_pid(pane_id);
  if (!pid || !*pid || **pid == 0) return std::nullopt;
  // One reading serves both the tree and the command lines, so the two cannot disagree.
  const auto rows = read_rows ? read_rows() : process_rows();
  const auto tree = descendant_pids(**pid, rows);
  const std::unordered_set<std::uint32_t> members(tree.begin(), tree.end());
  std::string joined;
  bool first = true;
  for (const auto& row : rows) {
    if (!members.contains(row.pid)) continue;
    // The newline is no word character, so the end of one command and the start of the next cannot
    // merge into a word. Classifying the joined text ranks agents across the tree: a codex child
    // outranks its claude parent.
    if (!first) joined += '\n';
    joined += row.command;
    first = false;
  }
  return classify_agent_process(joined);
}

std::optional<std::string> pane_agent_provider(const std::string& pane_id) {
  auto backend = session_backend::current_backend();
  if (!backend) return std::nullopt;
  return pane_agent_provider(**backend, pane_id);
}

std::optional<std::string> pane_codex_rollout_path(const session_backend::SessionBackend& backend,
                                                   const std::string& pane_id,
                                                   const RolloutCanonicalizer& canonical) {
  auto pid = backend.pane_pid(pane_id);
  if (!pid || !*pid || **pid == 0) return std::nullopt;
  std::vector<std::string> paths;
  // The tree comes from one reading of the table. A process that ends before its descriptors are
  // read adds no paths, and a rollout held by several processes is reduced to one entry by
  // newest_path.
  for (const std::uint32_t p : descendant_pids(**pid)) {
    auto open = codex_rollouts_open_by_pid(static_cast<pid_t>(p), canonical);
    paths.insert(paths.end(), std::make_move_iterator(open.begin()),
                 std::make_move_iterator(open.end()));
  }
  return newest_path(std::move(paths));
}

std::optional<std::string> pane_codex_rollout_path(const std::string& pane_id,
                                                   const RolloutCanonicalizer& canonical) {
  auto backend = session_backend::current_backend();
  if (!backend) return std::nullopt;
  return pane_codex_rollout_path(**backend, pane_id, canonical);
}

}  // namespace pane_inspect
