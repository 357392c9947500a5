/*
 * Finds one Antigravity transcript on disk and turns its JSON lines into a list of messages.
 * read_antigravity_transcript drives it: resolve_session_file picks a path, either the caller's or
 * the best candidate below the brain folder, and both routes end in validate_transcript_path. The
 * lines then go one by one into a TranscriptParser, which filters them into its message window,
 * and finish() turns that window into JSON. `since` acts twice, first in choosing the file and
 * then in dropping older messages.
 */
#include "agents/antigravity_transcript.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "support/paths.hpp"

namespace antigravity {
namespace fs = std::filesystem;
using nlohmann::json;
using transcript_text::Message;

namespace {

// Handed to cap_chars for planner replies only; user text is stored uncapped.
constexpr std::string_view kMarker = "... *(truncated - {} chars)*";

bool is_transcript_name(const std::string& name) { return name == "transcript.jsonl"; }

// Whether the path ends in .system_generated/logs/transcript.jsonl.
bool in_logs_folder(const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p) parts.push_back(c.string());
  // Written as i + 2 < size because size - 2 is unsigned and would wrap to a huge number for a
  // path of fewer than two components.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i)
    if (parts[i] == ".system_generated" && parts[i + 1] == "logs" &&
        parts[i + 2] == "transcript.jsonl")
      return true;
  return false;
}

}  // namespace

