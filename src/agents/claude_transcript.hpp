#pragma once
// Claude Code transcripts (~/.claude/projects/<project>/<session>.jsonl): the chat view of a
// session with its tools, summary cards and answered questions, and the token usage of the
// session and of its current turn. Only reads Claude Code's files; no state between calls;
// safe on any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/transcript_text.hpp"

namespace summarize {

inline constexpr std::string_view kOpenTag = "<tv-summary>";
inline constexpr std::string_view kCloseTag = "</tv-summary>";
inline constexpr std::size_t kAssistantChars = 60000;

inline constexpr std::string_view kNoConversation =
    "no conversation yet — give this session a turn first";
inline constexpr std::string_view kNoTranscript = "no transcript for this session yet";

// The folders Claude Code keeps transcripts in: <home>/.claude/projects and, when
// CLAUDE_CONFIG_DIR is set, <CLAUDE_CONFIG_DIR>/projects; those that exist, canonical.
std::vector<std::filesystem::path> transcript_roots();

// A transcript path handed in by the page, confined to transcript_roots(): `missing` when the
// path is empty or names nothing; else the canonical path of a regular "*.jsonl" file inside
// one of the roots, or "Claude transcript path is outside ~/.claude/projects" /
// "Claude transcript path is not a .jsonl file".
std::expected<std::filesystem::path, std::string> confine_transcript_path(
    const std::string& path, std::string_view missing);

// Token counters of Claude Code's per-reply `usage` records.
struct Usage {
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_creation = 0, messages = 0;
  // Adds each count that is a non-negative integer (anything else adds 0); messages += 1.
  void add(const nlohmann::json& usage);
  // {input, output, cache_read, cache_creation, messages}.
  nlohmann::json json() const;
};

// A line the user typed: `type` "user" and `message.content` a string, or an array without a
// "tool_result" item (an empty array counts).
bool is_user_prompt(const nlohmann::json& line);

// The trimmed content of the last summary block of `text`; nothing when the last opening tag
// has no closing tag after it.
std::optional<std::string> extract_block(std::string_view text);

// The decision records ({_tid, question, options, selected}) of one "AskUserQuestion" tool use.
nlohmann::json askquestion_decisions(const nlohmann::json& item);

// The chat view built line by line; keeps the newest 800 messages only.
class TranscriptReader {
 public:
  void line(const nlohmann::json& line);
  // Closes the open turn and answers {messages, truncated, total}.
  nlohmann::json finish();
  // Whether a question of the open turn may still be answered by a later tool result.
  bool waiting_for_answers() const { return !decisions_.empty(); }

 private:
  void flush();
  transcript_text::MessageWindow window_;
  std::string buffer_;
  std::vector<std::string> tools_;
  std::string ts_;
  std::vector<nlohmann::json> decisions_;  // open decision records, with `_tid`
  bool open_ = false;
};

// The command bodies. Errors: kNoConversation / kNoTranscript for an empty or missing path, the
// confinement texts, the system's error text when the file cannot be read or is not UTF-8.
// Both stream the file; a cut-off or foreign last line is skipped.
std::expected<nlohmann::json, std::string> read_transcript(const std::string& path);
// {session, turn}: every assistant line's usage, and those after the last prompt.
std::expected<nlohmann::json, std::string> session_usage(const std::string& path);

// What the readers need of a line, read by a scanner that checks the whole JSON grammar
// (exactly as the JSON library would accept the line) without building the value, so the long
// tool results that make up most of a transcript cost a scan, not a parse. Members that repeat
// count as in the parsed value: the last one wins.
struct LineShape {
  enum class Type : unsigned char { Other, User, Assistant };
  Type type = Type::Other;  // the top-level `type`, when it is one of the two texts
  bool prompt = false;      // is_user_prompt of the line
  bool usage = false;       // `message.usage` is present
  // The counts of `message.usage` that are non-negative integers (0 otherwise).
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
  // Three of them read as signed 64-bit integers instead (0 when not an integer or out of range).
  std::int64_t input_signed = 0, output_signed = 0, cache_creation_signed = 0;
  // The top-level `timestamp` and `cwd` and `message.model`, each when it is a string.
  bool has_timestamp = false, has_cwd = false, has_model = false;
  std::string timestamp, cwd, model;
  // Items of a `message.content` array: the `name` of each "tool_use" item in order ("" when it
  // is missing or not a string), and how many "tool_result" items have `is_error` exactly true.
  std::vector<std::string> tool_uses;
  std::uint32_t tool_errors = 0;

  // Back to the default shape, keeping the strings' storage for the next line.
  void clear();
};

enum class ScanResult : unsigned char { Shape, NotJson, TooDeep };

// Scans one line. NotJson: the line is not exactly one JSON value; TooDeep: nested beyond what
// the scanner follows (the caller parses such a line the ordinary way).
ScanResult scan_line(std::string_view line, LineShape& shape);

// The same shape taken from a parsed line.
void shape_of_value(const nlohmann::json& line, LineShape& shape);

// scan_line, with a TooDeep line parsed instead: false when the line is not one JSON value.
bool line_shape(std::string_view line, LineShape& shape);

}  // namespace summarize
