/*
 * Produces small JSON cards that tell what an agent's session last did, for Claude, Codex and
 * Antigravity transcripts. A card comes from one of two places: a tagged block that the agent
 * itself wrote into its transcript, or a fresh one-shot run of the agent's command line on an
 * excerpt. The Codex and Antigravity paths share the card check, the prompt builder and the
 * hashing of cache keys, and look in an in-memory cache before they start a process. The Claude
 * path uses its own prompt and has no cache. Antigravity joins both sources in one call, while the
 * other two offer them as separate functions.
 */
#include "agents/summary_cards.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <unordered_map>

#include "agents/antigravity_transcript.hpp"
#include "agents/claude_transcript.hpp"
#include "agents/codex_transcript.hpp"
#include "graph/agent_reason.hpp"
#include "support/env_support.hpp"
#include "support/guarded.hpp"
#include "support/hashing.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "agents/transcript_text.hpp"
#include "support/unique_fd.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using transcript_text::member;
using transcript_text::str_member;

namespace {

// The default when settings.timeout is absent. The time-out messages and the --print-timeout
// argument of agy spell out 90s on their own, so they have to change along with it.
constexpr std::chrono::milliseconds kCardTimeout{90000};
// Counted in characters and taken from the end, both of a Claude transcript and of a single Codex
// or Antigravity response, because the newest text matters most.
constexpr std::size_t kPromptExcerptChars = 12000;
constexpr std::size_t kQuotedStderrChars = 300;
constexpr std::size_t kQuotedReplyChars = 200;

using Response = std::pair<std::string, std::vector<std::string>>;

// The working folder of a one-shot run: HOME, or the application's own when it is unset.
fs::path run_folder() {
  const char* home = std::getenv("HOME");
  return home ? fs::path(home) : fs::path(".");
}

// The value for the "status" field of the log: a number such as 1 after a normal exit, a text such
// as "signal 9" when there is no exit code.
json exit_status(const env_support::RunResult& r) {
  if (r.exit_code) return *r.exit_code;
  return fmt::format("signal {}", r.signal.value_or(0));
}

// The newest assistant message whose text is not blank.
std::optional<Response> latest_of(const std::vector<const transcript_text::Message*>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* m = *it;
    if (!m->assistant) continue;
    const std::string_view text = transcript_text::trim(m->text);
    // A message with blank text is passed over together with its tools, so the tools returned
    // belong to the message whose text is returned. Both are copied, and the result may outlive
    // the parser that owns the messages.
    if (text.empty()) continue;
    return Response{std::string(text), m->tools};
  }
  return std::nullopt;
}

// An opening tag can reach a decoded string only as written or through a \u escape, so a line
// with neither is passed over without parsing it.
bool may_hold_block(std::string_view line) {
  return line.find(summarize::kOpenTag) != std::string_view::npos ||
         line.find("\\u") != std::string_view::npos;
}

// Takes the last block of the text and the first JSON value inside it. When that block does not
// parse the answer is empty; an earlier block of the same text is not tried.
std::optional<json> block_value(std::string_view text) {
  auto block = transcript_text::last_block(text, summarize::kOpenTag, summarize::kCloseTag);
  if (!block) return std::nullopt;
  return transcript_text::parse_first(*block);
}

// Tells whether a line is too old for the caller's start time. With a cutoff of 5000 a line at
// 4999 is dropped and one at 5000 kept. A time that cannot be read counts as recent enough, so
// such lines stay in.
bool before_cutoff(const json* ts, std::optional<std::uint64_t> cutoff) {
  if (!cutoff) return false;
  const auto at = transcript_text::epoch_ms(ts);
  return at && *at < *cutoff;
}

// The newest block of a rollout's agent messages: every line is looked at in order and a later
// find replaces an earlier one, which is the backwards walk's answer in a single pass.
class CodexBlockScan {
 public:
  explicit CodexBlockScan(std::optional<std::uint64_t> since) {
    if (since) cutoff_ = transcript_text::cutoff_ms(*since);
  }
  void line(std::string_view raw) {
    // The cheap text search comes before the parse, since most of the cost of a long rollout would
    // otherwise go into lines that cannot hold a card.
    if (!may_hold_block(raw)) return;
    auto parsed = transcript_text::parse_exact(raw);
    if (!parsed || before_cutoff(member(*parsed, "timestamp"), cutoff_)) return;
    const json* payload = member(*parsed, "payload");
    if (!payload) return;
    const std::string* type = str_member(*payload, "type");
    const std::string* message = str_member(*payload, "message");
    if (!type || *type != "agent_message" || !message) return;
    // Replaces the earlier find only when the new block holds readable JSON. A good card followed
    // by a broken block therefore stays the answer.
    if (auto v = block_value(*message)) found_ = std::move(v);
  }
  // Handed out by reference so that the caller can move the card out, after which the scan is used
  // up.
  std::optional<json>& found() { return found_; }

 private:
  std::optional<std::uint64_t> cutoff_;
  std::optional<json> found_;
};

