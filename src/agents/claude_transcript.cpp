/*
 * Reads Claude transcripts, one JSON value per line, for two results: a window of chat messages
 * (read_transcript) and token totals (session_usage). Both first confine the path to the projects
 * folders, then have each line scanned into a LineShape, falling back to a full parse when it
 * nests too deep for the scanner. Usage sums need nothing beyond the shape. The message view
 * parses the lines that matter and feeds them in file order to a TranscriptReader, which gathers
 * assistant lines into one open reply until a prompt or finish() flushes it. The scanned and the
 * parsed route to a shape must agree, so a change to one belongs in the other.
 */
#include "agents/claude_transcript.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "support/json_scan.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace summarize {
namespace fs = std::filesystem;
using nlohmann::json;
using transcript_text::member;
using transcript_text::str_member;

// Collects the folders a transcript may lie in, as canonical paths, so that they compare correctly
// with the canonical file path in confine_transcript_path. The list may be empty, and then every
// path is refused there as outside.
std::vector<fs::path> transcript_roots() {
  std::vector<fs::path> candidates;
  if (auto home = transcript_text::home_dir()) candidates.push_back(*home / ".claude" / "projects");
  // An empty variable counts as unset; joined with "projects" it would give a path relative to the
  // working directory.
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir)
    candidates.push_back(fs::path(dir) / "projects");
  std::vector<fs::path> roots;
  for (const auto& c : candidates) {
    std::error_code ec;
    fs::path canonical = fs::canonical(c, ec);
    // A folder that does not exist or cannot be resolved is left out without an error.
    if (!ec) roots.push_back(std::move(canonical));
  }
  return roots;
}

// Turns a caller's path into a canonical one that lies under a transcript root, or an error. The
// caller must open the returned path, not the one it passed in, because only the returned one was
// checked.
std::expected<fs::path, std::string> confine_transcript_path(const std::string& path,
                                                             std::string_view missing) {
  std::error_code ec;
  if (path.empty() || !fs::exists(fs::path(path), ec)) return std::unexpected(std::string(missing));
  // Symbolic links and ".." are resolved before the root test; otherwise a path that starts inside
  // a root could lead out of it and still pass.
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected("cannot resolve Claude transcript path: " + ec.message());
  bool inside = false;
  for (const auto& root : transcript_roots()) inside = inside || paths::is_within(root, canonical);
  if (!inside)
    return std::unexpected(std::string("Claude transcript path is outside ~/.claude/projects"));
  // Tested on the resolved file, so a link named x.jsonl that points to a file with another
  // extension is refused.
  if (!fs::is_regular_file(canonical, ec) || canonical.extension() != ".jsonl")
    return std::unexpected(std::string("Claude transcript path is not a .jsonl file"));
  return canonical;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Adds a usage count to a counter that stops at the 64-bit maximum. A missing value, a negative
// number, a fraction or a non-number leaves the counter as it was.
void add_count(std::uint64_t& counter, const json* value) {
  if (!value) return;
  std::uint64_t n = 0;
  // The unsigned test must come first: the library's is_number_integer is also true for unsigned
  // values, and reading a very large one as signed would make it negative.
  if (value->is_number_unsigned()) {
    n = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    const auto i = value->get<std::int64_t>();
    if (i < 0) return;
    n = static_cast<std::uint64_t>(i);
  } else {
    return;
  }
  // The room left is compared before adding, since the sum itself could wrap. With the counter 3
  // below the maximum and n = 5, 5 > 3 holds and the counter becomes the maximum.
  counter = n > std::numeric_limits<std::uint64_t>::max() - counter
                ? std::numeric_limits<std::uint64_t>::max()
                : counter + n;
}

// The text of a tool result's `content`: a string, or the `text` strings of its elements.
std::string result_text(const json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (content->is_array())
    for (const auto& el : *content)
      if (const std::string* t = str_member(el, "text")) out += *t;
  return out;
}

// The text blocks of a reply cut out: each first opening tag up to the first closing tag after
// it; an unclosed block and what follows it stay.
std::string without_blocks(std::string text) {
  // Each pass shortens the text, so the loop ends. With O and C for the tags, aOxCbOy becomes abOy
  // on the first pass; the second finds no closing tag and stops.
  for (;;) {
    const auto open = text.find(kOpenTag);
    if (open == std::string::npos) break;
    const auto close = text.find(kCloseTag, open + kOpenTag.size());
    if (close == std::string::npos) break;
    text.erase(open, close + kCloseTag.size() - open);
  }
  return text;
}

}  // namespace

