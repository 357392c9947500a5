/*
 * Reads the session-event file that hooks append to, in two independent ways. The watcher starts
 * at the file's current end and on each tick sends newly completed lines to the page, while
 * recover_sessions answers the latest line of each pane from the whole file. Both cut and clean
 * lines alike and bring them to one record form through normalize_line. Recovery keeps a
 * process-wide index behind a mutex, so a repeated call reads only what was added; the watcher has
 * its own offset.
 */
#include "agents/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "agents/agent_push.hpp"
#include "graph/graph_index.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace hooks {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Device and inode together identify the file itself, whatever its path leads to later.
struct FileInfo {
  std::uint64_t size = 0, device = 0, inode = 0;
};

// Asks the open descriptor, not the path, so the answer describes the very file that is then read.
std::optional<FileInfo> stat_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileInfo{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino)};
}

// Bytes [from, to) of the open file; fewer when it ends sooner. Nothing on a read error.
std::optional<std::string> read_range(int fd, std::uint64_t from, std::uint64_t to) {
  std::string out(to > from ? to - from : 0, '\0');
  std::size_t got = 0;
  // pread may deliver less than asked, so it is repeated until the range is full or the file ends;
  // a call interrupted by a signal is tried again.
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got,
                              static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string decoded(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? std::string(bytes) : text::utf8_lossy(bytes);
}

// Calls `fn` with each line that is not blank, trimmed and valid UTF-8. Cutting happens on the raw
// bytes before decoding, so a broken byte sequence affects only its own line. A last piece without
// a line feed is passed on too; callers that want whole lines cut the input first.
template <class Fn>
void for_each_clean_line(std::string_view bytes, Fn&& fn) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = bytes.size();
    std::string_view piece = bytes.substr(start, end - start);
    if (!last && piece.ends_with('\r')) piece.remove_suffix(1);
    const std::string line = decoded(piece);
    const std::string_view trimmed = graph_index::trim_unicode_space(line);
    if (!trimmed.empty()) fn(std::string(trimmed));
    start = end + 1;
  }
}

// The pointer leads into `v` and is good only as long as `v` is unchanged.
const std::string* string_member(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The pane of a normalized line, and the line, stored under it.
void remember(std::unordered_map<std::string, std::string>& latest, const std::string& line) {
  auto normalized = normalize_line(line);
  if (!normalized) return;
  auto parsed = graph_index::parse_jsonl_value(*normalized);
  if (!parsed || !parsed->is_object()) return;
  const std::string* pane = string_member(*parsed, "pane");
  if (!pane) return;
  // A later line replaces the pane's earlier one, so file order decides what is latest.
  latest[*pane] = std::move(*normalized);
}

// What recover_sessions has read of the file so far: every complete line before `offset`.
struct SessionIndex {
  fs::path file;
  FileInfo identity;
  // Sits just after a line feed or at 0, so reading resumes at the start of a line.
  std::uint64_t offset = 0;
  std::unordered_map<std::string, std::string> latest;
};

// Held through the whole read and update, so two callers cannot index the same bytes twice or
// advance the offset out of step.
std::mutex g_index_mutex;
SessionIndex g_index;  // guarded by g_index_mutex

}  // namespace

std::optional<fs::path> events_path() {
  const fs::path app = paths::app_dir();
  if (!app.is_absolute()) return std::nullopt;
  std::error_code ec;
  // A failure here is ignored; the path is still returned, and opening the file later shows
  // whether it works.
  fs::create_directories(app, ec);
  return app / kFileName;
}