// The same single pass as CodexBlockScan for the other transcript layout: the time is in
// `created_at`, and type and text sit at the top level of the line with no `payload` around them.
class AntigravityBlockScan {
 public:
  explicit AntigravityBlockScan(std::optional<std::uint64_t> since) {
    if (since) cutoff_ = transcript_text::cutoff_ms(*since);
  }
  void line(std::string_view raw) {
    if (!may_hold_block(raw)) return;
    auto parsed = transcript_text::parse_exact(raw);
    if (!parsed || before_cutoff(member(*parsed, "created_at"), cutoff_)) return;
    const std::string* type = str_member(*parsed, "type");
    if (!type || *type != "PLANNER_RESPONSE") return;
    const std::string* content = str_member(*parsed, "content");
    if (!content) return;
    if (auto v = block_value(transcript_text::trim(*content))) found_ = std::move(v);
  }
  std::optional<json>& found() { return found_; }

 private:
  std::optional<std::uint64_t> cutoff_;
  std::optional<json> found_;
};

// ---------------------------------------------------------------------------------------------
// Cards shared by Codex and Antigravity

std::expected<void, std::string> validate_card(const json& card) {
  // Checks just what both agents' cards have in common: a known `kind`, compared case-sensitively,
  // and a `data` object. The fields inside `data` are not looked at, so a reader of the card must
  // cope with missing ones.
  const std::string* kind = str_member(card, "kind");
  if (!kind) return std::unexpected(std::string("summary payload is missing kind"));
  // These five names are also listed in the text of card_instruction. A new kind has to be added
  // in both places, or the model's cards of that kind are refused here.
  if (*kind != "recap" && *kind != "plan" && *kind != "question" && *kind != "concept" &&
      *kind != "note")
    return std::unexpected("summary payload has unsupported kind: " + *kind);
  const json* data = member(card, "data");
  if (!data || !data->is_object())
    return std::unexpected(std::string("summary payload is missing object data"));
  return {};
}

// Hashes everything that decides the card, so a new response, another file or a different tool
// list leads to a fresh run. The tag keeps the two agents' keys apart.
std::uint64_t cache_key(std::string_view tag, std::string_view path, std::string_view response,
                        const std::vector<std::string>& tools) {
  hashing::SipHasher13 h(0, 0);
  h.write(tag);
  // The byte 0xFF does not occur in UTF-8 text, so it marks the end of a field without doubt: "ab"
  // then "c" is hashed differently from "a" then "bc". The path may hold arbitrary bytes and is
  // for that reason converted first.
  h.write_u8(0xFF);
  h.write(text::utf8_lossy(path));
  h.write_u8(0xFF);
  h.write(response);
  h.write_u8(0xFF);
  // The count goes in front of the list, so the length of the list is part of the key as well as
  // its entries.
  h.write_u64_le(tools.size());
  for (const auto& t : tools) {
    h.write(t);
    h.write_u8(0xFF);
  }
  return h.finish();
}

// Cards by cache key, for the life of the process. Nothing is evicted: a stored card stays until
// another is put under the same key. Both methods hold the lock while they touch the map, and get
// returns a copy, so no reference into the map leaves the class.
class CardCache {
 public:
  std::optional<json> get(std::uint64_t key) {
    auto lock = map_.lock();
    if (!lock) return std::nullopt;  // a poisoned cache only costs a fresh run
    auto it = (*lock)->find(key);
    if (it == (*lock)->end()) return std::nullopt;
    return it->second;
  }
  void put(std::uint64_t key, const json& card) {
    // With a poisoned lock the card is simply not stored, and the caller still returns the one it
    // has. When two threads miss on the same key, both run the agent and the later put wins.
    if (auto lock = map_.lock()) (**lock)[key] = card;
  }

 private:
  guarded::Guarded<std::unordered_map<std::uint64_t, json>> map_;
};

// A function-local static is built on first use, and the language guarantees that concurrent first
// calls build it once.
CardCache& codex_cache() {
  static CardCache cache;
  return cache;
}
CardCache& antigravity_cache() {
  static CardCache cache;
  return cache;
}

std::string card_instruction(std::string_view agent, std::string_view tools_seen) {
  // A format string with numbered arguments, because the agent's name is used more than once: {0}
  // is the agent and {1} the word between "observed" and "that response", such as "in" or "near".
  // The braces of the JSON schemas are doubled to come out single, and an edit that forgets this
  // breaks the formatting.
  return fmt::format(R"(You generate one tolvane visualizer card from the previous {0} assistant response.

Input:
- The text of the previous {0} assistant response.
- Optional tool names observed {1} that response.

Task:
Return exactly one JSON object that the visualizer can render. No Markdown, no code fences, no explanation and no prose outside the JSON. Do not invent anything that is not in the input: leave out what the input does not support, or put it in data.verify.unverified.

Required top-level shape:
{{"kind": "recap" | "plan" | "question" | "concept" | "note", "data": {{ ... }}}}

Choose kind:
- "recap": work was just finished.
- "plan": the assistant is mid-task.
- "question": the assistant asks the user to choose, approve, clarify or unblock something.
- "concept": the assistant used a technical term the user may not know.
- "note": anything else, including thin or status-only replies. This is the fall-back.

Schemas:
{{"kind": "recap", "data": {{"headline": "at most 12 words", "tone": "success" | "warning" | "error", "changed": [{{"what": "plain phrase", "path": "optional, only a real path"}}], "next_step": "optional", "verify": {{"confirmed": ["short text"], "unverified": ["short text"]}}}}}}
{{"kind": "plan", "data": {{"title": "at most 12 words", "phase": "working", "steps": [{{"name": "step", "status": "done" | "now" | "todo"}}], "verify": {{"confirmed": ["short text"], "unverified": ["short text"]}}}}}}
{{"kind": "question", "data": {{"question": "what the user must answer", "options": [{{"label": "option", "pros": ["optional"], "cons": ["optional"], "recommended": true}}], "urgency": "blocking" | "fyi"}}}}
{{"kind": "concept", "data": {{"concept": "the term", "tagline": "one line", "real_world": "where the user meets it", "tradeoffs": {{"pros": ["..."], "cons": ["..."]}}}}}}
{{"kind": "note", "data": {{"title": "at most 12 words", "tone": "info" | "success" | "warning" | "error", "body": "optional"}}}}
Any kind may add data.verify with what the response verified ("confirmed") and what stays unconfirmed ("unverified").

Language:
Match the user's language when it is obvious. Prefer Korean when the response is Korean or mixed Korean and English. Keep all strings short and concrete.

Evidence rules:
- Name file paths, command names, test results, changed files and errors only when they appear in the input.
- Never claim that something passed, worked, shipped or is production-ready unless the input says so.
- Keep the assistant's uncertainty: a guess stays a guess, an open question stays open.

Output:
Return only the JSON object.
)",
                     agent, tools_seen);
}

