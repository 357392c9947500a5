#include "tools/usage_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <simdjson.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <atomic>

#include "agents/claude_transcript.hpp"
#include "agents/transcript_text.hpp"
#include "support/json_scan.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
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

// ---------------------------------------------------------------------------------------------
// Line shapes are the transcript reader's; events are read here with the same scanner.

using json_scan::is;
using json_scan::Scanner;

void use_vector_reads(bool on) { json_scan::use_vector_reads(on); }

bool event_shape(std::string_view line, EventShape& shape) {
  shape = EventShape{};
  // The JSON library refuses a line that is not UTF-8 up to the NUL byte that ends its input;
  // the scanner takes UTF-8 as given.
  const std::string_view read = line.substr(0, line.find('\0'));
  if (!simdjson::validate_utf8(read.data(), read.size())) return false;
  Scanner sc{line.data(), line.data() + line.size()};
  if (line.starts_with("\xEF\xBB\xBF")) sc.p += 3;
  auto text = [&](EventShape::Text& out) {
    out.present = true;
    out.value.reset();
    if (!sc.peek('"')) return sc.skip_value(1);
    std::string v;
    if (!sc.string(&v)) return false;
    out.value = std::move(v);
    return true;
  };
  bool ok;
  if (sc.peek('{')) {
    shape.object = true;
    ok = sc.object(0, [&](std::string_view key) {
      if (is(key, "ts")) {
        shape.ts.reset();
        sc.ws();
        if (sc.at_end() || !(*sc.p == '-' || (*sc.p >= '0' && *sc.p <= '9'))) return sc.skip_value(1);
        const char* start = sc.p;
        if (!sc.number(nullptr)) return false;
        // As the library's value read as a double: an integer converts exactly as its text does.
        shape.ts = std::strtod(std::string(start, sc.p).c_str(), nullptr);
        return true;
      }
      if (is(key, "cwd")) return text(shape.cwd);
      if (is(key, "tpath")) return text(shape.tpath);
      if (is(key, "transcript_path")) return text(shape.transcript_path);
      if (is(key, "event")) return text(shape.event);
      if (is(key, "hook_event_name")) return text(shape.hook_event_name);
      return sc.skip_value(1);
    });
  } else {
    ok = sc.skip_value(0);
  }
  if (sc.too_deep) {
    // Deeper than the scanner follows: the library reads it.
    const auto parsed = transcript_text::parse_exact(line);
    if (!parsed) return false;
    shape = EventShape{};
    if (!parsed->is_object()) return true;
    shape.object = true;
    if (const json* ts = transcript_text::member(*parsed, "ts"); ts && ts->is_number()) shape.ts = ts->get<double>();
    auto take = [&](std::string_view key, EventShape::Text& out) {
      if (!parsed->contains(key)) return;
      out.present = true;
      if (const std::string* v = transcript_text::str_member(*parsed, key)) out.value = *v;
    };
    take("cwd", shape.cwd);
    take("tpath", shape.tpath);
    take("transcript_path", shape.transcript_path);
    take("event", shape.event);
    take("hook_event_name", shape.hook_event_name);
    return true;
  }
  sc.ws();
  if (!ok || !(sc.at_end() || *sc.p == '\0')) {
    shape = EventShape{};
    return false;
  }
  return true;
}

bool shape_line(std::string_view line, summarize::LineShape& shape) {
  return summarize::line_shape(line, shape);
}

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