// Adds one reply's usage object. The message is counted even when none of the four counts is
// present.
void Usage::add(const nlohmann::json& usage) {
  add_count(input, member(usage, "input_tokens"));
  add_count(output, member(usage, "output_tokens"));
  add_count(cache_read, member(usage, "cache_read_input_tokens"));
  add_count(cache_creation, member(usage, "cache_creation_input_tokens"));
  ++messages;
}

json Usage::json() const {
  return {{"input", input},
          {"output", output},
          {"cache_read", cache_read},
          {"cache_creation", cache_creation},
          {"messages", messages}};
}

// Tells a prompt from the other "user" lines: tool results are also stored under that type, so a
// single tool_result item disqualifies the whole line. A content string or an empty list does
// count as a prompt.
bool is_user_prompt(const json& line) {
  const std::string* type = str_member(line, "type");
  if (!type || *type != "user") return false;
  const json* message = member(line, "message");
  const json* content = message ? member(*message, "content") : nullptr;
  if (!content) return false;
  if (content->is_string()) return true;
  if (!content->is_array()) return false;
  for (const auto& item : *content) {
    const std::string* t = str_member(item, "type");
    if (t && *t == "tool_result") return false;
  }
  return true;
}

// Takes the one block that last_block finds, while without_blocks removes every closed one, so any
// others reach neither the summary nor the text. The result is a copy and outlives the buffer it
// was cut from.
std::optional<std::string> extract_block(std::string_view text) {
  auto block = transcript_text::last_block(text, kOpenTag, kCloseTag);
  if (!block) return std::nullopt;
  return std::string(*block);
}

