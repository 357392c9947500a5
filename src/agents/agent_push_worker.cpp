// The agent-push worker: its saved offsets, and the pass that reads what each pane's agent
// added to its transcript and hands the tagged blocks of the agent's replies to their handlers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "agents/agent_push.hpp"
#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "agents/hooks.hpp"
#include "support/crash_point.hpp"
#include "support/locked_file.hpp"
#include "support/logging.hpp"
#include "graph/memory.hpp"
#include "support/paths.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "agents/verify.hpp"

namespace agent_push {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kNodeOpen = "<tv-node>", kNodeClose = "</tv-node>";
constexpr std::string_view kIntentOpen = "<tv-intent>", kIntentClose = "</tv-intent>";
constexpr std::string_view kWorkItemOpen = "<tv-workitem>", kWorkItemClose = "</tv-workitem>";
constexpr std::string_view kVerifyOpen = "<tv-verify>";
// New transcript bytes are read in pieces of this size, so a huge transcript never has to fit
// in memory at once; a longer line grows the piece.
constexpr std::size_t kReadPiece = 16 * 1024 * 1024;
constexpr std::size_t kMaxBlockDepth = 128;

std::atomic<bool> g_pass_running{false};

bool contains(std::string_view hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// Whether `s` holds "WorkItem ID:" or "tv-" followed by the name of a block a pass handles.
// One pass: blocks of 64 positions are tested on the first three bytes of "tv-" and "Wor" in
// a loop the compiler vectorises, and only a block with a candidate is looked at closely.
// Built twice, the AVX2 form chosen at load time where the processor has it: twice as many
// positions a step on a pass over every new transcript byte.
[[gnu::target_clones("avx2", "default")]] bool holds_marker(std::string_view s) {
  constexpr std::string_view kTag = "tv-", kLabel = "WorkItem ID:";
  static constexpr std::string_view kHandled[] = {"node", "intent", "workitem", "verify"};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // The first byte is tested inline: a call to compare at every position of a line's
  // unblocked tail would cost more than the blocked scan before it.
  auto at = [&](std::size_t k) {
    if (p[k] == 'W') return s.substr(k).starts_with(kLabel);
    if (p[k] != 't' || !s.substr(k).starts_with(kTag)) return false;
    const std::string_view name = s.substr(k + kTag.size());
    for (const auto h : kHandled)
      if (name.starts_with(h)) return true;
    return false;
  };
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  for (; i + kBlock + 2 <= n; i += kBlock) {
    unsigned char hit = 0;
    for (std::size_t j = 0; j < kBlock; ++j) {
      const unsigned char c0 = p[i + j], c1 = p[i + j + 1], c2 = p[i + j + 2];
      hit |= static_cast<unsigned char>(((c0 == 't') & (c1 == 'v') & (c2 == '-')) |
                                        ((c0 == 'W') & (c1 == 'o') & (c2 == 'r')));
    }
    if (!hit) continue;
    for (std::size_t k = i; k < i + kBlock; ++k)
      if (at(k)) return true;
  }
  for (; i < n; ++i)
    if (at(i)) return true;
  return false;
}

std::optional<std::string> decoded(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::nullopt;
  return text::utf8_lossy(bytes);
}

bool too_deep(std::string_view s) {
  std::size_t openers = 0;
  for (char c : s) openers += (c == '[' || c == '{');
  if (openers <= kMaxBlockDepth) return false;
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxBlockDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

struct FileInfo {
  std::uint64_t size = 0, device = 0, inode = 0;
};

std::optional<FileInfo> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileInfo{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino)};
}

// Appends up to `n` bytes at `at` to `out`; the number read, or nothing on an error. The
// bytes are read straight into the string's new end, never zero-filled first.
std::optional<std::size_t> pread_append(int fd, std::uint64_t at, std::size_t n, std::string& out) {
  const std::size_t base = out.size();
  std::size_t got = 0;
  bool failed = false;
  out.resize_and_overwrite(base + n, [&](char* data, std::size_t) {
    while (got < n) {
      const ssize_t r = ::pread(fd, data + base + got, n - got, static_cast<off_t>(at + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return failed ? base : base + got;
  });
  if (failed) return std::nullopt;
  return got;
}

// Calls `fn(line, file_offset)` for every complete line of [from, to), a carriage return
// before each line feed removed, reading in pieces into `buffer` (emptied first; its memory is
// kept, so a pass over many transcripts reuses one piece's worth). Returns the offset just
// after the last line feed (`from` when there is none), or nothing when a read fails.
template <class Fn>
std::optional<std::uint64_t> for_each_line(int fd, std::uint64_t from, std::uint64_t to,
                                           std::string& buffer, Fn&& fn) {
  buffer.clear();
  std::uint64_t buffer_at = from;  // file offset of buffer[0]
  std::uint64_t read_to = from;
  while (read_to < to) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, to - read_to));
    auto got = pread_append(fd, read_to, want, buffer);
    if (!got) return std::nullopt;
    if (*got == 0) break;  // the file ended early (truncated meanwhile)
    read_to += *got;
    const std::size_t last_lf = buffer.rfind('\n');
    if (last_lf == std::string::npos) continue;  // one long line: read on
    std::string_view complete(buffer.data(), last_lf + 1);
    std::size_t start = 0;
    while (start < complete.size()) {
      const std::size_t lf = complete.find('\n', start);
      std::string_view line = complete.substr(start, lf - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      fn(line, buffer_at + start);
      start = lf + 1;
    }
    buffer.erase(0, last_lf + 1);
    buffer_at += last_lf + 1;
  }
  return buffer_at;
}

const std::string* string_member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The texts of a transcript line: `message.content` when it is a string, else the `text` of
// each item of type "text".
const json* message_content(const json& line) {
  if (!line.is_object()) return nullptr;
  auto m = line.find("message");
  if (m == line.end() || !m->is_object()) return nullptr;
  auto c = m->find("content");
  return c == m->end() ? nullptr : &*c;
}

std::vector<const std::string*> line_texts(const json& line) {
  std::vector<const std::string*> texts;
  const json* c = message_content(line);
  if (!c) return texts;
  if (c->is_string()) {
    texts.push_back(c->get_ptr<const std::string*>());
  } else if (c->is_array()) {
    for (const auto& item : *c) {
      const std::string* type = string_member(item, "type");
      const std::string* text = string_member(item, "text");
      if (type && *type == "text" && text) texts.push_back(text);
    }
  }
  return texts;
}

std::optional<json> parse_line(std::string_view raw) {
  const auto fixed = decoded(raw);
  auto parsed = graph_index::parse_jsonl_value(fixed ? std::string_view(*fixed) : raw);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The work item active after the lines before `to`, by the rule a pass applies to each line
// (the mentions in the line's texts). Only lines that hold the label are parsed. Nothing when
// the file cannot be read.
std::optional<std::optional<std::string>> active_before(int fd, const std::string& startup_id,
                                                        std::uint64_t to) {
  std::optional<std::string> active;
  std::string buffer;
  const auto end = for_each_line(fd, 0, to, buffer, [&](std::string_view raw, std::uint64_t) {
    if (!contains(raw, "WorkItem ID:")) return;
    if (auto line = parse_line(raw))
      for (const std::string* t : line_texts(*line))
        update_active_work_item_id(startup_id, *t, active);
  });
  if (!end) return std::nullopt;
  return active;
}

void log_persist_failure(const ScanOffsets& offsets, const std::string& error) {
  logging::event(logging::Level::Warn, kTarget,
                 "failed to persist scan offsets; will rescan from 0 on restart",
                 {{"path", text::utf8_lossy(offsets.path.native())}, {"error", error}});
}

// Rewrites the offsets file when it is not known to hold the map. Called once a pass has
// synced every node it found, so a saved offset never runs ahead of the graph.
void persist_offsets(ScanOffsets& offsets) {
  auto lock = offsets.state.lock();
  if (!lock) {
    log_persist_failure(offsets, lock.error());
    return;
  }
  ScanState& s = **lock;
  if (s.file_current) return;
  locked_file::LockOptions options;
  options.subject = "agent-push scan offsets";
  auto written = locked_file::write_atomically(offsets.path, offsets_text(s.offsets), options);
  s.file_current = written.has_value();
  if (!written)
    log_persist_failure(offsets, written.error());
}

// Sets the saved offset of one transcript (and, when given, what the pass knows at it) in
// memory; `persist_offsets` writes the file once for the whole pass.
void save_offset(ScanOffsets& offsets, const std::string& path, std::uint64_t offset,
                 std::optional<TranscriptMemo> memo) {
  auto lock = offsets.state.lock();
  if (!lock) {
    log_persist_failure(offsets, lock.error());
    return;
  }
  ScanState& s = **lock;
  auto [it, inserted] = s.offsets.try_emplace(path, offset);
  const bool changed = inserted || it->second != offset;
  it->second = offset;
  if (memo) s.memo[path] = std::move(*memo);
  if (changed) s.file_current = false;
}

// One pass over one transcript: pane P of startup S, transcript T. The records it finds go to
// `pending`, shared by every transcript of the startup in this pass; the caller flushes it
// before the offsets are written out.
class TranscriptPass {
 public:
  TranscriptPass(const app_state::AppHandle& app, capture::GraphStore& store,
                 memory::EmbeddingEngine* engine, ScanOffsets& offsets, const std::string& pane,
                 const std::string& startup, const std::string& transcript,
                 PendingWrites& pending, std::string& buffer)
      : app_(app),
        store_(store),
        engine_(engine),
        offsets_(offsets),
        pane_(pane),
        startup_(startup),
        transcript_(transcript),
        pending_(pending),
        buffer_(buffer) {}

  std::uint64_t bytes_read = 0;

  void run() {
    std::uint64_t saved = 0;
    std::optional<TranscriptMemo> memo;
    {
      auto lock = offsets_.state.lock();
      if (!lock) return;
      if (auto it = (*lock)->offsets.find(transcript_); it != (*lock)->offsets.end())
        saved = it->second;
      if (auto it = (*lock)->memo.find(transcript_);
          it != (*lock)->memo.end() && it->second.offset == saved)
        memo = it->second;
    }

    unique_fd::UniqueFd fd(::open(transcript_.c_str(), O_RDONLY | O_CLOEXEC));
    const auto info = fd ? stat_fd(fd.get()) : std::nullopt;
    if (!info) {
      // Gone or unreadable: nothing is read, and a known offset is kept as it is.
      if (saved != 0) save_offset(offsets_, transcript_, saved, std::nullopt);
      return;
    }
    const bool replaced = memo && (memo->device != info->device || memo->inode != info->inode);
    if (info->size == saved && !replaced) return;

    std::uint64_t start = saved;
    if (info->size < saved || replaced || (saved > 0 && !line_ends_at(fd.get(), saved)))
      start = 0;  // shrunk, rewritten or replaced: read again from the beginning

    // The work item active before the new lines: known in a running program, found once by
    // reading the lines already handled after a restart.
    if (start > 0) {
      if (memo) active_ = memo->active_work_item;
      else if (auto found = active_before(fd.get(), startup_, start)) active_ = std::move(*found);
    }
    const TranscriptMemo known_at_saved{saved, active_, info->device, info->inode};

    fd_ = fd.get();
    const auto end = for_each_line(fd.get(), start, info->size, buffer_,
                                   [&](std::string_view line, std::uint64_t at) {
                                     handle_line(line, at);
                                   });
    bytes_read += info->size - start;
    // The offsets set below stay in memory until the pass has flushed `pending_`: the file
    // never holds an offset past lines whose records are not synced.
    if (deferred_) {
      // The lines of a claim still being judged are read again next time: the offset stays.
      if (start == saved) {
        auto lock = offsets_.state.lock();
        if (lock) (*lock)->memo[transcript_] = known_at_saved;
      }
      return;
    }
    if (!end) {
      save_offset(offsets_, transcript_, saved,
                  start == saved ? std::optional(known_at_saved) : std::nullopt);
      return;
    }
    save_offset(offsets_, transcript_, *end,
                TranscriptMemo{*end, std::move(active_), info->device, info->inode});
  }

 private:
  static bool line_ends_at(int fd, std::uint64_t offset) {
    char c = 0;
    return ::pread(fd, &c, 1, static_cast<off_t>(offset - 1)) == 1 && c == '\n';
  }

  void handle_line(std::string_view raw, std::uint64_t at) {
    if (!line_needs_parse(raw)) {
      // Its `cwd` matters only if a claim follows; it is read then, if at all.
      cwd_candidates_.push_back({at, raw.size()});
      return;
    }
    const auto parsed = parse_line(raw);
    if (!parsed) return;
    const json& line = *parsed;
    if (const std::string* cwd = string_member(line, "cwd"); cwd && !cwd->empty()) {
      working_folder_ = *cwd;
      cwd_candidates_.clear();
    }
    const auto texts = line_texts(line);
    for (const std::string* t : texts) update_active_work_item_id(startup_, *t, active_);
    const std::string* type = string_member(line, "type");
    const json* content = message_content(line);
    if (!type || *type != "assistant" || !content || !content->is_array()) return;
    for (const std::string* t : texts) handle_reply(*t);
  }

  void handle_reply(const std::string& text) {
    const BlockContext ctx{store_, engine_, startup_, pane_, transcript_, active_, &pending_};
    for (const auto& block : extract_tag_blocks(text, kNodeOpen, kNodeClose))
      if (auto payload = first_json_value(block)) handle_tv_node(ctx, *payload);
    // A text without a verify tag holds no claim, so the claims' module is not asked.
    if (contains(text, kVerifyOpen) &&
        verify::schedule_claims(app_, startup_, pane_, text, working_folder()))
      deferred_ = true;
    for (const auto& block : extract_tag_blocks(text, kIntentOpen, kIntentClose))
      if (auto payload = first_json_value(block)) handle_tv_intent(ctx, *payload);
    for (const auto& block : extract_tag_blocks(text, kWorkItemOpen, kWorkItemClose))
      if (auto payload = first_json_value(block)) handle_tv_workitem(ctx, *payload);
    if (pending_.size() >= kMaxPending) pending_.flush(store_, startup_);
  }

  // The working folder as it stands: the `cwd` of the latest line that has one. Lines that
  // were not parsed are looked at only now, latest first.
  std::optional<fs::path> working_folder() {
    while (!cwd_candidates_.empty()) {
      const auto [at, size] = cwd_candidates_.back();
      cwd_candidates_.pop_back();
      std::string raw;
      if (!pread_append(fd_, at, size, raw)) continue;
      const auto parsed = parse_line(raw);
      if (!parsed) continue;
      if (const std::string* cwd = string_member(*parsed, "cwd"); cwd && !cwd->empty()) {
        working_folder_ = *cwd;
        cwd_candidates_.clear();
      }
    }
    if (!working_folder_) return std::nullopt;
    return fs::path(*working_folder_);
  }

  const app_state::AppHandle& app_;
  capture::GraphStore& store_;
  memory::EmbeddingEngine* engine_;
  ScanOffsets& offsets_;
  const std::string& pane_;
  const std::string& startup_;
  const std::string& transcript_;

  int fd_ = -1;
  std::optional<std::string> active_;
  std::optional<std::string> working_folder_;
  std::vector<std::pair<std::uint64_t, std::size_t>> cwd_candidates_;
  bool deferred_ = false;
  // The records found so far, written together; bounded so a huge first pass keeps little.
  static constexpr std::size_t kMaxPending = 4096;
  PendingWrites& pending_;
  std::string& buffer_;  // the read piece, shared by the pass's transcripts
};

}  // namespace

// ---------------------------------------------------------------------------------------------

ScanOffsets::ScanOffsets() : ScanOffsets(paths::app_dir() / "graph" / ".agent-push-offsets.json") {}

ScanOffsets::ScanOffsets(fs::path file) : path(std::move(file)) {
  auto lock = state.lock();
  (*lock)->offsets = load_offsets(path);
}

std::string offsets_text(const std::unordered_map<std::string, std::uint64_t>& offsets) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, offset] : offsets) {
    if (!first) out += ',';
    first = false;
    out += json(path).dump(-1, ' ', false, json::error_handler_t::replace);
    out += ':';
    out += std::to_string(offset);
  }
  return out + "}";
}

