/*
 * Finds the rollout file that belongs to a pane and turns its lines into chat messages. A given
 * path is only checked; otherwise the rollouts below the sessions folder become candidates from
 * their first lines, are narrowed by start time and working folder, and the best one passes the
 * same check. The parser then takes the file line by line, gathers agent text and tool names into
 * one open turn, and closes it at the next user message or at the end. With a start time it fills
 * two message windows side by side, because only the end shows whether the filtered one holds
 * anything.
 */
#include "agents/codex_transcript.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "support/paths.hpp"
#include "support/text.hpp"

namespace codex {
namespace fs = std::filesystem;
using nlohmann::json;
using transcript_text::Message;

namespace {

// stat follows links, so a link counts only when its target can be reached.
bool metadata_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Used for the search and for the final check, where it sees the name after links are resolved.
bool is_rollout_name(const std::string& name) {
  return text::is_valid_utf8(name) && name.starts_with("rollout-") && name.ends_with(".jsonl");
}

}  // namespace

std::string find_codex() {
  // An unset HOME gives empty text, which makes the first candidate /.local/bin/codex.
  const char* h = std::getenv("HOME");
  const std::string home = h ? h : "";
  for (const std::string& c : {home + "/.local/bin/codex", std::string("/opt/homebrew/bin/codex"),
                               std::string("/usr/local/bin/codex")})
    if (metadata_readable(c)) return c;
  // npm installs under nvm: the most recently changed one is the one in use.
  std::vector<std::pair<std::string, std::int64_t>> found;
  // With the error code, a missing nvm folder or a failed step ends the loop instead of throwing.
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(home + "/.nvm/versions/node"), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string bin = (it->path() / "bin/codex").string();
    if (metadata_readable(bin)) found.emplace_back(bin, transcript_text::mtime_ns(bin));
  }
  // Newest first; equal times keep their listing order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (!found.empty()) return found.front().first;
  return "codex";
}

std::optional<fs::path> codex_sessions_dir() {
  auto home = transcript_text::home_dir();
  if (!home) return std::nullopt;
  return *home / ".codex" / "sessions";
}

void collect_rollouts(const fs::path& folder, std::vector<fs::path>& out) {
  transcript_text::collect_files(folder, is_rollout_name, out);
}

