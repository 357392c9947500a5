// The week of Claude Code transcripts under ~/.claude/projects as usage events, read once for
// both the plan estimate and the token breakdown: one walk, newest files first, a byte budget,
// and a substring test before any line is scanned. Reads only; no state between calls; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/claude_transcript.hpp"

namespace usage {

// Reading stops before the first file that finds more than this many bytes already read; the
// file that crosses it is still read whole.
inline constexpr std::uint64_t kReadBudget = 41943040;
inline constexpr std::int64_t kWeekSeconds = 604800;
inline constexpr std::int64_t kFiveHourSeconds = 18000;
inline constexpr std::size_t kTopProjects = 6;
inline constexpr std::size_t kTopModels = 5;

// <home>/.claude/projects; nothing without a home folder.
std::optional<std::filesystem::path> claude_projects_dir();

// A transcript file and its modification time (ns since the epoch).
struct RecentFile {
  std::filesystem::path path;
  std::int64_t mtime_ns = 0;
};

// Every regular "*.jsonl" file below `folder` modified at or after `cutoff` (Unix seconds), in
// listing order, depth first. Folders reached through a link are not entered (so a link cycle
// cannot keep the walk going); a link to a regular file counts as that file. Folders that
// cannot be listed and entries that cannot be read are skipped silently.
std::vector<RecentFile> collect_recent(const std::filesystem::path& folder, std::int64_t cutoff);
// The same walk, paths only, appended to `out`.
void collect_recent_jsonl(const std::filesystem::path& folder, std::int64_t cutoff,
                          std::vector<std::filesystem::path>& out);
// Newest modification first; equal times keep their order.
void sort_newest_first(std::vector<RecentFile>& files);

// Streams the lines of a regular file (split at "\n", one "\r" before it dropped, a last line
// without "\n" included) to `sink` and answers the bytes read. Refuses anything but a regular
// file without blocking on it (a FIFO, a device). Fails with the system's description, or with
// "stream did not contain valid UTF-8" at the first line that is not UTF-8; lines before a
// failure have been handed out already, so a caller that counts a file only when it is whole
// keeps what it built apart until the answer. Without `check_utf8` the bytes are handed out
// unchecked (for a caller whose parser refuses what is not UTF-8 line by line).
// `buffer`: storage a reader keeps from file to file (none: one for this call).
class ReadBuffer;
using LineFn = std::function<void(std::string_view line)>;
std::expected<std::uint64_t, std::string> read_text_lines(const std::filesystem::path& path,
                                                          const LineFn& sink, bool check_utf8 = true,
                                                          ReadBuffer* buffer = nullptr);

// Uninitialised bytes that grow on demand and are kept.
class ReadBuffer {
 public:
  char* reserve(std::size_t size) {
    if (size > size_) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      size_ = size;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// summarize::line_shape: its scanner checks the strings that are only skipped (tool results,
// file contents, texts) a block of 64 bytes at a time. For readers that shape every line of a
// transcript.
bool shape_line(std::string_view line, summarize::LineShape& shape);
// Tests only: off, strings are checked and the usage key searched byte by byte, as on a
// processor without AVX2 (on: as the processor allows). Process-wide, line_shape included.
void use_vector_reads(bool on);

// The members of a hook-event line the activity pulse reads, as the JSON library's value of
// the line gives them (the last of repeated members): false when the line is not one JSON
// value (nor UTF-8). `object`: the value is an object; the others only then.
struct EventShape {
  struct Text {
    bool present = false;               // the member exists
    std::optional<std::string> value;   // and is a string
  };
  bool object = false;
  std::optional<double> ts;  // "ts" when it is a number
  Text cwd, tpath, transcript_path, event, hook_event_name;
};
bool event_shape(std::string_view line, EventShape& shape);

// One counted transcript line: whole Unix seconds, tokens (input + output + cache creation,
// at least 1) and the indices of its project and model names in TranscriptScan::names.
struct UsageEvent {
  std::int64_t time = 0;
  std::int64_t tokens = 0;
  std::uint32_t project = 0;
  std::uint32_t model = 0;
};

struct TranscriptScan {
  std::vector<UsageEvent> events;  // in reading order
  std::vector<std::string> names;  // project and model names, by index
  std::uint64_t bytes_read = 0;    // of the files read whole
  std::size_t files_read = 0;
};

struct ScanOptions {
  std::uint64_t budget = kReadBudget;  // raised only by benchmarks
  std::size_t threads = 0;             // readers side by side; 0: reader_threads()
};

// At most this many files are read side by side: past eight, readers of cached files wait on
// the memory more than they gain (measured on 16 cores).
inline constexpr std::size_t kReaderThreads = 8;
// Half the machine's cores (the rest kept for typing, the window and the other lanes), at least
// one, at most kReaderThreads.
std::size_t reader_threads();
// work(i) once for every i in [0, n), on up to `threads` threads (the caller's among them; the
// others as batch threads, which never preempt a waking thread such as typing's).
void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work);

// Reads `files` in the order given under the budget. A file that cannot be read, or is not
// UTF-8 throughout, counts nothing.
TranscriptScan scan_transcripts(const std::vector<RecentFile>& files, ScanOptions options = {});

// The files of the week before `now` (Unix seconds) below `projects`, newest first, scanned.
// Nothing when `now` is before the epoch.
std::optional<TranscriptScan> scan_week(const std::filesystem::path& projects, std::int64_t now,
                                        ScanOptions options = {});

// Names. A working folder's project: its last component once trailing "/" are removed. A
// transcript's folder project: its folder's name split at "-", the last non-empty piece; "?"
// when there is none or the name is not UTF-8. A model: without a leading "claude-" when longer
// than 6 bytes.
std::string project_from_cwd(std::string_view cwd);
std::string folder_project_name(const std::filesystem::path& transcript);
std::string model_name(std::string_view model);

// The five-hour estimate over the events, `now` in Unix seconds.
struct Estimate {
  std::int64_t five_hour = 0;  // T5: tokens at or after now − 18000
  std::int64_t week = 0;       // T7: tokens at or after now − 604800
  std::int64_t peak = 0;       // the largest sum of events at most 18000 s apart
  double percent = 0;          // round(T5 / max(P, T5, 1) × 100), halves away from zero
};
// Nothing when there is no event.
std::optional<Estimate> estimate(const std::vector<UsageEvent>& events, std::int64_t now);

// The n largest entries, largest first, as [{name, tokens}]; equal totals by name.
nlohmann::json top_n(const std::unordered_map<std::string, std::int64_t>& tally, std::size_t n);

// {window_days, projects, models} of the week before `now`, or null when no event of the week
// was counted (also when `now` is before the epoch).
nlohmann::json breakdown_of(const TranscriptScan& scan, std::int64_t now);
nlohmann::json claude_breakdown_at(const std::filesystem::path& projects, std::int64_t now,
                                   ScanOptions options = {});
// The command body: the user's projects folder at the system clock's now; null without a home.
nlohmann::json compute_claude_breakdown();

}  // namespace usage