// Writes the names as a JSON array, for example ["Read","Bash"]. dump() throws on text that is not
// valid UTF-8; the list then becomes empty and the card is still made without it.
std::string tools_json(const std::vector<std::string>& tools) {
  try {
    return json(tools).dump();
  } catch (const json::exception&) {
    return "[]";
  }
}

// Joins instruction, marker line, excerpt and tool list in that order. The tools come last as a
// part of their own, which lets the Antigravity path rebuild the prompt with a shorter list and
// leave the rest as it was.
std::string card_prompt(std::string_view instruction, std::string_view marker,
                        std::string_view excerpt, const std::vector<std::string>& tools) {
  std::string prompt(instruction);
  prompt += "\n\n";
  prompt += marker;
  prompt += "\n";
  prompt += excerpt;
  prompt += "\n\nOBSERVED_TOOLS:\n";
  prompt += tools_json(tools);
  prompt += "\n";
  return prompt;
}

// A child's environment for a card run: the application's own, PATH augmented by the runner,
// without the pane identity so the agent's hooks do not file this run under a pane.
env_support::ChildSpec agent_spec(std::vector<std::string> argv) {
  auto spec = env_support::child_spec(std::move(argv));
  spec.env.erase("VESKEL_PANE_ID");
  spec.cwd = run_folder();
  return spec;
}

// The caller has already chosen between its default and settings.timeout; the kill grace is taken
// from the settings as it is. Standard input is set only for a prompt that is not passed as an
// argument.
env_support::RunOptions run_options(std::chrono::milliseconds timeout,
                                    const summarize::RunSettings& settings,
                                    std::optional<std::string> stdin_data = std::nullopt) {
  env_support::RunOptions o;
  o.stdin_data = std::move(stdin_data);
  o.timeout = timeout;
  o.kill_grace = settings.kill_grace;
  return o;
}

// A private, exclusively created file for `codex exec -o`, so no other user can plant a link or
// read the card.
std::expected<fs::path, std::string> make_output_file() {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  std::string tmpl = (dir / fmt::format("veskel-codex-summary-{}-XXXXXX.json", ::getpid())).string();
  // mkstemps replaces the six X in place, so `tmpl` must be writable and holds the final name
  // afterwards. The 5 is the length of ".json", the part behind the X that stays. The descriptor
  // is closed at once because codex opens the file by its path; from here on the caller has to
  // remove it.
  const int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) return std::unexpected(paths::os_error(errno));
  ::close(fd);
  return fs::path(tmpl);
}

// Used on the way out with a result already decided, so a failed removal is ignored and does not
// replace that result.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// =============================================================================================

