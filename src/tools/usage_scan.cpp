#include "tools/usage_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "agents/claude_transcript.hpp"
#include "agents/transcript_text.hpp"
#include "support/paths.hpp"
#include "support/unique_fd.hpp"

namespace usage {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t clamp64(__int128 v) {
  return v > kMax ? kMax : v < kMin ? kMin : static_cast<std::int64_t>(v);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool has_jsonl_extension(std::string_view name) {
  // As a path's extension: the text after the last dot, when that dot is not the first byte.
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

std::int64_t mtime_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void walk(const fs::path& folder, std::int64_t cutoff_ns, std::vector<RecentFile>& out) {
  // The listing is read and closed before descending, so the walk holds one handle at a time.
  std::vector<fs::path> entries;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") entries.push_back(folder / std::string(name));
    }
    ::closedir(dir);
  }
  for (auto& path : entries) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path, cutoff_ns, out);
      continue;
    }
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;  // a link to a folder, a FIFO, a device
    if (!has_jsonl_extension(path.filename().native())) continue;
    const std::int64_t mtime = mtime_of(st);
    if (mtime < cutoff_ns) continue;
    out.push_back({std::move(path), mtime});
  }
}

// Names interned once per scan; a lookup by text allocates nothing.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class Names {
 public:
  explicit Names(std::vector<std::string>& names) : names_(names) {}
  std::uint32_t id(std::string_view name) {
    if (auto it = index_.find(name); it != index_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
    index_.emplace(std::string(name), id);
    return id;
  }

 private:
  std::vector<std::string>& names_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> index_;
};

std::string_view project_view(std::string_view cwd) {
  while (!cwd.empty() && cwd.back() == '/') cwd.remove_suffix(1);
  const auto slash = cwd.rfind('/');
  return slash == std::string_view::npos ? cwd : cwd.substr(slash + 1);
}

std::string_view model_view(std::string_view model) {
  if (model.size() > 6 && model.starts_with("claude-")) model.remove_prefix(7);
  return model;
}

}  // namespace

std::optional<fs::path> claude_projects_dir() {
  auto home = transcript_text::home_dir();
  if (!home) return std::nullopt;
  return *home / ".claude" / "projects";
}

std::vector<RecentFile> collect_recent(const fs::path& folder, std::int64_t cutoff) {
  std::vector<RecentFile> out;
  const __int128 ns = static_cast<__int128>(cutoff) * 1000000000;
  walk(folder, clamp64(ns), out);
  return out;
}

void collect_recent_jsonl(const fs::path& folder, std::int64_t cutoff, std::vector<fs::path>& out) {
  for (auto& f : collect_recent(folder, cutoff)) out.push_back(std::move(f.path));
}

void sort_newest_first(std::vector<RecentFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const RecentFile& a, const RecentFile& b) { return a.mtime_ns > b.mtime_ns; });
}

