// What every agent-transcript reader shares: streaming a JSON Lines file line by line with its
// UTF-8 checked, RFC 3339 times, character-counted cuts, JSON values read from text, and the
// message window the readers answer with. Pure helpers; nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcript_text {

// The error every reader answers for a file that is not UTF-8 text.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Messages a transcript reply holds at most.
inline constexpr std::size_t kMaxMessages = 800;

// ---------------------------------------------------------------------------------------------
// Files

// Called with each line (without its "\n"; a "\r" right before it dropped). Return false to stop.
using LineSink = std::function<bool(std::string_view line)>;

struct ReadOptions {
  std::size_t chunk = 1 << 20;  // bytes asked of each read(2); lines longer than this still work
  std::size_t max_lines = 0;    // 0: every line
};

// Streams the file's lines to `sink` in order, checking each for UTF-8 as it goes, so memory
// stays at one chunk plus the longest line. Fails with the system's description when the file
// cannot be opened or read (a folder: "Is a directory"), and with kNotUtf8 at the first line
// that is not UTF-8; lines before a failure have already been handed out, so a caller that must
// not answer partially discards what it built. A last line without "\n" is handed out too.
std::expected<void, std::string> for_each_line(const std::filesystem::path& path,
                                               const LineSink& sink, ReadOptions options = {});

// The whole file as UTF-8 text; the same errors.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// The lines of a text, split as for_each_line splits a file.
void for_each_line_of(std::string_view text, const LineSink& sink);

// ---------------------------------------------------------------------------------------------
// Text

// Whether `s` is well-formed UTF-8; ASCII runs are skipped eight bytes at a time.
bool valid_utf8(std::string_view s) noexcept;

// Unicode white space trimmed from both ends.
std::string_view trim(std::string_view s) noexcept;

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view s) noexcept;
// The first / last `n` scalar values (the whole text when it has fewer); cuts fall on
// character boundaries.
std::string_view first_chars(std::string_view s, std::size_t n) noexcept;
std::string_view last_chars(std::string_view s, std::size_t n) noexcept;

// Bytes from outside (a child's output) as text, invalid sequences replaced, cut to `n` chars.
std::string lossy_excerpt(std::string_view bytes, std::size_t n);

// `text` cut to its first `limit` chars plus "\n\n" and the marker with the full count in its
// hole ("… *(truncated — {} chars)*" by default), or unchanged when it has at most `limit`.
std::string cap_chars(std::string text, std::size_t limit,
                      std::string_view marker = "… *(truncated — {} chars)*");

// The content of the last `open` tag up to the first `close` after it, trimmed; nothing when
// there is no opening tag or no closing tag after the last one.
std::optional<std::string_view> last_block(std::string_view text, std::string_view open,
                                           std::string_view close) noexcept;

// ---------------------------------------------------------------------------------------------
// Times

// Milliseconds since the Unix epoch (rounded down) of an RFC 3339 date-time: "YYYY-MM-DD",
// "T", "t" or " ", "hh:mm:ss", optional fraction, then "Z", "z" or "+hh:mm"/"-hh:mm". Nothing
// for any other text or an impossible date.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) noexcept;

// The time of a JSON value that is text parsing as RFC 3339 at or after the epoch.
std::optional<std::uint64_t> epoch_ms(const nlohmann::json* value) noexcept;

// ---------------------------------------------------------------------------------------------
// JSON

// Exactly one JSON value, white space around it allowed.
std::optional<nlohmann::json> parse_exact(std::string_view s);
// The same, with the parser's message on failure.
std::expected<nlohmann::json, std::string> parse_exact_or_error(std::string_view s);
// The first JSON value at the start of `s` (leading white space allowed); what follows it is
// not looked at.
std::optional<nlohmann::json> parse_first(std::string_view s);

// Member access that treats wrong types as absent.
const nlohmann::json* member(const nlohmann::json& v, std::string_view key) noexcept;
const std::string* str_member(const nlohmann::json& v, std::string_view key) noexcept;

// ---------------------------------------------------------------------------------------------
// Messages

// One transcript message; `summary` and `decisions` are written for assistant messages only.
struct Message {
  bool assistant = false;
  std::string text;
  std::vector<std::string> tools;
  std::string ts;
  nlohmann::json summary;                             // null unless a card was found
  nlohmann::json decisions = nlohmann::json::array();
  nlohmann::json to_json() const;
};

// The newest kMaxMessages messages and how many were offered, so a reader never holds more
// than the reply needs however long the transcript is.
class MessageWindow {
 public:
  void push(Message m);
  std::size_t total() const noexcept { return total_; }
  // Oldest first.
  std::vector<const Message*> messages() const;
  // {messages, truncated, total}.
  nlohmann::json result() const;

 private:
  std::vector<Message> ring_;
  std::size_t head_ = 0;  // index of the oldest once the ring is full
  std::size_t total_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Finding a pane's transcript

// The user's home folder: HOME when set and not empty, else the user record.
std::optional<std::filesystem::path> home_dir();

// Modification time in nanoseconds since the epoch; 0 when it cannot be read.
std::int64_t mtime_ns(const std::filesystem::path& path) noexcept;

// Appends every file below `folder` whose name passes `wanted`, any depth, depth first in
// listing order (links followed). Folders that cannot be listed are skipped; a folder reached a
// second time through a link is not listed again, so a link cycle ends.
void collect_files(const std::filesystem::path& folder,
                   const std::function<bool(const std::string& name)>& wanted,
                   std::vector<std::filesystem::path>& out);

// since − tolerance, not below 0.
std::uint64_t cutoff_ms(std::uint64_t since, std::uint64_t tolerance = 1000) noexcept;

// A transcript considered for a pane.
struct Candidate {
  std::filesystem::path path;
  std::optional<std::uint64_t> start_ms;
  std::optional<std::string> cwd;
  std::int64_t mtime_ns = 0;
};

// Keeps the candidates that started at or after `cutoff` (those without a start time when
// modified at or after it).
void keep_started_since(std::vector<Candidate>& candidates, std::uint64_t cutoff);

// Stable order: with a cutoff, the soonest start at or after it first, candidates without a
// start time last, ties to the newer modification; without, the newest modification first.
void order_candidates(std::vector<Candidate>& candidates, std::optional<std::uint64_t> cutoff);

}  // namespace transcript_text