std::string find_agy() {
  // getenv returns null when HOME is unset, and building a std::string from null is undefined,
  // hence the fallback to "".
  const char* h = std::getenv("HOME");
  const std::string home = h ? h : "";
  for (const std::string& c : {home + "/.local/bin/agy", std::string("/opt/homebrew/bin/agy"),
                               std::string("/usr/local/bin/agy")}) {
    struct stat st {};
    // stat follows symlinks, so a link whose target is gone is passed over and the next place is
    // tried.
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return "agy";
}

std::optional<fs::path> brain_dir() {
  auto home = transcript_text::home_dir();
  if (!home) return std::nullopt;
  return *home / ".gemini" / "antigravity-cli" / "brain";
}

void collect_transcripts(const fs::path& folder, std::vector<fs::path>& out) {
  transcript_text::collect_files(folder, is_transcript_name, out);
}

std::optional<std::uint64_t> transcript_start_ms(const fs::path& path) {
  // Stays empty until a line yields a time. The callback returns !start, so reading stops at the
  // first hit, while a line that does not parse or has no usable created_at lets it go on, up to
  // kStartLines. The read result is discarded because a failed read simply leaves this empty.
  std::optional<std::uint64_t> start;
  (void)transcript_text::for_each_line(
      path,
      [&](std::string_view line) {
        auto parsed = transcript_text::parse_exact(line);
        if (parsed) start = transcript_text::epoch_ms(transcript_text::member(*parsed, "created_at"));
        return !start;
      },
      {.chunk = 8192, .max_lines = kStartLines});
  return start;
}

std::expected<fs::path, std::string> validate_transcript_path(const fs::path& path) {
  const auto brain = brain_dir();
  if (!brain) return std::unexpected(std::string("Antigravity brain directory not found"));
  std::error_code ec;
  // Both sides are made canonical before they are compared, so symlinks and ".." are resolved
  // first: a link inside the brain folder that points elsewhere is judged by its target.
  // canonical() also fails for a path that does not exist, which gives the two "cannot resolve"
  // errors.
  const fs::path root = fs::canonical(*brain, ec);
  if (ec) return std::unexpected("cannot resolve Antigravity brain directory: " + ec.message());
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected("cannot resolve Antigravity transcript path: " + ec.message());
  if (!paths::is_within(root, canonical))
    return std::unexpected(
        std::string("Antigravity transcript path is outside ~/.gemini/antigravity-cli/brain"));
  // These checks use the canonical path too, so the name that counts is that of the real file, not
  // of a link to it.
  if (!fs::is_regular_file(canonical, ec) || !is_transcript_name(canonical.filename().string()) ||
      !in_logs_folder(canonical))
    return std::unexpected(std::string(
        "Antigravity transcript path is not a .system_generated/logs/transcript.jsonl file"));
  return canonical;
}

std::expected<fs::path, std::string> resolve_session_file(const std::optional<std::string>& path,
                                                          std::optional<std::uint64_t> since,
                                                          bool allow_latest) {
  // An empty string counts as no path and falls through to the search. A path that fails
  // validation is returned as an error, without falling back to the search.
  if (path && !path->empty()) return validate_transcript_path(fs::path(*path));
  // Without a time or leave to take the latest, any pick would be a guess, so nothing is searched.
  if (!since && !allow_latest) return std::unexpected(std::string(kNoSession));
  const auto brain = brain_dir();
  if (!brain) return std::unexpected(std::string(kNoSession));
  std::optional<std::uint64_t> cutoff;
  if (since) cutoff = transcript_text::cutoff_ms(*since);

  std::vector<fs::path> files;
  collect_transcripts(*brain, files);
  std::vector<transcript_text::Candidate> candidates;
  candidates.reserve(files.size());
  for (auto& f : files) {
    // Start and modification time must be read before std::move(f) below empties the path.
    const auto start = transcript_start_ms(f);
    const auto mtime = transcript_text::mtime_ns(f);
    candidates.push_back({std::move(f), start, std::nullopt, mtime});
  }
  // Applies whenever `since` is given, even if allow_latest is set as well; with allow_latest
  // alone all files stay in the running.
  if (cutoff) transcript_text::keep_started_since(candidates, *cutoff);
  transcript_text::order_candidates(candidates, cutoff);
  if (candidates.empty()) return std::unexpected(std::string(kNoSession));
  // The winner passes the same checks as an explicit path and comes back in canonical form. If it
  // fails, its error is returned and the next candidate is not tried.
  return validate_transcript_path(candidates.front().path);
}

// ---------------------------------------------------------------------------------------------

TranscriptParser::TranscriptParser(std::optional<std::uint64_t> since) {
  if (since) cutoff_ = transcript_text::cutoff_ms(*since);
}

void TranscriptParser::line(std::string_view raw) {
  auto parsed = transcript_text::parse_exact(raw);
  if (!parsed) return;
  const std::string* type = transcript_text::str_member(*parsed, "type");
  if (!type) return;
  const bool user = *type == "USER_INPUT";
  // Entries of other types are skipped without error, as are lines that do not parse or have no
  // text "type".
  if (!user && *type != "PLANNER_RESPONSE") return;
  const std::string* created = transcript_text::str_member(*parsed, "created_at");
  Message m;
  m.assistant = !user;
  m.ts = created ? *created : std::string();
  const std::string* content = transcript_text::str_member(*parsed, "content");
  const std::string_view trimmed = content ? transcript_text::trim(*content) : std::string_view();
  if (user) {
    if (trimmed.empty()) return;
    m.text = std::string(trimmed);
  } else {
    // A reply may have empty text here, since a planner step can consist of tool calls alone; it
    // is dropped further down only if it has no tool names either.
    m.text = transcript_text::cap_chars(std::string(trimmed), kReplyChars, kMarker);
    if (const json* calls = transcript_text::member(*parsed, "tool_calls"); calls && calls->is_array())
      for (const auto& call : *calls) {
        if (!call.is_object()) continue;
        // The first of the three names that is present decides, even when it is not text.
        for (const char* key : {"name", "function_name", "tool_name"}) {
          // For {"name": 5, "tool_name": "x"} the number under "name" ends the search, so this
          // call adds no tool.
          const json* name = transcript_text::member(call, key);
          if (!name) continue;
          if (name->is_string()) m.tools.push_back(name->get<std::string>());
          break;
        }
      }
    if (m.text.empty() && m.tools.empty()) return;
  }
  if (cutoff_) {
    // Only a message with a readable time before the cutoff is dropped: with a cutoff of 5000,
    // 4999 goes and 5000 stays. One without a readable time is kept. The >= 0 test comes before
    // the cast because a negative value would wrap to a huge unsigned one.
    const auto at = transcript_text::parse_rfc3339_ms(m.ts);
    if (at && *at >= 0 && static_cast<std::uint64_t>(*at) < *cutoff_) return;
  }
  window_.push(std::move(m));
}

json TranscriptParser::finish() const { return window_.result(); }

json parse_transcript(std::string_view text, std::optional<std::uint64_t> since) {
  TranscriptParser parser(since);
  // The callback returns true for each line, as the parser skips unusable ones itself and one bad
  // line must not end the reading.
  transcript_text::for_each_line_of(text, [&](std::string_view line) {
    parser.line(line);
    return true;
  });
  return parser.finish();
}

std::expected<json, std::string> read_antigravity_transcript(const std::optional<std::string>& path,
                                                             std::optional<std::uint64_t> since,
                                                             bool allow_latest) {
  auto file = resolve_session_file(path, since, allow_latest);
  if (!file) return std::unexpected(std::move(file.error()));
  // `since` filters messages even when the file was named by an explicit path.
  TranscriptParser parser(since);
  auto read = transcript_text::for_each_line(*file, [&](std::string_view line) {
    parser.line(line);
    return true;
  });
  // A read that fails partway returns only the error; messages parsed up to then are discarded.
  if (!read) return std::unexpected(std::move(read.error()));
  return parser.finish();
}

}  // namespace antigravity