std::unordered_map<std::string, std::uint64_t> load_offsets(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  const json doc = json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return {};
  std::unordered_map<std::string, std::uint64_t> out;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_number_unsigned()) return {};
    out[key] = value.get<std::uint64_t>();
  }
  return out;
}

std::vector<std::string> extract_tag_blocks(std::string_view text, std::string_view open,
                                            std::string_view close) {
  std::vector<std::string> blocks;
  std::size_t from = 0;
  while (true) {
    const std::size_t o = text.find(open, from);
    if (o == std::string_view::npos) return blocks;
    const std::size_t begin = o + open.size();
    std::size_t c = text.find(close, begin);
    const std::size_t end = c == std::string_view::npos ? text.size() : c;
    blocks.emplace_back(graph_index::trim_unicode_space(text.substr(begin, end - begin)));
    if (c == std::string_view::npos) return blocks;
    from = c;
  }
}

std::optional<json> first_json_value(std::string_view block) {
  if (too_deep(block)) return std::nullopt;
  // Reading from a stream stops after the first value instead of requiring the end of input.
  std::istringstream in{std::string(block)};
  try {
    json value;
    in >> value;
    return value;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A transcript line can matter beyond its `cwd` only when its text holds the open tag of a
// block a pass handles or a work-item mention; a line with other tags alone (a summary card)
// is left unparsed like any other, its `cwd` read later if a claim needs it. Tags and the
// label are plain ASCII, which the JSON writers of agents leave as they are; an HTML-safe
// writer's "\u003ctv-node" still holds "tv-node". Nearly every line is skipped unparsed, so
// this one scan is most of a pass's work.
bool line_needs_parse(std::string_view line) { return holds_marker(line); }

void poll_once(const app_state::AppHandle& app) {
  auto* startups = app.states.try_get<PaneStartups>();
  auto* offsets = app.states.try_get<ScanOffsets>();
  auto* store = app.states.try_get<capture::GraphStore>();
  if (!startups || !offsets || !store) {
    logging::event(logging::Level::Error, kTarget,
                   "agent-push state not registered; pass skipped");
    return;
  }
  auto* engine = app.states.try_get<memory::EmbeddingEngine>();

  std::unordered_map<std::string, std::string> transcripts;  // pane -> transcript path
  for (const auto& record : hooks::recover_sessions()) {
    auto parsed = graph_index::parse_jsonl_value(record);
    if (!parsed) continue;
    const std::string* pane = string_member(*parsed, "pane");
    const std::string* tpath = string_member(*parsed, "tpath");
    if (pane && tpath && !tpath->empty()) transcripts[*pane] = *tpath;
  }
  auto pairs = startups->snapshot();
  if (!pairs) {
    logging::event(logging::Level::Warn, kTarget, "pane startups unavailable",
                   {{"error", pairs.error()}});
    return;
  }
  std::uint64_t bytes = 0, handled = 0;
  // One queue per startup for the whole pass, so its transcripts' records reach the store as
  // one batch (one lock, one write, one sync of file and folder) instead of one per transcript.
  std::map<std::string, PendingWrites> pending;
  std::string buffer;
  for (const auto& [pane, startup] : *pairs) {
    auto it = transcripts.find(pane);
    if (it == transcripts.end()) continue;
    TranscriptPass pass(app, *store, engine, *offsets, pane, startup, it->second,
                        pending[startup], buffer);
    pass.run();
    bytes += pass.bytes_read;
    ++handled;
  }
  // Synced before the offsets file moves past the lines they came from.
  for (auto& [startup, queue] : pending) queue.flush(*store, startup);
  crash_point::at("agent-push:nodes-synced");
  persist_offsets(*offsets);
  crash_point::at("agent-push:offsets-saved");
  logging::event(logging::Level::Debug, kTarget, "pass done",
                 {{"panes", pairs->size()}, {"transcripts", handled}, {"bytes_read", bytes}});
}

void poll_now(runtime::Runtime& runtime, const app_state::AppHandle& app) {
  if (g_pass_running.exchange(true, std::memory_order_acq_rel)) return;
  try {
    runtime.spawn_blocking([app] {
      struct Clear {
        ~Clear() { g_pass_running.store(false, std::memory_order_release); }
      } clear;
      poll_once(app);
    });
  } catch (const std::exception& e) {
    g_pass_running.store(false, std::memory_order_release);
    logging::event(logging::Level::Warn, kTarget, "background pass not started",
                   {{"error", e.what()}});
  }
}

bool background_pass_running() noexcept {
  return g_pass_running.load(std::memory_order_acquire);
}

void spawn_worker(runtime::Runtime& runtime, const app_state::AppHandle& app,
                  std::chrono::milliseconds interval) {
  runtime.every(std::chrono::milliseconds(0), interval,
                [&runtime, app] { poll_now(runtime, app); });
}

}  // namespace agent_push