// Builds one decision per non-blank question of an AskUserQuestion call, with nothing selected
// yet. "_tid" holds the call's id so that line() can match the later tool result to it; flush()
// leaves that key out of the message.
json askquestion_decisions(const json& item) {
  json out = json::array();
  const std::string* id = str_member(item, "id");
  const json* input = member(item, "input");
  const json* questions = input ? member(*input, "questions") : nullptr;
  if (!questions || !questions->is_array()) return out;
  for (const auto& q : *questions) {
    const std::string* text = str_member(q, "question");
    const std::string_view question = text ? transcript_text::trim(*text) : std::string_view();
    if (question.empty()) continue;
    json labels = json::array();
    if (const json* options = member(q, "options"); options && options->is_array())
      for (const auto& o : *options)
        if (const std::string* label = str_member(o, "label")) labels.push_back(*label);
    out.push_back({{"_tid", id ? *id : std::string()},
                   {"question", std::string(question)},
                   {"options", std::move(labels)},
                   {"selected", json::array()}});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

void TranscriptReader::flush() {
  if (open_) {
    json summary = nullptr;
    // Must run before buffer_ is moved from below. A block that is not valid JSON leaves the
    // summary null, yet it is still cut from the visible text.
    if (auto block = extract_block(buffer_))
      if (auto card = transcript_text::parse_exact(*block)) summary = std::move(*card);
    const std::string visible = without_blocks(std::move(buffer_));
    std::string text = transcript_text::cap_chars(std::string(transcript_text::trim(visible)),
                                                  kAssistantChars);
    json decisions = json::array();
    for (const auto& d : decisions_) {
      const json* q = member(d, "question");
      const json* o = member(d, "options");
      const json* s = member(d, "selected");
      decisions.push_back({{"question", q ? *q : json(nullptr)},
                           {"options", o ? *o : json::array()},
                           {"selected", s ? *s : json::array()}});
    }
    // A reply with no text, tools, summary or decisions is dropped, for example when its lines
    // held only item types that line() ignores.
    if (!text.empty() || !tools_.empty() || !summary.is_null() || !decisions.empty()) {
      transcript_text::Message m;
      m.assistant = true;
      m.text = std::move(text);
      m.tools = std::move(tools_);
      m.ts = std::move(ts_);
      m.summary = std::move(summary);
      m.decisions = std::move(decisions);
      window_.push(std::move(m));
    }
  }
  // Some of these were moved from above and hold unspecified values, so they are cleared before
  // reuse.
  buffer_.clear();
  tools_.clear();
  ts_.clear();
  decisions_.clear();
  open_ = false;
}

// Takes one parsed line; lines must come in file order. A prompt closes the open reply and becomes
// a message of its own, a tool result may fill in decisions, and an assistant line extends the
// open reply.
void TranscriptReader::line(const json& line) {
  const json* message = member(line, "message");
  const json* content = message ? member(*message, "content") : nullptr;
  if (is_user_prompt(line)) {
    // Flushing first keeps the reply ahead of the prompt in the window. It also happens for a
    // blank prompt, which ends the reply but adds no message.
    flush();
    std::string prompt;
    // No null check is needed: is_user_prompt returned true, so content is a string or an array.
    if (content->is_string()) {
      prompt = content->get<std::string>();
    } else {
      for (const auto& item : *content) {
        const std::string* t = str_member(item, "type");
        const std::string* s = str_member(item, "text");
        if (t && *t == "text" && s) prompt += *s;
      }
    }
    const std::string_view trimmed = transcript_text::trim(prompt);
    if (trimmed.empty()) return;
    transcript_text::Message m;
    m.text = std::string(trimmed);
    if (const std::string* ts = str_member(line, "timestamp")) m.ts = *ts;
    window_.push(std::move(m));
    return;
  }
  if (content && content->is_array() && !decisions_.empty()) {
    // Answers to the agent's questions come back as tool results quoting the chosen labels.
    for (const auto& item : *content) {
      const std::string* t = str_member(item, "type");
      const std::string* id = str_member(item, "tool_use_id");
      if (!t || *t != "tool_result" || !id) continue;
      const std::string result = result_text(member(item, "content"));
      for (auto& d : decisions_) {
        const std::string* tid = str_member(d, "_tid");
        const json* options = member(d, "options");
        if (!tid || *tid != *id || !options || !options->is_array()) continue;
        json chosen = json::array();
        for (const auto& o : *options) {
          if (!o.is_string()) continue;
          // The label is searched for with an equals sign and both quotes, so the option Yes
          // matches ="Yes" but not ="Yes, all". Several options may match, and they are kept in
          // the order they were offered.
          const std::string needle = "=\"" + o.get<std::string>() + "\"";
          if (result.find(needle) != std::string::npos) chosen.push_back(o);
        }
        // A result that quotes none of the labels leaves an earlier selection in place.
        if (!chosen.empty()) d["selected"] = std::move(chosen);
      }
    }
  }
  const std::string* type = str_member(line, "type");
  if (!type || *type != "assistant") return;
  open_ = true;
  // Overwritten by each assistant line that has a timestamp, so the merged message carries the
  // time of its latest one.
  if (const std::string* ts = str_member(line, "timestamp")) ts_ = *ts;
  if (!content || !content->is_array()) return;
  for (const auto& item : *content) {
    const std::string* t = str_member(item, "type");
    if (!t) continue;
    if (*t == "tool_use") {
      const std::string* name = str_member(item, "name");
      if (!name) continue;
      tools_.push_back(*name);
      if (*name == "AskUserQuestion")
        for (auto& d : askquestion_decisions(item)) decisions_.push_back(std::move(d));
    } else if (*t == "text") {
      if (const std::string* s = str_member(item, "text")) buffer_ += *s;
    }
  }
}

// The last reply has no prompt after it to close it, so it is flushed here before the window is
// read.
json TranscriptReader::finish() {
  flush();
  return window_.result();
}


// ---------------------------------------------------------------------------------------------
// Line shapes, read with the shared scanner: what the JSON library's strict parser accepts, with
// a leading byte-order mark allowed; deeper lines go to the parsed path.

using json_scan::is;
using json_scan::Scanner;

void LineShape::clear() {
  type = Type::Other;
  prompt = usage = false;
  input = output = cache_read = cache_creation = 0;
  input_signed = output_signed = cache_creation_signed = 0;
  has_timestamp = has_cwd = has_model = false;
  timestamp.clear();
  cwd.clear();
  model.clear();
  tool_uses.clear();
  tool_errors = 0;
}

namespace {

// Resets the usage part alone, for when a repeated "message" or "usage" key replaces what was read
// before.
void clear_usage(LineShape& shape) {
  shape.usage = false;
  shape.input = shape.output = shape.cache_read = shape.cache_creation = 0;
  shape.input_signed = shape.output_signed = shape.cache_creation_signed = 0;
}

}  // namespace

// Fills the shape in one pass without building a JSON tree. A repeated key must end as the library
// would leave it, with the last value winning, so the handlers reset what an earlier occurrence
// had set. Values of no interest are still walked, because bad syntax anywhere makes the line
// NotJson.
ScanResult scan_line(std::string_view line, LineShape& shape) {
  Scanner sc{line.data(), line.data() + line.size()};
  if (line.starts_with("\xEF\xBB\xBF")) sc.p += 3;
  shape.clear();
  enum class Content : unsigned char { Absent, Text, List, Other };
  bool message_object = false;
  Content content = Content::Absent;
  bool tool_result = false;
  // A string member read into `out` (`has` tells whether it was one).
  auto text_member = [&](int depth, bool& has, std::string& out) {
    out.clear();
    has = sc.peek('"');
    if (!has) return sc.skip_value(depth);
    return sc.string(&out);
  };
  auto message = [&](int depth) {
    // A second "message" replaces the first whole, so everything taken from the first is dropped,
    // even when the new value is not an object.
    message_object = false;
    content = Content::Absent;
    tool_result = false;
    clear_usage(shape);
    shape.has_model = false;
    shape.model.clear();
    shape.tool_uses.clear();
    shape.tool_errors = 0;
    if (!sc.peek('{')) return sc.skip_value(depth);
    message_object = true;
    return sc.object(depth, [&](std::string_view key) {
      if (is(key, "content")) {
        tool_result = false;
        shape.tool_uses.clear();
        shape.tool_errors = 0;
        if (sc.peek('"')) {
          content = Content::Text;
          return sc.string(nullptr);
        }
        if (!sc.peek('[')) {
          content = Content::Other;
          return sc.skip_value(depth + 1);
        }
        content = Content::List;
        return sc.array(depth + 1, [&] {
          if (!sc.peek('{')) return sc.skip_value(depth + 2);
          std::optional<std::string> item_type, name;
          bool is_error = false;
          const bool ok = sc.object(depth + 2, [&](std::string_view k) {
            if (is(k, "type")) return sc.text_or_skip(depth + 3, item_type);
            if (is(k, "name")) return sc.text_or_skip(depth + 3, name);
            if (is(k, "is_error")) {
              sc.ws();
              is_error = sc.literal("true");
              // When the literal is not true, the value is still unread and has to be skipped, or
              // the scan would stop in the middle of the item.
              return is_error || sc.skip_value(depth + 3);
            }
            return sc.skip_value(depth + 3);
          });
          if (!ok) return false;
          // Decided after the whole item is read, because "type" may come after "name" or
          // "is_error".
          if (item_type == "tool_result") {
            tool_result = true;
            if (is_error) ++shape.tool_errors;
          } else if (item_type == "tool_use") {
            shape.tool_uses.push_back(name.value_or(std::string()));
          }
          return true;
        });
      }
      if (is(key, "model")) return text_member(depth + 1, shape.has_model, shape.model);
      if (is(key, "usage")) {
        clear_usage(shape);
        // Set whatever kind of value follows, as shape_of_value does; a usage that is not an
        // object counts as present with zero counts.
        shape.usage = true;
        if (!sc.peek('{')) return sc.skip_value(depth + 1);
        return sc.object(depth + 1, [&](std::string_view k) {
          std::uint64_t* target = nullptr;
          std::int64_t* signed_target = nullptr;
          if (is(k, "input_tokens")) {
            target = &shape.input;
            signed_target = &shape.input_signed;
          } else if (is(k, "output_tokens")) {
            target = &shape.output;
            signed_target = &shape.output_signed;
          } else if (is(k, "cache_read_input_tokens")) {
            target = &shape.cache_read;
          } else if (is(k, "cache_creation_input_tokens")) {
            target = &shape.cache_creation;
            signed_target = &shape.cache_creation_signed;
          }
          if (!target) return sc.skip_value(depth + 2);
          *target = 0;
          // Both forms are zeroed before the value is read, so a repeated key whose last value is
          // not a number ends as 0. The cache_read count has no signed form, hence the null check.
          if (signed_target) *signed_target = 0;
          sc.ws();
          if (sc.at_end() || !(*sc.p == '-' || (*sc.p >= '0' && *sc.p <= '9')))
            return sc.skip_value(depth + 2);
          std::optional<std::uint64_t> n;
          std::optional<std::int64_t> i;
          if (!sc.number(&n, &i)) return false;
          *target = n.value_or(0);
          if (signed_target) *signed_target = i.value_or(0);
          return true;
        });
      }
      return sc.skip_value(depth + 1);
    });
  };

  bool ok;
  if (sc.peek('{')) {
    ok = sc.object(0, [&](std::string_view key) {
      if (is(key, "type")) {
        std::optional<std::string> t;
        if (!sc.text_or_skip(1, t)) return false;
        shape.type = t == "user"        ? LineShape::Type::User
                     : t == "assistant" ? LineShape::Type::Assistant
                                        : LineShape::Type::Other;
        return true;
      }
      if (is(key, "message")) return message(1);
      if (is(key, "timestamp")) return text_member(1, shape.has_timestamp, shape.timestamp);
      if (is(key, "cwd")) return text_member(1, shape.has_cwd, shape.cwd);
      return sc.skip_value(1);
    });
  } else {
    // Valid JSON that is not an object, such as [1], is a Shape of type Other and not an error.
    ok = sc.skip_value(0);
  }
  // Tested before ok, so that a line beyond the depth limit is reported as TooDeep, which
  // line_shape parses in full, and not as NotJson, which it rejects.
  if (sc.too_deep) return ScanResult::TooDeep;
  sc.ws();
  // The library reads a NUL byte as the end of its input, whatever follows it.
  if (!ok || !(sc.at_end() || *sc.p == '\0')) return ScanResult::NotJson;
  if (!message_object) {
    clear_usage(shape);
    shape.has_model = false;
    shape.model.clear();
    shape.tool_uses.clear();
    shape.tool_errors = 0;
  }
  // The same rule as is_user_prompt. It is worked out only after the whole line is read, since
  // "type" may stand after "message".
  shape.prompt = shape.type == LineShape::Type::User && message_object &&
                 (content == Content::Text || (content == Content::List && !tool_result));
  return ScanResult::Shape;
}

namespace {

// A usage count read as a signed 64-bit integer; 0 when it is not one.
std::int64_t signed_count(const json* value) {
  if (!value) return 0;
  // The library counts unsigned values as integers too, so they are excluded here and get the
  // range check below; one above the signed maximum gives 0.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n);
  }
  return 0;
}

}  // namespace

// Builds from a parsed line the shape that scan_line would give. It starts by clearing, because
// after TooDeep the shape may hold half of a scan.
void shape_of_value(const json& line, LineShape& shape) {
  shape.clear();
  const std::string* type = str_member(line, "type");
  if (type && *type == "user") shape.type = LineShape::Type::User;
  if (type && *type == "assistant") shape.type = LineShape::Type::Assistant;
  shape.prompt = is_user_prompt(line);
  if (const std::string* ts = str_member(line, "timestamp")) {
    shape.has_timestamp = true;
    shape.timestamp = *ts;
  }
  if (const std::string* cwd = str_member(line, "cwd")) {
    shape.has_cwd = true;
    shape.cwd = *cwd;
  }
  const json* message = member(line, "message");
  if (!message || !message->is_object()) return;
  if (const std::string* model = str_member(*message, "model")) {
    shape.has_model = true;
    shape.model = *model;
  }
  if (const json* usage = member(*message, "usage")) {
    // The unsigned counts go through Usage::add and its rules: an input_tokens of -3 gives input
    // 0, while input_signed below keeps -3.
    Usage u;
    u.add(*usage);
    shape.usage = true;
    shape.input = u.input;
    shape.output = u.output;
    shape.cache_read = u.cache_read;
    shape.cache_creation = u.cache_creation;
    shape.input_signed = signed_count(member(*usage, "input_tokens"));
    shape.output_signed = signed_count(member(*usage, "output_tokens"));
    shape.cache_creation_signed = signed_count(member(*usage, "cache_creation_input_tokens"));
  }
  const json* content = member(*message, "content");
  if (!content || !content->is_array()) return;
  for (const auto& item : *content) {
    const std::string* t = str_member(item, "type");
    if (!t) continue;
    if (*t == "tool_use") {
      const std::string* name = str_member(item, "name");
      // A tool call without a name keeps its place as an empty string, as in scan_line;
      // TranscriptReader::line leaves such calls out.
      shape.tool_uses.push_back(name ? *name : std::string());
    } else if (*t == "tool_result") {
      const json* error = member(item, "is_error");
      if (error && error->is_boolean() && error->get<bool>()) ++shape.tool_errors;
    }
  }
}

// Scans the line and parses it only when it is too deep for the scanner. On false the shape may be
// partly filled and must not be used.
bool line_shape(std::string_view line, LineShape& shape) {
  switch (scan_line(line, shape)) {
    case ScanResult::Shape: return true;
    case ScanResult::NotJson: return false;
    case ScanResult::TooDeep: break;
  }
  auto parsed = transcript_text::parse_exact(line);
  if (!parsed) return false;
  shape_of_value(*parsed, shape);
  return true;
}

// ---------------------------------------------------------------------------------------------

namespace {

std::optional<LineShape> shape_of(std::string_view raw) {
  LineShape shape;
  if (!line_shape(raw, shape)) return std::nullopt;
  return shape;
}

// Adds one assistant line's counts, each stopping at the 64-bit maximum as in add_count, and
// counts one message.
void add_shape(Usage& u, const LineShape& s) {
  Usage one;
  one.input = s.input;
  one.output = s.output;
  one.cache_read = s.cache_read;
  one.cache_creation = s.cache_creation;
  const auto sum = [](std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
  };
  u.input = sum(u.input, one.input);
  u.output = sum(u.output, one.output);
  u.cache_read = sum(u.cache_read, one.cache_read);
  u.cache_creation = sum(u.cache_creation, one.cache_creation);
  ++u.messages;
}

}  // namespace

// Returns the window of messages of one transcript. Lines that are not valid JSON are passed over;
// only a refused path or a failed read gives an error.
std::expected<json, std::string> read_transcript(const std::string& path) {
  auto file = confine_transcript_path(path, kNoConversation);
  if (!file) return std::unexpected(std::move(file.error()));
  TranscriptReader reader;
  auto read = transcript_text::for_each_line(*file, [&](std::string_view raw) {
    const auto shape = shape_of(raw);
    if (!shape) return true;
    // Only prompts, assistant lines and the answers to open questions change the view; the
    // tool results that fill most of a transcript are scanned, never parsed.
    if (!shape->prompt && shape->type != LineShape::Type::Assistant && !reader.waiting_for_answers())
      return true;
    // The shape holds no message text, so a line that passes the filter is parsed in full here.
    if (auto parsed = transcript_text::parse_exact(raw)) reader.line(*parsed);
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return reader.finish();
}

// Sums usage over the whole file and over the latest turn. For a prompt, a reply with 100 output
// tokens, a second prompt and replies with 40 and 5, the session output is 145 and the turn output
// 45.
std::expected<json, std::string> session_usage(const std::string& path) {
  auto file = confine_transcript_path(path, kNoTranscript);
  if (!file) return std::unexpected(std::move(file.error()));
  Usage session, turn;
  auto read = transcript_text::for_each_line(*file, [&](std::string_view raw) {
    const auto shape = shape_of(raw);
    if (!shape) return true;
    // Tool results are not prompts, so the calls an agent makes while answering do not restart the
    // turn.
    if (shape->prompt) {
      turn = Usage{};  // the turn counts only what follows the last prompt
    } else if (shape->type == LineShape::Type::Assistant && shape->usage) {
      add_shape(session, *shape);
      add_shape(turn, *shape);
    }
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return json{{"session", session.json()}, {"turn", turn.json()}};
}

}  // namespace summarize