namespace {

bool utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// The file's bytes in spans of whole lines ("\n" included), the last line without "\n" as a
// span of its own; answers the bytes read. Each span is checked as UTF-8 before it is handed
// out when `check_utf8`.
template <class SpanFn>
std::expected<std::uint64_t, std::string> read_spans(const fs::path& path, bool check_utf8, ReadBuffer& store,
                                                     SpanFn&& on_span) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file ignores the flag.
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(paths::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(paths::os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // A regular file now: reads may block as usual (some network file systems honour the flag).
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // Chunks that stay in the core's cache between the read and the scan.
  constexpr std::size_t kChunk = 256 << 10;
  std::size_t capacity = kChunk;
  char* buf = store.reserve(capacity);
  std::size_t filled = 0;  // [0, filled) holds the unfinished line so far
  std::uint64_t total = 0;
  for (;;) {
    if (capacity < filled + kChunk) {
      // A line longer than a chunk: twice the room, the unfinished line kept.
      ReadBuffer grown;
      char* next = grown.reserve(std::max(capacity * 2, filled + kChunk));
      std::memcpy(next, buf, filled);
      capacity = std::max(capacity * 2, filled + kChunk);
      std::swap(store, grown);
      buf = next;
    }
    const ssize_t n = ::read(fd.get(), buf + filled, kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(paths::os_error(errno));
    }
    if (n == 0) break;
    const std::size_t scan_from = filled;
    filled += static_cast<std::size_t>(n);
    total += static_cast<std::uint64_t>(n);
    // Only the bytes just read can end a line; the carried part had no "\n".
    const char* data = buf;
    const void* last_nl = ::memrchr(data + scan_from, '\n', filled - scan_from);
    if (!last_nl) continue;
    const std::size_t complete = static_cast<std::size_t>(static_cast<const char*>(last_nl) - data) + 1;
    const std::string_view span(data, complete);
    // "\n" is ASCII, so the span of whole lines is UTF-8 exactly when each line is.
    if (check_utf8 && !utf8(span)) return std::unexpected(std::string(transcript_text::kNotUtf8));
    on_span(span);
    std::memmove(buf, buf + complete, filled - complete);
    filled -= complete;
  }
  if (filled > 0) {
    const std::string_view span(buf, filled);
    if (check_utf8 && !utf8(span)) return std::unexpected(std::string(transcript_text::kNotUtf8));
    on_span(span);
  }
  return total;
}

// The line at [start, end) of a span, without the "\r" before its "\n".
std::string_view line_of(const char* start, const char* end) {
  std::string_view line(start, static_cast<std::size_t>(end - start));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

constexpr std::string_view kUsageKey = "\"usage\"";

// Where kUsageKey next occurs in [p, end), or nullptr.
const char* find_usage_key_scalar(const char* p, const char* end) {
  const std::string_view rest(p, static_cast<std::size_t>(end - p));
  const auto at = rest.find(kUsageKey);
  return at == std::string_view::npos ? nullptr : p + at;
}

#if defined(__x86_64__)
// The same, 32 candidates at a time: a "u" one byte in and a "g" four bytes in, then a compare.
__attribute__((target("avx2"))) const char* find_usage_key_avx2(const char* p, const char* end) {
  const __m256i u = _mm256_set1_epi8('u'), g = _mm256_set1_epi8('g');
  while (end - p >= 32 + 7) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
    auto m = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, u), _mm256_cmpeq_epi8(b, g))));
    while (m) {
      const int j = __builtin_ctz(m);
      if (std::memcmp(p + j, kUsageKey.data(), kUsageKey.size()) == 0) return p + j;
      m &= m - 1;
    }
    p += 32;
  }
  return find_usage_key_scalar(p, end);
}
#endif

const char* find_usage_key(const char* p, const char* end) {
#if defined(__x86_64__)
  if (json_scan::vector_reads()) return find_usage_key_avx2(p, end);
#endif
  return find_usage_key_scalar(p, end);
}

}  // namespace

std::expected<std::uint64_t, std::string> read_text_lines(const fs::path& path, const LineFn& sink,
                                                          bool check_utf8, ReadBuffer* buffer) {
  ReadBuffer own;
  return read_spans(path, check_utf8, buffer ? *buffer : own, [&](std::string_view span) {
    const char* p = span.data();
    const char* const end = p + span.size();
    while (p < end) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* line_end = nl ? nl : end;
      sink(line_of(p, line_end));
      p = line_end + 1;
    }
  });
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