namespace summarize {

// Returns the first of four fixed places that exists, the one below HOME first, else the bare
// name, which leaves the search to PATH. stat follows links and proves existence, not that the
// file can be executed. An unset HOME, or one that is not UTF-8, counts as empty, so the first
// candidate is then "/.local/bin/claude".
std::string find_claude() {
  const char* h = std::getenv("HOME");
  const std::string home = h && text::is_valid_utf8(h) ? h : "";
  for (const std::string& c : {home + "/.local/bin/claude", std::string("/opt/homebrew/bin/claude"),
                               std::string("/usr/local/bin/claude"), home + "/.claude/local/claude"}) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return "claude";
}

std::string strip_fence(std::string_view text) {
  std::string_view s = transcript_text::trim(text);
  // The longer opening is tested first because the plain fence is a prefix of it; the other way
  // round the word "json" would stay in front of the object. Other language words are not removed.
  // A closing fence is dropped even when there was no opening one.
  if (s.starts_with("```json"))
    s.remove_prefix(7);
  else if (s.starts_with("```"))
    s.remove_prefix(3);
  if (s.ends_with("```")) s.remove_suffix(3);
  return std::string(transcript_text::trim(s));
}

// Gives the last `n` characters of the file. The whole file is read to check it, and a file that
// cannot be opened or read, or holds invalid UTF-8 anywhere, gives an empty string, which the
// caller cannot tell from an empty file.
std::string read_tail(const fs::path& path, std::size_t n) {
  // Keeps at most a window of the file's end; a char is at most 4 bytes.
  const std::size_t keep = n * 4 + 4;
  std::string tail;
  // Checked and windowed in one pass over the raw bytes, so "\r\n" stays as written.
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string buf(1 << 20, '\0');
  std::size_t carry = 0;  // bytes of an unfinished sequence at the front of buf
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf.data() + carry, buf.size() - carry);
    if (r < 0) {
      // A read interrupted by a signal is repeated; other errors give up the whole result, not
      // just the part still to come.
      if (errno == EINTR) continue;
      return {};
    }
    if (r == 0) break;
    const std::size_t len = carry + static_cast<std::size_t>(r);
    // Split before a sequence the chunk cuts short; it is finished by the next read.
    std::size_t cut = len;
    // Looks back at most three bytes for the start of the last sequence. Example: a chunk ends in
    // E2 82, the first two bytes of the three-byte E2 82 AC. 82 is a continuation byte and is
    // skipped; E2 needs 3 bytes but has 2, so the cut falls before it. With a complete E2 82 AC
    // the need equals the count and nothing is cut.
    for (std::size_t back = 1; back <= 3 && back <= len; ++back) {
      const auto c = static_cast<unsigned char>(buf[len - back]);
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > back) cut = len - back;
      break;
    }
    const std::string_view whole(buf.data(), cut);
    if (!transcript_text::valid_utf8(whole)) return {};
    tail.append(whole);
    // Trims only after the window has grown to twice its size, so the bytes are not shifted for
    // each chunk. For n = 12000 `keep` is 48004. The cut may fall inside a character, but the last
    // n characters fill at most 4 * n bytes and lie wholly behind it.
    if (tail.size() > 2 * keep) tail.erase(0, tail.size() - keep);
    // Moves the unfinished bytes, three at most, to the front, where the next read continues them.
    // The ranges can overlap when a read was very short, hence memmove.
    std::memmove(buf.data(), buf.data() + cut, len - cut);
    carry = len - cut;
  }
  if (carry != 0) return {};  // the file ends inside a sequence
  return std::string(transcript_text::last_chars(tail, n));
}

std::expected<nlohmann::json, std::string> read_inline_summary(const std::string& path) {
  // The path comes from outside and is resolved by confine_transcript_path first; all reading goes
  // through the path it returns, not through the argument.
  auto file =
      confine_transcript_path(path, "no transcript for this session yet — give Claude a turn first");
  if (!file) return std::unexpected(std::move(file.error()));
  std::optional<json> found;
  // The callback returns true on all its paths, so the scan goes on after a find: a later line may
  // hold a newer card. Lines that are not JSON, such as one still being written, are passed over.
  auto read = transcript_text::for_each_line(*file, [&](std::string_view raw) {
    if (!may_hold_block(raw)) return true;
    auto parsed = transcript_text::parse_exact(raw);
    if (!parsed) return true;
    const std::string* type = str_member(*parsed, "type");
    const json* message = member(*parsed, "message");
    const json* content = message ? member(*message, "content") : nullptr;
    // Only assistant lines whose content is a list of items can hold a card; content given as a
    // plain string is skipped.
    if (!type || *type != "assistant" || !content || !content->is_array()) return true;
    // Within a line the last text item with a card wins; a later line replaces it.
    for (auto it = content->rbegin(); it != content->rend(); ++it) {
      const std::string* t = str_member(*it, "type");
      const std::string* s = str_member(*it, "text");
      if (!t || *t != "text" || !s) continue;
      // An item whose block does not parse does not end the search: the loop goes on to the item
      // before it in the same line.
      if (auto v = block_value(*s)) {
        found = std::move(v);
        break;
      }
    }
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!found)
    return std::unexpected(
        std::string("no summary yet — give this session a turn (it appears after Claude replies)"));
  return std::move(*found);
}

// Runs claude once without a conversation and reports what the process did. An error means that it
// could not be run; a time-out or a failing exit is part of the result, so callers must look at
// timed_out and success() before they read the output.
std::expected<ClaudeRun, std::string> run_claude_once(const std::string& prompt,
                                                      std::string_view model,
                                                      std::chrono::milliseconds timeout,
                                                      const RunSettings& settings) {
  ClaudeRun out;
  out.bin = find_claude();
  // A prompt longer than arg_limit bytes goes through standard input, one of exactly that size
  // still as an argument. In the first case -p is followed directly by the options.
  const bool via_stdin = prompt.size() > settings.arg_limit;
  std::vector<std::string> argv{out.bin, "-p"};
  if (!via_stdin) argv.push_back(prompt);
  // The JSON output format is what envelope_reply expects on standard output, so the two belong
  // together.
  for (std::string_view a : {std::string_view("--output-format"), std::string_view("json"),
                             std::string_view("--model"), model,
                             std::string_view("--strict-mcp-config")})
    argv.emplace_back(a);
  auto spec = env_support::child_spec(std::move(argv));
  // The child does not inherit API credentials from the application's environment, nor the pane
  // identity, for the reason given at agent_spec. That function removes the pane identity alone.
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "VESKEL_PANE_ID"})
    spec.env.erase(name);
  spec.cwd = run_folder();
  auto r = env_support::run(
      std::move(spec),
      run_options(timeout, settings, via_stdin ? std::optional<std::string>(prompt) : std::nullopt));
  if (!r) return std::unexpected(std::move(r.error()));
  out.result = std::move(*r);
  return out;
}