// Accepts two forms, both with a text `pane`. A line that has `event` is returned as it is; a raw
// hook record is rewritten with the short keys. {"pane":"p1","hook_event_name":"Stop"} becomes
// event "Stop", pane "p1", ts 0 and empty text for cwd, tool and tpath.
std::optional<std::string> normalize_line(std::string_view line) {
  auto parsed = graph_index::parse_jsonl_value(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& v = *parsed;
  const std::string* pane = string_member(v, "pane");
  if (!pane) return std::nullopt;
  if (v.contains("event")) return std::string(line);
  auto text_of = [&](const char* key) {
    const std::string* s = string_member(v, key);
    return s ? *s : std::string();
  };
  auto ts = v.find("ts");
  const json record = {{"cwd", text_of("cwd")},         {"event", text_of("hook_event_name")},
                       {"pane", *pane},                 {"tool", text_of("tool_name")},
                       {"tpath", text_of("transcript_path")},
                       {"ts", ts != v.end() ? *ts : json(0)}};
  // Writes one line without indentation; `replace` puts U+FFFD for invalid UTF-8, where the
  // default would throw.
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> clean_lines(std::string_view bytes) {
  std::vector<std::string> out;
  for_each_clean_line(bytes, [&](std::string line) { out.push_back(std::move(line)); });
  return out;
}

std::vector<std::string> recover_sessions() {
  auto path = events_path();
  if (!path) return {};
  return recover_sessions(*path);
}

std::vector<std::string> recover_sessions(const fs::path& file) {
  unique_fd::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  auto info = stat_file(fd.get());
  if (!info) return {};

  std::lock_guard lock(g_index_mutex);
  SessionIndex& index = g_index;
  // Another path, another file under the same path, or a file shorter than what was read makes the
  // index worthless, so it starts again from 0.
  if (index.file != file || index.identity.device != info->device ||
      index.identity.inode != info->inode || info->size < index.offset) {
    index = SessionIndex{file, *info, 0, {}};
  }
  auto bytes = read_range(fd.get(), index.offset, info->size);
  // The offset has not moved, so the next call reads the same range again.
  if (!bytes) return {};
  // Complete lines are indexed for the next call; a last line without its line feed yet is
  // read now (it may already be whole) but not kept.
  const std::size_t last_lf = bytes->rfind('\n');
  // For "a\nb\nc" the last line feed is at 3, so 4 bytes are complete and "c" is the unfinished
  // tail.
  const std::size_t complete = last_lf == std::string::npos ? 0 : last_lf + 1;
  for_each_clean_line(std::string_view(*bytes).substr(0, complete),
                      [&](const std::string& line) { remember(index.latest, line); });
  index.offset += complete;

  // The tail goes into a copy: the index must not hold a line that the next call reads again from
  // the offset.
  auto latest = index.latest;
  for_each_clean_line(std::string_view(*bytes).substr(complete),
                      [&](const std::string& line) { remember(latest, line); });
  std::vector<std::string> out;
  out.reserve(latest.size());
  // The order of the panes is that of the hash map, hence unspecified.
  for (auto& [pane, line] : latest) out.push_back(std::move(line));
  return out;
}

// Lines already in the file are not emitted. If its size cannot be read, the start is 0 and
// everything found later is emitted.
Watcher::Watcher(fs::path file, events::Emitter& emitter, std::function<void()> on_batch)
    : file_(std::move(file)), emitter_(emitter), on_batch_(std::move(on_batch)) {
  std::error_code ec;
  const auto size = fs::file_size(file_, ec);
  offset_ = ec ? 0 : size;
}

void Watcher::tick() {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(file_, ec);
  if (ec) return;
  if (size < offset_) offset_ = 0;  // truncated or replaced
  if (size == offset_) return;
  unique_fd::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  auto bytes = read_range(fd.get(), offset_, size);
  if (!bytes) return;
  const std::size_t last_lf = bytes->rfind('\n');
  // The offset stays, so the next tick reads the line again from its beginning.
  if (last_lf == std::string::npos) return;  // a line still being written
  // Advanced before emitting, so a line whose emit fails is logged and not sent again, and the
  // remaining lines still go out.
  offset_ += last_lf + 1;
  for_each_clean_line(std::string_view(*bytes).substr(0, last_lf + 1), [&](std::string line) {
    // A line that cannot be normalized is sent on in its cleaned form.
    auto normalized = normalize_line(line);
    try {
      emitter_.emit(kEventName, json(normalized ? std::move(*normalized) : std::move(line)));
    } catch (const std::exception& e) {
      logging::event(logging::Level::Warn, kTarget, "emit failed — webview gone",
                     {{"error", e.what()}});
    }
  });
  // Runs once per batch, not per line, after the whole batch has been through the emitter.
  if (on_batch_) on_batch_();
}

void spawn_watcher(runtime::Runtime& runtime, events::Emitter& emitter,
                   std::function<void()> on_batch, std::chrono::milliseconds interval) {
  auto path = events_path();
  if (!path) {
    logging::event(logging::Level::Warn, kTarget, "no data dir — session-hook watcher disabled");
    return;
  }
  logging::event(logging::Level::Info, kTarget, "tailing session-events",
                 {{"path", text::utf8_lossy(path->native())}});
  // Shared ownership keeps the watcher alive as long as the timer callback exists, and copies of
  // the callback work on one offset.
  auto watcher = std::make_shared<Watcher>(*path, emitter, std::move(on_batch));
  runtime.every(std::chrono::milliseconds(0), interval, [watcher] { watcher->tick(); });
}

void spawn_watcher(runtime::Runtime& runtime, const app_state::AppHandle& app) {
  // The handle is copied into the callback but the runtime is held by reference, so the runtime
  // must outlive it. Each batch of new lines thus triggers a poll at once.
  spawn_watcher(runtime, app.emitter, [&runtime, app] { agent_push::poll_now(runtime, app); });
}

}  // namespace hooks
