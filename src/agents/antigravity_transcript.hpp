#pragma once
// Antigravity (`agy`) transcripts below ~/.gemini/antigravity-cli/brain: the twin of the Codex
// reader. Each conversation has <brain>/<id>/.system_generated/logs/transcript.jsonl; every line
// is one message of its own. Only reads the agent's files; safe on any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/transcript_text.hpp"

namespace antigravity {

inline constexpr std::size_t kStartLines = 16;
inline constexpr std::size_t kReplyChars = 8000;

inline constexpr std::string_view kNoSession =
    "no Antigravity session found for this pane yet — run `agy` and give it a turn first";

// The first of ~/.local/bin/agy, /opt/homebrew/bin/agy, /usr/local/bin/agy whose metadata can
// be read (HOME alone decides "~"), else the bare "agy".
std::string find_agy();

// <home>/.gemini/antigravity-cli/brain (need not exist); absent when no home folder is known.
std::optional<std::filesystem::path> brain_dir();

// Appends every file named exactly "transcript.jsonl" below `folder`, any depth, depth first in
// listing order; unreadable folders are skipped and a folder reached twice is listed once.
void collect_transcripts(const std::filesystem::path& folder,
                         std::vector<std::filesystem::path>& out);

// The `created_at` of the first of the first 16 lines that has an RFC 3339 one at or after the
// epoch; nothing when the file cannot be read.
std::optional<std::uint64_t> transcript_start_ms(const std::filesystem::path& path);

// The pane's transcript: the explicit `path` when given and not empty (validated, nothing
// searched), else with `since` or `allow_latest` the best candidate of the brain folder, as
// for Codex without the working-folder preference. Errors: kNoSession and the validation texts.
std::expected<std::filesystem::path, std::string> resolve_session_file(
    const std::optional<std::string>& path, std::optional<std::uint64_t> since, bool allow_latest);

// The canonical path of a regular file inside the canonical brain folder whose last three
// components are ".system_generated", "logs", "transcript.jsonl".
std::expected<std::filesystem::path, std::string> validate_transcript_path(
    const std::filesystem::path& path);

// Messages from a transcript's lines as they arrive (newest 800 kept). With `since`, messages
// timed before since − 1000 ms are dropped, and nothing brings them back.
class TranscriptParser {
 public:
  explicit TranscriptParser(std::optional<std::uint64_t> since);
  void line(std::string_view line);
  nlohmann::json finish() const;
  std::vector<const transcript_text::Message*> messages() const { return window_.messages(); }

 private:
  std::optional<std::uint64_t> cutoff_;
  transcript_text::MessageWindow window_;
};

nlohmann::json parse_transcript(std::string_view text, std::optional<std::uint64_t> since);

// The command body: resolve, stream the file (the system's error text when it cannot be read
// or is not UTF-8), parse with `since`.
std::expected<nlohmann::json, std::string> read_antigravity_transcript(
    const std::optional<std::string>& path, std::optional<std::uint64_t> since, bool allow_latest);

}  // namespace antigravity