// Unwraps the JSON object that claude prints around its answer. Output that is not exactly one
// JSON value gives an error with the caller's prefix in front of the parser's message.
std::expected<std::string, std::string> envelope_reply(std::string_view stdout_bytes,
                                                       std::string_view non_json_prefix) {
  auto envelope = transcript_text::parse_exact_or_error(stdout_bytes);
  if (!envelope) return std::unexpected(std::string(non_json_prefix) + envelope.error());
  const json* is_error = member(*envelope, "is_error");
  const std::string* result = str_member(*envelope, "result");
  // Counts as an error only when the flag is the boolean true. Example: {"is_error": true,
  // "result": "limit reached"} gives "claude error: limit reached", whatever the exit code was.
  if (is_error && is_error->is_boolean() && is_error->get<bool>())
    return std::unexpected("claude error: " + (result ? *result : std::string("unknown error")));
  // A missing result is not an error here but an empty string, and the callers decide:
  // correct_phrase reports it in words, while in summarize the parse of the card then fails.
  return result ? *result : std::string();
}

namespace {

// Appended to the prompt as plain text and not run through fmt, so the braces here are single,
// unlike those in card_instruction. The transcript follows it under its own heading.
constexpr std::string_view kPreamble =
    R"(You summarise a Claude Code coding session for a founder who is not an engineer and glances at the result for half a second. They want to know what their AI just did, what it is doing now, whether it is waiting on them, and whether it used a word they won't understand. Write like a calm person explaining over their shoulder: warm, concrete and plain. Never write a changelog or a commit message. This runs on every click, so keep it short.

OUTPUT (breaking any rule makes the result unusable):
1. Output exactly one JSON object and nothing else: no markdown, no code fence, no text before or after it.
2. The shape is {"kind": K, "data": {...}} where K is "recap", "plan", "question", "concept" or "note", and data matches that kind's schema below exactly: no extra keys, no missing required keys.
3. Valid JSON only: double-quoted keys and strings, no trailing commas, no comments.
4. Never invent. Use only facts visible in the transcript. When unsure, choose "note".
5. Write every human-facing string in the session's language (a Korean transcript gives Korean, an English one English). JSON keys, enum values and proper nouns stay English.
6. Be short: a headline, title or question has at most 12 words; at most 5 items in any list; plain words; jargon only inside a concept card, where it is explained.

READING THE TRANSCRIPT:
The text is Claude Code session JSON Lines. Lines of type "user" are the founder. Assistant text and tool-use calls (Bash, Edit, Write, Read) are the AI. The newest activity is at the bottom and weighs most: judge what is true as of the last real turn. Ignore noise lines: isMeta true, the line types "file-history-snapshot" and "permission-mode", local-command and command-name markers, caveat blocks and system reminders.

PICK THE KIND — check in order, take the FIRST that fits:
1. question: the AI's last turn asks the founder to decide and waits on them (a choice, options, a request for approval, an error it cannot resolve alone). This wins over everything else.
2. concept: one technical term the founder likely won't know is the central takeaway, and explaining it is the summary.
3. recap: a unit of work has clearly just finished.
4. plan: the AI is mid-task with clear remaining steps.
5. note: the fallback when nothing clearly fits, or the session is thin, chatty, exploring or ambiguous.

SCHEMAS (emit data EXACTLY for the chosen kind; omit optional fields you have no real value for):
recap: {"headline": "...", "tone": "success|warning|error", "changed": [{"what": "...", "path": "optional"}], "next_step": "optional"}
  tone is "success" when it worked, "warning" when partial or risky, "error" when it failed. changed holds plain phrases; path only when a real path appears.
plan: {"title": "...", "phase": "planning|working|done|stuck", "steps": [{"name": "...", "status": "done|now|todo"}], "current_action": "optional"}
  exactly one "now" step while the phase is "working".
question: {"question": "...", "context": "optional", "options": [{"label": "...", "hint": "optional", "pros": ["optional"], "cons": ["optional"], "recommended": false}], "urgency": "blocking|fyi"}
  only options actually offered; recommended true on at most one, and only when the AI leaned that way; urgency is "blocking" when work is stopped until the answer, else "fyi".
concept: {"concept": "...", "tagline": "...", "analogy": {"name": "...", "icon": "one emoji"}, "comparison": {"without": {"icon": "one emoji", "label": "...", "steps": ["..."], "metric": "short concrete value"}, "with": {"icon": "one emoji", "label": "...", "steps": ["..."], "metric": "short concrete value"}}, "tradeoffs": {"pros": ["..."], "cons": ["..."]}, "real_world": "..."}
  every member is required; each steps list has at most 3 items, pros and cons at most 3 each.
note: {"title": "...", "tone": "info|success|warning|error", "body": "optional", "bullets": ["optional"]}
  for thin, greeting-only or ambiguous sessions.

Now read the transcript and output the single best JSON object.)";

}  // namespace