std::expected<std::uint64_t, std::string> read_text_lines(const fs::path& path, const LineFn& sink,
                                                          bool check_utf8) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file ignores the flag.
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(paths::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(paths::os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // A regular file now: reads may block as usual (some network file systems honour the flag).
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  constexpr std::size_t kChunk = 1 << 20;
  std::string buf;
  std::size_t filled = 0;  // [0, filled) holds the unfinished line so far
  std::uint64_t total = 0;
  for (;;) {
    if (buf.size() < filled + kChunk) buf.resize(filled + kChunk);
    const ssize_t n = ::read(fd.get(), buf.data() + filled, kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(paths::os_error(errno));
    }
    if (n == 0) break;
    const std::size_t scan_from = filled;
    filled += static_cast<std::size_t>(n);
    total += static_cast<std::uint64_t>(n);
    // Only the bytes just read can end a line; the carried part had no "\n".
    const char* data = buf.data();
    const void* last_nl = ::memrchr(data + scan_from, '\n', filled - scan_from);
    if (!last_nl) continue;
    const std::size_t complete = static_cast<std::size_t>(static_cast<const char*>(last_nl) - data) + 1;
    // "\n" is ASCII, so the span of whole lines is UTF-8 exactly when each line is.
    if (check_utf8 && !transcript_text::valid_utf8(std::string_view(data, complete)))
      return std::unexpected(std::string(transcript_text::kNotUtf8));
    std::size_t start = 0;
    while (start < complete) {
      const auto* nl = static_cast<const char*>(std::memchr(data + start, '\n', complete - start));
      const auto end = static_cast<std::size_t>(nl - data);
      std::string_view line(data + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      sink(line);
      start = end + 1;
    }
    std::memmove(buf.data(), buf.data() + complete, filled - complete);
    filled -= complete;
  }
  if (filled > 0) {
    const std::string_view line(buf.data(), filled);
    if (check_utf8 && !transcript_text::valid_utf8(line))
      return std::unexpected(std::string(transcript_text::kNotUtf8));
    sink(line);
  }
  return total;
}

std::string project_from_cwd(std::string_view cwd) { return std::string(project_view(cwd)); }

std::string folder_project_name(const fs::path& transcript) {
  const fs::path parent = transcript.parent_path();
  if (parent.empty()) return "?";
  const std::string name = parent.filename().native();
  if (!transcript_text::valid_utf8(name)) return "?";
  std::string_view rest = name;
  std::string_view last;
  while (!rest.empty()) {
    const auto dash = rest.find('-');
    const std::string_view piece = rest.substr(0, dash);
    if (!piece.empty()) last = piece;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  return last.empty() ? "?" : std::string(last);
}

std::string model_name(std::string_view model) { return std::string(model_view(model)); }

TranscriptScan scan_transcripts(const std::vector<RecentFile>& files, ScanOptions options) {
  TranscriptScan scan;
  Names names(scan.names);
  const std::uint32_t unknown = names.id("?");
  summarize::LineShape shape;
  for (const auto& file : files) {
    if (scan.bytes_read > options.budget) break;
    const std::size_t kept = scan.events.size();
    const std::uint32_t folder_project = names.id(folder_project_name(file.path));
    auto read = read_text_lines(file.path, [&](std::string_view line) {
      if (line.find("\"usage\"") == std::string_view::npos) return;
      if (!summarize::line_shape(line, shape) || !shape.usage) return;
      const __int128 sum = static_cast<__int128>(shape.input_signed) + shape.output_signed +
                           shape.cache_creation_signed;
      if (sum < 1 || !shape.has_timestamp) return;
      const auto ms = transcript_text::parse_rfc3339_ms(shape.timestamp);
      if (!ms) return;
      UsageEvent e;
      e.time = floor_div(*ms, 1000);
      e.tokens = clamp64(sum);
      e.project = shape.has_cwd ? names.id(project_view(shape.cwd)) : folder_project;
      e.model = shape.has_model ? names.id(model_view(shape.model)) : unknown;
      scan.events.push_back(e);
    });
    if (!read) {
      scan.events.resize(kept);  // a file counts whole or not at all
      continue;
    }
    scan.bytes_read += *read;
    ++scan.files_read;
  }
  return scan;
}

std::optional<TranscriptScan> scan_week(const fs::path& projects, std::int64_t now,
                                        ScanOptions options) {
  if (now < 0) return std::nullopt;
  auto files = collect_recent(projects, now - kWeekSeconds);
  sort_newest_first(files);
  return scan_transcripts(files, options);
}

std::optional<Estimate> estimate(const std::vector<UsageEvent>& events, std::int64_t now) {
  if (events.empty()) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::int64_t>> sorted;
  sorted.reserve(events.size());
  for (const auto& e : events) sorted.emplace_back(e.time, e.tokens);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  __int128 t5 = 0, t7 = 0, running = 0, peak = 0;
  const __int128 five_from = static_cast<__int128>(now) - kFiveHourSeconds;
  const __int128 week_from = static_cast<__int128>(now) - kWeekSeconds;
  std::size_t first = 0;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const auto [time, tokens] = sorted[k];
    if (time >= five_from) t5 += tokens;
    if (time >= week_from) t7 += tokens;
    running += tokens;
    while (static_cast<__int128>(time) - sorted[first].first > kFiveHourSeconds) {
      running -= sorted[first].second;
      ++first;
    }
    peak = std::max(peak, running);
  }
  Estimate out;
  out.five_hour = clamp64(t5);
  out.week = clamp64(t7);
  out.peak = clamp64(peak);
  const double denominator = static_cast<double>(std::max<std::int64_t>({out.peak, out.five_hour, 1}));
  out.percent = std::round(static_cast<double>(out.five_hour) / denominator * 100.0);
  return out;
}

json top_n(const std::unordered_map<std::string, std::int64_t>& tally, std::size_t n) {
  std::vector<std::pair<std::string_view, std::int64_t>> list(tally.begin(), tally.end());
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (list.size() > n) list.resize(n);
  json out = json::array();
  for (const auto& [name, tokens] : list) out.push_back({{"name", name}, {"tokens", tokens}});
  return out;
}

json breakdown_of(const TranscriptScan& scan, std::int64_t now) {
  if (now < 0) return nullptr;
  const std::int64_t from = now - kWeekSeconds;
  std::vector<__int128> by_project(scan.names.size()), by_model(scan.names.size());
  std::vector<bool> project_seen(scan.names.size()), model_seen(scan.names.size());
  bool counted = false;
  for (const auto& e : scan.events) {
    if (e.time < from) continue;
    counted = true;
    by_project[e.project] += e.tokens;
    by_model[e.model] += e.tokens;
    project_seen[e.project] = true;
    model_seen[e.model] = true;
  }
  if (!counted) return nullptr;
  std::unordered_map<std::string, std::int64_t> projects, models;
  for (std::size_t i = 0; i < scan.names.size(); ++i) {
    if (project_seen[i]) projects.emplace(scan.names[i], clamp64(by_project[i]));
    if (model_seen[i]) models.emplace(scan.names[i], clamp64(by_model[i]));
  }
  return {{"window_days", 7},
          {"projects", top_n(projects, kTopProjects)},
          {"models", top_n(models, kTopModels)}};
}

json claude_breakdown_at(const fs::path& projects, std::int64_t now, ScanOptions options) {
  auto scan = scan_week(projects, now, options);
  if (!scan) return nullptr;
  return breakdown_of(*scan, now);
}

json compute_claude_breakdown() {
  auto projects = claude_projects_dir();
  if (!projects) return nullptr;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return claude_breakdown_at(*projects, now);
}

}  // namespace usage