namespace {

// Deeper than any line Codex writes; the cap keeps a hostile line from exhausting the stack.
constexpr int kMaxCwdDepth = 128;

// An object's own text `cwd` wins over anything nested in it: {"a":{"cwd":"/x"},"cwd":"/y"} gives
// /y although "a" sorts first. A `cwd` that is not text is searched like any other member. The top
// value has depth 0, so values at depth 128 are still looked at.
std::optional<std::string> find_cwd_at(const json& value, int depth) {
  if (depth > kMaxCwdDepth) return std::nullopt;
  if (value.is_array()) {
    for (const auto& item : value)
      if (auto hit = find_cwd_at(item, depth + 1)) return hit;
  } else if (value.is_object()) {
    if (const std::string* cwd = transcript_text::str_member(value, "cwd")) return *cwd;
    for (const auto& [key, item] : value.items())
      if (auto hit = find_cwd_at(item, depth + 1)) return hit;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_cwd(const json& value) { return find_cwd_at(value, 0); }

RolloutMeta rollout_meta(const fs::path& path) {
  RolloutMeta meta;
  // A read error or a line that is not UTF-8 ends the scan; what was learnt so far stands.
  (void)transcript_text::for_each_line(
      path,
      [&](std::string_view line) {
        auto parsed = transcript_text::parse_exact(line);
        if (!parsed) return true;
        // The first hit stands; later lines cannot replace it.
        if (!meta.cwd) meta.cwd = find_cwd(*parsed);
        if (!meta.start_ms) {
          const json* payload = transcript_text::member(*parsed, "payload");
          // The payload's own timestamp is preferred. The line's timestamp steps in only when the
          // payload has none, not when the payload's cannot be read; in that case the next line
          // gets its turn.
          const json* ts = payload ? transcript_text::member(*payload, "timestamp") : nullptr;
          if (!ts) ts = transcript_text::member(*parsed, "timestamp");
          meta.start_ms = transcript_text::epoch_ms(ts);
        }
        // False stops the reading as soon as both values are known.
        return !(meta.cwd && meta.start_ms);
      },
      {.chunk = kMetaBuffer, .max_lines = kMetaLines});
  return meta;
}

// Resolving links and dots lets two spellings of one folder compare equal. A folder that no longer
// exists can still match by its exact text.
std::string normalize_cwd(std::string_view path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::string(path);
  return canonical.string();
}

std::expected<fs::path, std::string> validate_rollout_path(const fs::path& path) {
  const auto sessions = codex_sessions_dir();
  if (!sessions) return std::unexpected(std::string("Codex sessions directory not found"));
  std::error_code ec;
  // The root is resolved as well: if ~/.codex is itself a link, resolved file paths lie under its
  // target and would never match the unresolved root.
  const fs::path root = fs::canonical(*sessions, ec);
  if (ec) return std::unexpected("cannot resolve Codex sessions directory: " + ec.message());
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected("cannot resolve Codex transcript path: " + ec.message());
  if (!paths::is_within(root, canonical))
    return std::unexpected(std::string("Codex transcript path is outside ~/.codex/sessions"));
  // The name tested is that of the resolved file, so a link called rollout-a.jsonl that leads to
  // notes.jsonl is refused.
  if (!fs::is_regular_file(canonical, ec) || !is_rollout_name(canonical.filename().string()))
    return std::unexpected(std::string("Codex transcript path is not a rollout-*.jsonl file"));
  return canonical;
}

std::expected<std::string, std::string> canonical_rollout_path(std::string_view path) {
  auto valid = validate_rollout_path(fs::path(path));
  if (!valid) return std::unexpected(std::move(valid.error()));
  return text::utf8_lossy(valid->native());
}

std::expected<fs::path, std::string> resolve_session_file(const std::optional<std::string>& path,
                                                          const std::optional<std::string>& cwd,
                                                          std::optional<std::uint64_t> since,
                                                          bool allow_latest) {
  if (path && !path->empty()) return validate_rollout_path(fs::path(*path));
  // Without a start time, the newest session is taken only if the caller allows it.
  if (!since && !allow_latest) return std::unexpected(std::string(kNoSession));
  const auto sessions = codex_sessions_dir();
  if (!sessions) return std::unexpected(std::string(kNoSession));
  std::optional<std::uint64_t> cutoff;
  if (since) cutoff = transcript_text::cutoff_ms(*since, kStartToleranceMs);

  std::vector<fs::path> files;
  collect_rollouts(*sessions, files);
  std::vector<transcript_text::Candidate> candidates;
  candidates.reserve(files.size());
  for (auto& f : files) {
    RolloutMeta meta = rollout_meta(f);
    // Must be read before the next line moves the path out of `f`.
    const auto mtime = transcript_text::mtime_ns(f);
    candidates.push_back({std::move(f), meta.start_ms, std::move(meta.cwd), mtime});
  }
  // Runs before the folder preference, so a rollout dropped here cannot win by its matching
  // folder.
  if (cutoff) transcript_text::keep_started_since(candidates, *cutoff);

  if (cwd) {
    // A preference, not a filter: with no match every candidate goes on.
    const std::string wanted = normalize_cwd(*cwd);
    // Matches are copied, not moved, because `candidates` must stay whole in case there are none.
    std::vector<transcript_text::Candidate> preferred;
    for (const auto& c : candidates)
      if (c.cwd && normalize_cwd(*c.cwd) == wanted) preferred.push_back(c);
    if (!preferred.empty()) candidates = std::move(preferred);
  }

  transcript_text::order_candidates(candidates, cutoff);
  if (candidates.empty()) return std::unexpected(std::string(kNoSession));
  // The search may have reached the file through a link, so it is checked like a given path. A
  // refusal is returned as the error; the next candidate is not tried.
  return validate_rollout_path(candidates.front().path);
}

// ---------------------------------------------------------------------------------------------

TranscriptParser::TranscriptParser(std::optional<std::uint64_t> since) {
  // The same tolerance as in resolve_session_file, so choosing the file and filtering its messages
  // share one boundary.
  if (since) cutoff_ = transcript_text::cutoff_ms(*since, kStartToleranceMs);
}

// Every message enters `all_`; with a cutoff, those late enough also enter `selected_`. For a
// `since` of 10000 the cutoff is 9000: a message at 9000 enters both, one at 8999 only `all_`. The
// copy into `selected_` has to come before the move into `all_`.
void TranscriptParser::push(Message m) {
  if (cutoff_) {
    // Messages without a usable time always pass.
    const auto at = transcript_text::parse_rfc3339_ms(m.ts);
    if (!at || *at < 0 || static_cast<std::uint64_t>(*at) >= *cutoff_) selected_.push(m);
  }
  all_.push(std::move(m));
}

// Turns the gathered text and tool names into one assistant message. A turn with neither leaves no
// message, and a call with no open turn changes nothing.
void TranscriptParser::flush() {
  if (has_content_) {
    std::string text = transcript_text::cap_chars(std::move(buffer_), kTurnChars);
    if (!text.empty() || !tools_.empty()) {
      Message m;
      m.assistant = true;
      m.text = std::move(text);
      m.tools = std::move(tools_);
      m.ts = std::move(turn_ts_);
      push(std::move(m));
    }
  }
  // The members may have been moved from, so they are cleared to give the next turn a known empty
  // state.
  buffer_.clear();
  tools_.clear();
  turn_ts_.clear();
  has_content_ = false;
}

void TranscriptParser::line(std::string_view raw) {
  auto parsed = transcript_text::parse_exact(raw);
  if (!parsed) return;
  const json* payload = transcript_text::member(*parsed, "payload");
  if (!payload) return;
  const std::string* ts_text = transcript_text::str_member(*parsed, "timestamp");
  const std::string ts = ts_text ? *ts_text : std::string();
  const std::string* type = transcript_text::str_member(*payload, "type");
  if (!type) return;
  if (*type == "user_message") {
    // Closing the turn first keeps the agent's reply ahead of the new prompt. This happens even
    // when the user message turns out blank and is dropped.
    flush();
    const std::string* msg = transcript_text::str_member(*payload, "message");
    const std::string_view trimmed = msg ? transcript_text::trim(*msg) : std::string_view();
    if (!trimmed.empty()) {
      Message m;
      m.text = std::string(trimmed);
      m.ts = ts;
      push(std::move(m));
    }
  } else if (*type == "agent_message") {
    has_content_ = true;
    // Text sets the turn's time, while a tool call sets it only if there is none yet. A call at
    // 10:00, text at 10:05 and a call at 10:06 give 10:05.
    turn_ts_ = ts;
    if (const std::string* msg = transcript_text::str_member(*payload, "message")) {
      // Several agent messages of one turn become paragraphs: "a" and "b" give "a", a blank line,
      // "b".
      if (!buffer_.empty()) buffer_ += "\n\n";
      buffer_ += *msg;
    }
  } else if (*type == "function_call" || *type == "custom_tool_call") {
    has_content_ = true;
    if (turn_ts_.empty()) turn_ts_ = ts;
    if (const std::string* name = transcript_text::str_member(*payload, "name"))
      tools_.push_back(*name);
  }
}

std::vector<const Message*> TranscriptParser::finish_messages() {
  // The flag keeps a repeated call from closing the turn again. The pointers returned lead into
  // the parser's windows.
  if (!finished_) {
    flush();
    finished_ = true;
  }
  // Codex's filter falls back to the whole list when it would leave nothing.
  if (cutoff_ && selected_.total() > 0) return selected_.messages();
  return all_.messages();
}

json TranscriptParser::finish() {
  // Has to run before the window is chosen: it closes the open turn, which may add the message
  // that makes `selected_` non-empty and counts in the total.
  const auto list = finish_messages();
  const auto& window = cutoff_ && selected_.total() > 0 ? selected_ : all_;
  json messages = json::array();
  for (const Message* m : list) messages.push_back(m->to_json());
  // The total includes messages the window has already let go, which is how it can exceed the
  // limit and set `truncated`.
  return {{"messages", std::move(messages)},
          {"truncated", window.total() > transcript_text::kMaxMessages},
          {"total", window.total()}};
}

json parse_codex_transcript(std::string_view text, std::optional<std::uint64_t> since) {
  TranscriptParser parser(since);
  transcript_text::for_each_line_of(text, [&](std::string_view line) {
    parser.line(line);
    return true;
  });
  return parser.finish();
}

// `since` serves twice: it helps to find the file when no path is given, and it filters the
// messages in either case.
std::expected<json, std::string> read_codex_transcript(const std::optional<std::string>& path,
                                                       const std::optional<std::string>& cwd,
                                                       std::optional<std::uint64_t> since,
                                                       bool allow_latest) {
  auto file = resolve_session_file(path, cwd, since, allow_latest);
  if (!file) return std::unexpected(std::move(file.error()));
  TranscriptParser parser(since);
  auto read = transcript_text::for_each_line(*file, [&](std::string_view line) {
    parser.line(line);
    return true;
  });
  // Unlike in rollout_meta, a read error discards what was parsed up to then.
  if (!read) return std::unexpected(std::move(read.error()));
  return parser.finish();
}

}  // namespace codex