// Makes a card from the end of a Claude transcript with a new run on each call. The card has to be
// valid JSON, but its kind and data are not compared with the schemas in the prompt.
std::expected<nlohmann::json, std::string> summarize(const std::string& path,
                                                     const RunSettings& settings) {
  auto file =
      confine_transcript_path(path, "no transcript for this session yet — give Claude a turn first");
  if (!file) return std::unexpected(std::move(file.error()));
  // Cut by characters and not by lines, so the excerpt may begin in the middle of a JSON line.
  const std::string tail = read_tail(*file, kPromptExcerptChars);
  // This also catches a file that read_tail could not read or found to be invalid, and it saves
  // starting a process for nothing.
  if (transcript_text::trim(tail).empty())
    return std::unexpected(std::string("transcript is empty"));
  std::string prompt(kPreamble);
  prompt += "\n\nTRANSCRIPT:\n";
  prompt += tail;
  const std::string bin = find_claude();
  logging::event(logging::Level::Info, "corvane_lib::summarize", "running claude -p",
                 {{"chars", tail.size()}, {"bin", bin}});
  auto run = run_claude_once(prompt, "claude-haiku-4-5", settings.timeout.value_or(kCardTimeout),
                             settings);
  if (!run)
    return std::unexpected(
        fmt::format("could not run claude ({}). Is Claude Code installed + on PATH?", run.error()));
  const auto& r = run->result;
  // A run stopped at its bound is reported as such before the exit state is looked at, which would
  // give a less telling message.
  if (r.timed_out) return std::unexpected(std::string("claude -p timed out (90s)"));
  if (!r.success()) {
    logging::event(logging::Level::Warn, "corvane_lib::summarize", "claude -p failed",
                   {{"status", exit_status(r)}});
    return std::unexpected("claude -p failed: " + agent_reason::failure_reason(r, kQuotedStderrChars));
  }
  auto reply = envelope_reply(r.out, "claude returned non-JSON envelope: ");
  if (!reply) return std::unexpected(std::move(reply.error()));
  const std::string card_text = strip_fence(*reply);
  // After the fence is gone the rest must be one JSON value and nothing more. The error quotes the
  // start of the reply, so that prose in place of a card can be recognised.
  auto card = transcript_text::parse_exact_or_error(card_text);
  if (!card)
    return std::unexpected(fmt::format("model did not return a valid viz payload: {}; got: {}",
                                       card.error(),
                                       transcript_text::first_chars(card_text, kQuotedReplyChars)));
  // The kind is read for the log alone; a card without one is logged with null and still returned.
  const json* kind = member(*card, "kind");
  logging::event(logging::Level::Info, "corvane_lib::summarize", "summary ready",
                 {{"kind", kind ? *kind : json(nullptr)}});
  return std::move(*card);
}

}  // namespace summarize

// =============================================================================================

