#pragma once
// Codex rollout files below ~/.codex/sessions: finding the rollout of a pane, confining paths
// handed in to that folder, and turning a rollout into the transcript messages of the session
// view. Everything here only reads Codex's files; nothing is written, cached or locked, and
// every function may run on any thread at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/transcript_text.hpp"

namespace codex {

// Limits of the session view.
inline constexpr std::size_t kMetaLines = 8;
inline constexpr std::size_t kMetaBuffer = 8192;
inline constexpr std::uint64_t kStartToleranceMs = 1000;
inline constexpr std::size_t kTurnChars = 60000;

inline constexpr std::string_view kNoSession =
    "no Codex session found for this pane yet — run `codex` and give it a turn first";

// What the first lines of a rollout tell.
struct RolloutMeta {
  std::optional<std::uint64_t> start_ms;
  std::optional<std::string> cwd;
};

// The Codex executable: the first of ~/.local/bin/codex, /opt/homebrew/bin/codex,
// /usr/local/bin/codex whose metadata can be read, else the newest (by modification time)
// ~/.nvm/versions/node/*/bin/codex, else the bare "codex" for the child's PATH. HOME alone
// decides "~" here (empty when unset).
std::string find_codex();

// <home>/.codex/sessions (need not exist); absent only when no home folder is known.
std::optional<std::filesystem::path> codex_sessions_dir();

// Appends every "rollout-*.jsonl" below `folder`, any depth, depth first in listing order;
// folders that cannot be listed are skipped, a folder reached twice through links is listed
// once. Nothing already in `out` is touched and the list is not sorted.
void collect_rollouts(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

// Start time and working folder from the first 8 lines; neither when the file cannot be read.
RolloutMeta rollout_meta(const std::filesystem::path& path);

// The first text `cwd` member, depth first (object members in key order), looking at most 128
// levels deep.
std::optional<std::string> find_cwd(const nlohmann::json& value);

// The canonical form of a folder, or the text unchanged when it cannot be canonicalised.
std::string normalize_cwd(std::string_view path);

// The rollout of a pane: the explicit `path` when given and not empty (validated, nothing
// searched); else, with `since` or `allow_latest`, the best candidate under the sessions
// folder (start time nearest at or after since − 1000 ms, the working folder preferred).
// Errors: kNoSession and the texts of validate_rollout_path.
std::expected<std::filesystem::path, std::string> resolve_session_file(
    const std::optional<std::string>& path, const std::optional<std::string>& cwd,
    std::optional<std::uint64_t> since, bool allow_latest);

// The canonical path of a regular "rollout-*.jsonl" file inside the canonical sessions folder
// (links resolved first, so a link out of the folder is refused as outside).
std::expected<std::filesystem::path, std::string> validate_rollout_path(
    const std::filesystem::path& path);

// validate_rollout_path as text (bytes that are not UTF-8 replaced by U+FFFD).
std::expected<std::string, std::string> canonical_rollout_path(std::string_view path);

// Builds the transcript from a rollout's lines as they arrive, keeping only the newest 800
// messages, so a rollout of any size is read in one pass. Lines that are not JSON objects with
// a `payload` are skipped.
class TranscriptParser {
 public:
  explicit TranscriptParser(std::optional<std::uint64_t> since);
  void line(std::string_view line);
  // Closes the open turn and answers {messages, truncated, total}. Call once.
  nlohmann::json finish();
  // The same, as messages (oldest first); valid until the parser goes.
  std::vector<const transcript_text::Message*> finish_messages();

 private:
  void flush();
  void push(transcript_text::Message m);

  std::optional<std::uint64_t> cutoff_;
  transcript_text::MessageWindow all_;
  transcript_text::MessageWindow selected_;  // those that pass the time filter
  std::string buffer_;
  std::vector<std::string> tools_;
  std::string turn_ts_;
  bool has_content_ = false;
  bool finished_ = false;
};

// The transcript of a rollout's text.
nlohmann::json parse_codex_transcript(std::string_view text, std::optional<std::uint64_t> since);

// The command body: resolve, stream the file (the system's error text when it cannot be read
// or is not UTF-8), parse with `since`.
std::expected<nlohmann::json, std::string> read_codex_transcript(
    const std::optional<std::string>& path, const std::optional<std::string>& cwd,
    std::optional<std::uint64_t> since, bool allow_latest);

}  // namespace codex