namespace {

// One file's events, its names local to it.
struct FileScan {
  bool done = false;  // read (whole or failed)
  bool ok = false;    // read whole and UTF-8 throughout
  std::uint64_t bytes = 0;
  std::string folder_project;
  std::vector<std::string> names;
  std::vector<UsageEvent> events;
};

void scan_file(const RecentFile& file, FileScan& out, ReadBuffer& buffer, summarize::LineShape& shape) {
  Names names(out.names);
  out.folder_project = folder_project_name(file.path);
  const std::uint32_t folder_project = names.id(out.folder_project);
  const std::uint32_t unknown = names.id("?");
  auto count = [&](std::string_view line) {
    if (!shape_line(line, shape) || !shape.usage) return;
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
    out.events.push_back(e);
  };
  // Only lines holding the text "usage" in quotes can count; the search runs over the whole
  // span and the lines around its hits are cut out, so the other lines cost no work of their own.
  auto read = read_spans(file.path, true, buffer, [&](std::string_view span) {
    const char* p = span.data();
    const char* const end = p + span.size();
    while (p < end) {
      const char* hit = find_usage_key(p, end);
      if (!hit) return;
      const void* before = ::memrchr(p, '\n', static_cast<std::size_t>(hit - p));
      const char* start = before ? static_cast<const char*>(before) + 1 : p;
      const auto* nl = static_cast<const char*>(std::memchr(hit, '\n', static_cast<std::size_t>(end - hit)));
      const char* line_end = nl ? nl : end;
      count(line_of(start, line_end));
      p = line_end + 1;
    }
  });
  out.done = true;
  out.ok = read.has_value();
  if (out.ok) {
    out.bytes = *read;
  } else {
    out.events.clear();  // a file counts whole or not at all
  }
}

}  // namespace

namespace {

// `run` on the caller's thread and on up to threads − 1 more; a helper the system cannot start
// is done without (the caller's share grows), so this never fails. The helpers are batch threads:
// the same share of the processor, but a thread that wakes (a keystroke's, an event's) goes
// ahead of them instead of waiting out their slice. A thread's policy is its own on Linux and a
// helper ends with its work, so nothing else is changed.
void side_by_side(std::size_t threads, const std::function<void()>& run) {
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&run] {
        sched_param none{};
        ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &none);
        run();
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
}

}  // namespace

void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  side_by_side(std::min(threads, n), [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(i);
  });
}

std::size_t reader_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 1, kReaderThreads);
}

TranscriptScan scan_transcripts(const std::vector<RecentFile>& files, ScanOptions options) {
  // Files are read side by side, claimed in order while the bytes read so far are within the
  // budget; the results are then taken in order under the budget rule exactly as one reader
  // would, a file that no reader reached being read on the spot.
  std::vector<FileScan> results(files.size());
  std::atomic<std::uint64_t> read_so_far{0};
  std::atomic<bool> stop{false};
  const std::size_t threads = options.threads ? options.threads : reader_threads();
  {
    std::atomic<std::size_t> next{0};
    auto run = [&] {
      ReadBuffer buffer;
      summarize::LineShape shape;
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= files.size()) return;
        scan_file(files[i], results[i], buffer, shape);
        if (read_so_far.fetch_add(results[i].bytes, std::memory_order_relaxed) + results[i].bytes > options.budget)
          stop.store(true, std::memory_order_relaxed);
      }
    };
    side_by_side(std::min(threads, files.size()), run);
  }
  TranscriptScan scan;
  Names names(scan.names);
  (void)names.id("?");
  ReadBuffer buffer;
  summarize::LineShape shape;
  std::vector<std::uint32_t> global;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (scan.bytes_read > options.budget) break;
    FileScan& file = results[i];
    if (!file.done) scan_file(files[i], file, buffer, shape);
    (void)names.id(file.folder_project);
    if (!file.ok) continue;
    // A file's few names are looked up once each, its events then renumbered by index.
    global.clear();
    for (const auto& name : file.names) global.push_back(names.id(name));
    for (const auto& e : file.events) {
      UsageEvent g = e;
      g.project = global[e.project];
      g.model = global[e.model];
      scan.events.push_back(g);
    }
    scan.bytes_read += file.bytes;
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