namespace codex {

std::optional<std::pair<std::string, std::vector<std::string>>> latest_assistant_response(
    std::string_view rollout_text, std::optional<std::uint64_t> since) {
  TranscriptParser parser(since);
  transcript_text::for_each_line_of(rollout_text, [&](std::string_view line) {
    parser.line(line);
    return true;
  });
  // finish_messages comes after the last line has been fed. latest_of copies what it picks, so
  // nothing in the result points into the local parser.
  return latest_of(parser.finish_messages());
}

std::expected<nlohmann::json, std::string> read_codex_inline_summary(
    const std::optional<std::string>& path, const std::optional<std::string>& cwd,
    std::optional<std::uint64_t> since, bool allow_latest) {
  auto file = resolve_session_file(path, cwd, since, allow_latest);
  if (!file) return std::unexpected(std::move(file.error()));
  // The card is returned as the agent wrote it: the check of kind and data is left to the caller
  // on this path.
  CodexBlockScan scan(since);
  auto read = transcript_text::for_each_line(*file, [&](std::string_view line) {
    scan.line(line);
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!scan.found())
    return std::unexpected(
        std::string("no Codex summary yet — this session has no <tv-summary> block"));
  return std::move(*scan.found());
}

std::expected<void, std::string> validate_viz_payload(const nlohmann::json& card) {
  return validate_card(card);
}

std::uint64_t summary_cache_key(std::string_view path, std::string_view response,
                                const std::vector<std::string>& tools) {
  return cache_key("codex-summary-card-v1", path, response, tools);
}

std::optional<nlohmann::json> cached_summary(std::uint64_t key) { return codex_cache().get(key); }
void remember_summary(std::uint64_t key, const nlohmann::json& card) { codex_cache().put(key, card); }

// Keeps the last `n` characters and drops the front; despite the name it does not remove white
// space. With n = 3 "abcdef" gives "def".
std::string trim_chars(std::string_view text, std::size_t n) {
  return std::string(transcript_text::last_chars(text, n));
}

// Makes a card for the newest Codex response: find the session file, pick the response, ask the
// cache, and only on a miss run codex and check what it wrote. Failures are not cached, so the
// next call tries again.
std::expected<nlohmann::json, std::string> summarize_codex_last_response(
    const std::optional<std::string>& path, const std::optional<std::string>& cwd,
    std::optional<std::uint64_t> since, bool allow_latest, const summarize::RunSettings& settings) {
  auto file = resolve_session_file(path, cwd, since, allow_latest);
  if (!file) return std::unexpected(std::move(file.error()));
  TranscriptParser parser(since);
  auto read = transcript_text::for_each_line(*file, [&](std::string_view line) {
    parser.line(line);
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  const auto latest = latest_of(parser.finish_messages());
  if (!latest) return std::unexpected(std::string("no Codex assistant response found yet"));
  const auto& [response, tools] = *latest;

  // Built from the full response and all its tools, not from the shortened excerpt, so a change in
  // the part that the model does not see still gives a new key.
  const std::uint64_t key = summary_cache_key(file->native(), response, tools);
  // Comes before the output file and the process are created, so a hit leaves nothing to clean up.
  if (auto hit = cached_summary(key)) {
    logging::event(logging::Level::Info, "corvane_lib::codex", "codex summary card cache hit");
    return std::move(*hit);
  }
  const std::string excerpt = trim_chars(response, kPromptExcerptChars);
  const std::string prompt =
      card_prompt(card_instruction("Codex", "in"), "PREVIOUS_CODEX_ASSISTANT_RESPONSE:", excerpt,
                  tools);
  const std::string bin = find_codex();
  // From here on every return has to remove the file first. Failing to create it is reported in
  // the same words as failing to start codex, with the system's reason in the brackets.
  auto out_file = make_output_file();
  if (!out_file)
    return std::unexpected(
        fmt::format("could not run codex ({}). Is Codex CLI installed + on PATH?", out_file.error()));
  logging::event(logging::Level::Info, "corvane_lib::codex", "running codex exec for summary card",
                 {{"chars", excerpt.size()}, {"bin", bin}});
  // "-" makes codex read the prompt from stdin, for a prompt too long for one argument.
  const bool via_stdin = prompt.size() > settings.arg_limit;
  // The answer comes back through the file after -o, and the run is confined to a read-only
  // sandbox. The prompt, or the "-" that stands for standard input, is the last argument.
  auto spec = agent_spec({bin, "exec", "--ephemeral", "--ignore-rules", "--skip-git-repo-check",
                          "--sandbox", "read-only", "-o", out_file->string(),
                          via_stdin ? std::string("-") : prompt});
  auto r = env_support::run(
      std::move(spec), run_options(settings.timeout.value_or(kCardTimeout), settings,
                                   via_stdin ? std::optional<std::string>(prompt) : std::nullopt));
  if (!r) {
    remove_quietly(*out_file);
    return std::unexpected(
        fmt::format("could not run codex ({}). Is Codex CLI installed + on PATH?", r.error()));
  }
  if (r->timed_out) {
    remove_quietly(*out_file);
    return std::unexpected(std::string("codex exec timed out (90s)"));
  }
  if (!r->success()) {
    logging::event(logging::Level::Warn, "corvane_lib::codex", "codex exec failed",
                   {{"status", exit_status(*r)}});
    remove_quietly(*out_file);
    return std::unexpected("codex exec failed: " +
                           agent_reason::failure_reason(*r, kQuotedStderrChars));
  }
  // The output file exists from the start, so an empty one means codex wrote nothing there.
  auto written = transcript_text::read_utf8_file(*out_file);
  // The content is already in memory, so one removal here serves both the good and the failing
  // outcomes below.
  remove_quietly(*out_file);
  // When the file is unreadable or empty, the standard output is taken for the card, with invalid
  // bytes replaced. Both sources then go through the same fence removal and parse.
  const std::string output =
      written && !written->empty() ? std::move(*written) : text::utf8_lossy(r->out);
  const std::string stripped = summarize::strip_fence(output);
  auto card = transcript_text::parse_exact_or_error(stripped);
  if (!card)
    return std::unexpected(fmt::format("codex did not return a valid summary card JSON: {}; got: {}",
                                       card.error(),
                                       transcript_text::first_chars(stripped, kQuotedReplyChars)));
  // The check comes before the store, so a card of an unknown kind is not cached and returned
  // again later.
  if (auto valid = validate_viz_payload(*card); !valid) return std::unexpected(valid.error());
  remember_summary(key, *card);
  // Indexing by "kind" relies on the check above: on a non-const object without that key,
  // operator[] would insert a null into the card.
  logging::event(logging::Level::Info, "corvane_lib::codex", "codex summary card ready",
                 {{"kind", (*card)["kind"]}});
  return std::move(*card);
}

}  // namespace codex

// =============================================================================================

namespace antigravity {

std::optional<std::pair<std::string, std::vector<std::string>>> latest_assistant_response(
    std::string_view transcript_text, std::optional<std::uint64_t> since) {
  TranscriptParser parser(since);
  // The parameter has the same name as the namespace. A name in front of :: is looked up among
  // namespaces and types only, so this call still reaches the namespace.
  transcript_text::for_each_line_of(transcript_text, [&](std::string_view line) {
    parser.line(line);
    return true;
  });
  return latest_of(parser.messages());
}

std::optional<nlohmann::json> read_inline_summary_from_content(std::string_view transcript_text,
                                                               std::optional<std::uint64_t> since) {
  AntigravityBlockScan scan(since);
  transcript_text::for_each_line_of(transcript_text, [&](std::string_view line) {
    scan.line(line);
    return true;
  });
  // found() returns a reference to a member of the local scan, so the explicit move is what spares
  // a copy of the card. Empty when no block was found, and not yet checked.
  return std::move(scan.found());
}

std::expected<void, std::string> validate_viz_payload(const nlohmann::json& card) {
  return validate_card(card);
}

std::uint64_t summary_cache_key(std::string_view path, std::string_view response,
                                const std::vector<std::string>& tools) {
  return cache_key("antigravity-summary-card-v1", path, response, tools);
}

std::optional<nlohmann::json> cached_summary(std::uint64_t key) {
  return antigravity_cache().get(key);
}
void remember_summary(std::uint64_t key, const nlohmann::json& card) {
  antigravity_cache().put(key, card);
}

std::string trim_chars(std::string_view text, std::size_t n) { return codex::trim_chars(text, n); }
std::string strip_fence(std::string_view text) { return summarize::strip_fence(text); }

// Prefers the card the agent wrote itself and falls back to a run of agy. The cache serves the
// second way alone, since a block in the transcript costs nothing but the reading.
std::expected<nlohmann::json, std::string> read_antigravity_inline_summary(
    const std::optional<std::string>& path, std::optional<std::uint64_t> since, bool allow_latest,
    const summarize::RunSettings& settings) {
  auto file = resolve_session_file(path, since, allow_latest);
  if (!file) return std::unexpected(std::move(file.error()));
  AntigravityBlockScan scan(since);
  TranscriptParser parser(since);
  // One pass feeds both readers: the scan looks for a block while the parser collects messages for
  // the fall-back. The file is read once, and both see the same content even if it grows
  // meanwhile.
  auto read = transcript_text::for_each_line(*file, [&](std::string_view line) {
    scan.line(line);
    parser.line(line);
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (scan.found()) {
    // A block that parses but fails the check ends the call with an error; it does not lead to the
    // fall-back run.
    if (auto valid = validate_viz_payload(*scan.found()); !valid)
      return std::unexpected(valid.error());
    return std::move(*scan.found());
  }
  const auto latest = latest_of(parser.messages());
  if (!latest) return std::unexpected(std::string("no Antigravity assistant response found yet"));
  const auto& [response, tools] = *latest;

  // Uses the complete tool list, before any names are dropped for the length of the prompt, so the
  // key does not depend on arg_limit.
  const std::uint64_t key = summary_cache_key(file->native(), response, tools);
  if (auto hit = cached_summary(key)) {
    logging::event(logging::Level::Info, "corvane_lib::antigravity",
                   "Antigravity summary card cache hit");
    return std::move(*hit);
  }
  const std::string excerpt = trim_chars(response, kPromptExcerptChars);
  const std::string instruction = card_instruction("Antigravity", "near");
  constexpr std::string_view kMarker = "PREVIOUS_ANTIGRAVITY_ASSISTANT_RESPONSE:";
  // agy reads its prompt only from the argument: the oldest tool names give way first.
  std::vector<std::string> shown = tools;
  std::string prompt = card_prompt(instruction, kMarker, excerpt, shown);
  while (prompt.size() > settings.arg_limit && !shown.empty()) {
    // Drops the older half, rounded up, so at least one name goes in each round and the loop ends:
    // 5 names become 2, then 1, then none. The excerpt is not shortened, and with an empty list
    // the prompt goes out at whatever length it has.
    shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>((shown.size() + 1) / 2));
    prompt = card_prompt(instruction, kMarker, excerpt, shown);
  }
  const std::string bin = find_agy();
  logging::event(logging::Level::Info, "corvane_lib::antigravity", "running agy -p for summary card",
                 {{"chars", excerpt.size()}, {"bin", bin}});
  // No standard input is set here, in contrast to the other two agents. agy also gets a bound of
  // its own, a fixed 90s that does not follow settings.timeout.
  auto r = env_support::run(agent_spec({bin, "--sandbox", "--print-timeout", "90s", "-p", prompt}),
                            run_options(settings.timeout.value_or(kCardTimeout), settings));
  if (!r)
    return std::unexpected(
        fmt::format("could not run agy ({}). Is agy installed + on PATH?", r.error()));
  if (r->timed_out) return std::unexpected(std::string("agy -p timed out (90s)"));
  if (!r->success()) {
    logging::event(logging::Level::Warn, "corvane_lib::antigravity", "agy -p failed",
                   {{"status", exit_status(*r)}});
    return std::unexpected("agy -p failed: " + agent_reason::failure_reason(*r, kQuotedStderrChars));
  }
  const std::string stripped = strip_fence(text::utf8_lossy(r->out));
  // Takes the first JSON value of the reply, where the Codex path demands that the whole text be
  // one. There is no parser message to pass on, so the error quotes the reply alone.
  auto card = transcript_text::parse_first(stripped);
  if (!card)
    return std::unexpected("agy did not return a valid summary card JSON; got: " +
                           std::string(transcript_text::first_chars(stripped, kQuotedReplyChars)));
  // As on the Codex path, a card is stored only after the check, and the log line below relies on
  // `kind` being there.
  if (auto valid = validate_viz_payload(*card); !valid) return std::unexpected(valid.error());
  remember_summary(key, *card);
  logging::event(logging::Level::Info, "corvane_lib::antigravity", "Antigravity summary card ready",
                 {{"kind", (*card)["kind"]}});
  return std::move(*card);
}

}  // namespace antigravity
