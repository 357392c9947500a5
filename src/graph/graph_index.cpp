#include "graph/graph_index.hpp"

#include "graph/graph_line_fast.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

namespace graph_index {
namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// UTF-8 walking. Invalid bytes count as one character that is neither space nor boundary.

struct Char {
  char32_t cp;
  std::size_t len;
};

constexpr char32_t kInvalid = 0xFFFFFFFF;

Char decode(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {kInvalid, 1};
  }
  if (i + len > s.size()) return {kInvalid, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return {kInvalid, 1};
  return {cp, len};
}

// Start of the character that ends right before `end`.
std::size_t prev_char_start(std::string_view s, std::size_t end) noexcept {
  std::size_t i = end - 1;
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (decode(s, i).len == end - i) return i;
  return end - 1;
}

// End of the token starting at `pos`: the first boundary character at or after it.
std::size_t token_end(std::string_view s, std::size_t pos) noexcept {
  while (pos < s.size()) {
    const Char c = decode(s, pos);
    if (c.cp != kInvalid && is_token_boundary(c.cp)) break;
    pos += c.len;
  }
  return pos;
}

std::size_t char_len_at(std::string_view s, std::size_t i) noexcept { return decode(s, i).len; }

bool is_ascii_lower_prefix(std::string_view s, std::size_t i, std::string_view lower) noexcept {
  if (s.size() - i < lower.size()) return false;
  for (std::size_t k = 0; k < lower.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

bool is_header_like(std::string_view key) {
  const std::string k = normalise_key(key);
  return k.find("authorization") != std::string::npos || k == "set_cookie" || k == "cookie";
}

// ---------------------------------------------------------------------------------------------
// Field access

const json* member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* str_ptr(const json* v) {
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Required string key: Missing when absent, WrongType when not a string.
Result<const std::string*> required_str(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) return std::unexpected(GraphIndexError::missing(std::string(key)));
  if (!v->is_string()) return std::unexpected(GraphIndexError::wrong_type(std::string(key)));
  return v->get_ptr<const std::string*>();
}

// Absent or null: nullptr; a string: it; otherwise WrongType.
Result<const std::string*> optional_str_ptr(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v || v->is_null()) return static_cast<const std::string*>(nullptr);
  if (!v->is_string()) return std::unexpected(GraphIndexError::wrong_type(std::string(key)));
  return v->get_ptr<const std::string*>();
}

std::optional<GraphIndexError> check_schema_version(const json& record) {
  const json* v = member(record, "schema_version");
  if (!v) return GraphIndexError::missing("schema_version");
  std::uint64_t n = 0;
  if (v->is_number_unsigned()) n = v->get<std::uint64_t>();
  else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  else return GraphIndexError::wrong_type("schema_version");
  if (n != 1) return GraphIndexError::unsupported_schema(n);
  return std::nullopt;
}

bool is_trimmed_empty(std::string_view s) { return trim_unicode_space(s).empty(); }

Result<const std::string*> provenance_ptr(const json& object) {
  const json* v = member(object, "provenance");
  if (!v) return std::unexpected(GraphIndexError::missing("provenance"));
  if (!v->is_string()) return std::unexpected(GraphIndexError::wrong_type("provenance"));
  const auto* s = v->get_ptr<const std::string*>();
  if (*s == "confirmed" || *s == "inferred" || *s == "hypothesis") return s;
  return std::unexpected(GraphIndexError::bad_provenance(*s));
}

std::optional<std::string> opt_copy(const std::string* s) {
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

#define GI_TRY(var, expr)                                   \
  auto var##_r = (expr);                                    \
  if (!var##_r) return std::unexpected(var##_r.error());    \
  auto var = *var##_r

// The evidence keys both record kinds share: `source` and `occurred_at`, strings when present.
struct EvidenceFields {
  const std::string* source = nullptr;
  const std::string* occurred_at = nullptr;
};

Result<EvidenceFields> read_evidence(const json* evidence) {
  EvidenceFields ev;
  if (!evidence) return ev;
  GI_TRY(s, optional_str_ptr(*evidence, "source"));
  GI_TRY(o, optional_str_ptr(*evidence, "occurred_at"));
  ev.source = s;
  ev.occurred_at = o;
  return ev;
}

// Fills what a node view and an edge view share: the evidence fields and the record's texts.
template <class View>
Result<void> fill_evidence(View& out, const json& record, const json* evidence,
                           const EvidenceFields& ev) {
  GI_TRY(ev_json, graph_index::evidence_json(evidence));
  GI_TRY(raw, compact_json(record));
  out.source = opt_copy(ev.source);
  out.occurred_at = opt_copy(ev.occurred_at);
  out.evidence_json = std::move(ev_json);
  out.raw_json = std::move(raw);
  return {};
}

// Node validation; fills `out` when given (the view), else only checks.
Result<std::string_view> validate_node(const json& record, IndexableNode* out) {
  if (!record.is_object()) return std::unexpected(GraphIndexError::not_an_object());
  if (auto e = check_schema_version(record)) return std::unexpected(*e);
  GI_TRY(node_id, required_str(record, "node_id"));
  GI_TRY(startup_id, required_str(record, "startup_id"));
  GI_TRY(node_type, required_str(record, "node_type"));
  if (std::find(std::begin(kNodeTypes), std::end(kNodeTypes), *node_type) == std::end(kNodeTypes))
    return std::unexpected(GraphIndexError::bad_node_type(*node_type));
  GI_TRY(provenance, provenance_ptr(record));
  GI_TRY(evidence, evidence_object(record));
  if (*provenance == "confirmed" && !evidence)
    return std::unexpected(GraphIndexError::confirmed_without_evidence());
  GI_TRY(domain, optional_str_ptr(record, "domain"));
  if (domain && domain->size() > kMaxDomainBytes)
    return std::unexpected(GraphIndexError::wrong_type("domain"));
  GI_TRY(created_at, required_str(record, "created_at"));
  const json* title = member(record, "title");
  if (!title) return std::unexpected(GraphIndexError::missing("title"));
  if (!title->is_string() || is_trimmed_empty(title->get_ref<const std::string&>()))
    return std::unexpected(GraphIndexError::wrong_type("title"));
  GI_TRY(body, optional_str_ptr(record, "body"));
  GI_TRY(ev, read_evidence(evidence));
  if (out) {
    if (auto filled = fill_evidence(*out, record, evidence, ev); !filled)
      return std::unexpected(filled.error());
    out->schema_version = 1;
    out->node_id = *node_id;
    out->startup_id = *startup_id;
    out->node_type = *node_type;
    out->provenance = *provenance;
    out->created_at = *created_at;
    out->title = title->get_ref<const std::string&>();
    out->domain = opt_copy(domain);
    out->body = opt_copy(body);
  }
  return std::string_view(*node_id);
}

std::string_view before_slash(std::string_view s) { return s.substr(0, s.find('/')); }

Result<std::string_view> validate_edge(const json& record, std::optional<std::string_view> caller,
                                       IndexableEdge* out) {
  if (!record.is_object()) return std::unexpected(GraphIndexError::not_an_object());
  if (auto e = check_schema_version(record)) return std::unexpected(*e);
  GI_TRY(edge_id, required_str(record, "edge_id"));
  GI_TRY(from, required_str(record, "from"));
  GI_TRY(to, required_str(record, "to"));
  GI_TRY(kind, required_str(record, "kind"));
  if (std::find(std::begin(kEdgeKinds), std::end(kEdgeKinds), *kind) == std::end(kEdgeKinds))
    return std::unexpected(GraphIndexError::bad_edge_kind(*kind));
  GI_TRY(provenance, provenance_ptr(record));
  GI_TRY(evidence, evidence_object(record));
  if (*provenance == "confirmed" && !evidence)
    return std::unexpected(GraphIndexError::confirmed_without_evidence());
  std::string_view startup;
  if (caller) {
    startup = *caller;
  } else {
    GI_TRY(own, optional_str_ptr(record, "startup_id"));
    if (own) {
      startup = *own;
    } else {
      const auto a = before_slash(*from), b = before_slash(*to);
      if (a.empty() || b.empty() || a != b)
        return std::unexpected(GraphIndexError::missing("startup_id"));
      startup = a;
    }
  }
  GI_TRY(created_at, optional_str_ptr(record, "created_at"));
  if (!created_at && evidence) created_at = str_ptr(member(*evidence, "occurred_at"));
  GI_TRY(ev, read_evidence(evidence));
  if (out) {
    if (auto filled = fill_evidence(*out, record, evidence, ev); !filled)
      return std::unexpected(filled.error());
    out->schema_version = 1;
    out->edge_id = *edge_id;
    out->from = *from;
    out->to = *to;
    out->kind = *kind;
    out->provenance = *provenance;
    out->startup_id = std::string(startup);
    out->created_at = opt_copy(created_at);
  }
  return std::string_view(*edge_id);
}

#undef GI_TRY

// serde-style nesting cap: deeper values are refused before parsing, so no later recursive
// walk (serialisation, redaction, destruction) can run out of stack on a hostile line.
constexpr std::size_t kMaxDepth = 128;

std::optional<std::size_t> too_deep_at(std::string_view s) {
  // Fewer openers than the cap cannot nest past it; counting them is cheap next to parsing.
  if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '[') +
                               std::count(s.begin(), s.end(), '{')) <= kMaxDepth)
    return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return std::nullopt;
}

std::string parser_message(const std::string& what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (what.starts_with("[json.exception.")) {
    const auto close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

bool is_required_key(std::string_view key) {
  static constexpr std::string_view kRequired[] = {
      "to", "from", "kind", "title", "node_id", "edge_id", "node_type", "startup_id",
      "provenance", "created_at", "schema_version"};
  return std::find(std::begin(kRequired), std::end(kRequired), key) != std::end(kRequired);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors and records

std::string GraphIndexError::message() const {
  switch (kind) {
    case ErrorKind::EmptyLine: return "empty JSONL line";
    case ErrorKind::InvalidJson: return fmt::format("invalid JSON: {}", detail);
    case ErrorKind::NotAnObject: return "record is not an object";
    case ErrorKind::Missing: return fmt::format("{} missing", detail);
    case ErrorKind::WrongType: return fmt::format("{} has the wrong type", detail);
    case ErrorKind::UnsupportedSchemaVersion:
      return fmt::format("unsupported schema_version: {}", number);
    case ErrorKind::BadNodeType: return fmt::format("bad node_type: {}", detail);
    case ErrorKind::BadEdgeKind: return fmt::format("bad edge kind: {}", detail);
    case ErrorKind::BadProvenance: return fmt::format("bad provenance: {}", detail);
    case ErrorKind::ConfirmedWithoutEvidence: return "confirmed record lacks evidence";
  }
  return {};
}

Result<IndexableNode> normalize_node(const json& record) {
  IndexableNode node;
  auto r = validate_node(record, &node);
  if (!r) return std::unexpected(r.error());
  return node;
}

Result<IndexableEdge> normalize_edge(const json& record, std::optional<std::string_view> startup_id) {
  IndexableEdge edge;
  auto r = validate_edge(record, startup_id, &edge);
  if (!r) return std::unexpected(r.error());
  return edge;
}

Result<std::string_view> check_node(const json& record) { return validate_node(record, nullptr); }

Result<std::string_view> check_edge(const json& record, std::optional<std::string_view> startup_id) {
  return validate_edge(record, startup_id, nullptr);
}

Result<std::optional<std::string>> optional_str(const json& object, std::string_view key) {
  auto p = optional_str_ptr(object, key);
  if (!p) return std::unexpected(p.error());
  return opt_copy(*p);
}

Result<std::string> required_nonempty_str(const json& object) {
  const json* title = member(object, "title");
  if (!title) return std::unexpected(GraphIndexError::missing("title"));
  if (!title->is_string() || is_trimmed_empty(title->get_ref<const std::string&>()))
    return std::unexpected(GraphIndexError::wrong_type("title"));
  return title->get<std::string>();
}

Result<std::string> required_provenance(const json& object) {
  auto p = provenance_ptr(object);
  if (!p) return std::unexpected(p.error());
  return **p;
}

Result<const json*> evidence_object(const json& object) {
  const json* v = member(object, "evidence");
  if (!v || v->is_null()) return static_cast<const json*>(nullptr);
  if (!v->is_object()) return std::unexpected(GraphIndexError::wrong_type("evidence"));
  return v;
}

Result<std::optional<std::string>> evidence_field(const json* evidence, std::string_view key) {
  if (!evidence) return std::optional<std::string>();
  return optional_str(*evidence, key);
}

Result<std::optional<std::string>> evidence_json(const json* evidence) {
  if (!evidence) return std::optional<std::string>();
  auto text = compact_json(*evidence);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::string> compact_json(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return std::unexpected(GraphIndexError::invalid_json(parser_message(e.what())));
  }
}

// ---------------------------------------------------------------------------------------------
// Lines and inspection

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
  std::size_t b = 0;
  while (b < s.size()) {
    const Char c = decode(s, b);
    if (c.cp == kInvalid || !is_unicode_space(c.cp)) break;
    b += c.len;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t start = prev_char_start(s, e);
    const Char c = decode(s, start);
    if (c.cp == kInvalid || c.len != e - start || !is_unicode_space(c.cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

namespace {

Result<json> parse_line(std::string_view line, bool fast) {
  const std::string_view t = trim_unicode_space(line);
  if (t.empty()) return std::unexpected(GraphIndexError::empty_line());
  if (const auto at = too_deep_at(t))
    return std::unexpected(GraphIndexError::invalid_json(fmt::format(
        "parse error at line 1, column {}: nesting deeper than {} levels", *at, kMaxDepth)));
  // Well-formed lines take the fast parser; anything it declines is parsed again below, so
  // every error and its message comes from one parser.
  if (fast)
    if (auto value = fast_parse_value(t)) return std::move(*value);
  try {
    return json::parse(t.begin(), t.end());
  } catch (const json::exception& e) {
    return std::unexpected(GraphIndexError::invalid_json(parser_message(e.what())));
  }
}

}  // namespace

Result<json> parse_jsonl_value(std::string_view line) { return parse_line(line, true); }
Result<json> parse_jsonl_value_exact(std::string_view line) { return parse_line(line, false); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) lines.push_back(next_line(text, pos).text);
  return lines;
}

nlohmann::ordered_json GraphJsonlQuarantineRecord::to_json() const {
  nlohmann::ordered_json j;
  j["record_kind"] = record_kind;
  j["source_path"] = source_path;
  j["line_number"] = line_number;
  j["error"] = error;
  j["redacted_excerpt"] = redacted_excerpt;
  return j;
}

nlohmann::ordered_json GraphJsonlInspection::to_json() const {
  nlohmann::ordered_json j;
  j["record_kind"] = record_kind;
  j["source_path"] = source_path;
  j["line_count"] = line_count;
  j["raw_record_count"] = raw_record_count;
  j["valid_count"] = valid_count;
  j["quarantined_count"] = quarantined_count;
  j["unknown_schema_count"] = unknown_schema_count;
  j["missing_required_count"] = missing_required_count;
  j["partial_write_count"] = partial_write_count;
  j["duplicate_record_ids"] = duplicate_record_ids;
  j["raw_record_ids"] = raw_record_ids;
  j["indexable_record_ids"] = indexable_record_ids;
  auto q = nlohmann::ordered_json::array();
  for (const auto& r : quarantined_records) q.push_back(r.to_json());
  j["quarantined_records"] = std::move(q);
  return j;
}

std::string redacted_excerpt(std::string_view line) {
  // Redact a window well past the excerpt: every rule that starts inside the excerpt still
  // fires on a token cut at the window's end, so the cut below never shows a token's start.
  // The margin has to hold in the redacted text, not the line: a long secret shrinks to ten
  // characters and would pull the window's cut-off end (a token too short to match) into the
  // excerpt. So the window doubles until its redaction keeps the margin or covers the line.
  constexpr std::size_t kMarginChars = 1024;
  auto prefix_bytes = [](std::string_view s, std::size_t chars) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < chars && end < s.size(); ++n) end += char_len_at(s, end);
    return end;
  };
  std::string redacted;
  for (std::size_t window = kExcerptChars + kMarginChars;; window *= 2) {
    const std::size_t end = prefix_bytes(line, window);
    redacted = redact_graph_text(line.substr(0, end));
    if (end == line.size() || prefix_bytes(redacted, kExcerptChars + kMarginChars) < redacted.size())
      break;
  }
  return redacted.substr(0, prefix_bytes(redacted, kExcerptChars));
}

namespace {

// The lines of one stretch of a text, inspected: what `inspect_and_collect` reports for them,
// line numbers counted from `first_line`, the duplicate ids not yet looked for.
InspectedText inspect_stretch(bool edges, std::string_view record_kind,
                              std::string_view source_path, std::string_view text,
                              std::uint64_t first_line, std::optional<std::string_view> startup_id,
                              bool want_report, bool keep_records) {
  InspectedText out;
  GraphJsonlInspection& in = out.inspection;
  const std::string_view id_key = edges ? "edge_id" : "node_id";
  std::size_t valid = 0;
  // One slot per line: most lines of a store file are records, and a growing vector of a
  // hundred thousand records would move them several times.
  if (keep_records)
    out.records.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);

  std::size_t pos = 0;
  std::uint64_t line_number = first_line;
  while (pos < text.size()) {
    const std::string_view line = next_line(text, pos).text;
    ++line_number;

    auto parsed = parse_jsonl_value(line);
    std::optional<GraphIndexError> error;
    if (parsed) {
      if (want_report && parsed->is_object()) {
        if (const std::string* id = str_ptr(member(*parsed, id_key)))
          in.raw_record_ids.push_back(*id);
      }
      auto verdict = edges ? check_edge(*parsed, startup_id) : check_node(*parsed);
      if (verdict) {
        if (want_report) in.indexable_record_ids.emplace_back(*verdict);
        ++valid;
        if (keep_records) out.records.push_back(std::move(*parsed));
        continue;
      }
      error = std::move(verdict.error());
    } else {
      error = std::move(parsed.error());
    }
    if (!want_report) continue;
    switch (error->kind) {
      case ErrorKind::InvalidJson: ++in.partial_write_count; break;
      case ErrorKind::UnsupportedSchemaVersion: ++in.unknown_schema_count; break;
      case ErrorKind::Missing: ++in.missing_required_count; break;
      case ErrorKind::WrongType:
        if (is_required_key(error->detail)) ++in.missing_required_count;
        break;
      default: break;
    }
    in.quarantined_records.push_back({std::string(record_kind), std::string(source_path),
                                      line_number, error->message(), redacted_excerpt(line)});
  }
  in.line_count = line_number - first_line;
  in.valid_count = valid;
  return out;
}

// Texts this large are cut into stretches inspected side by side: parsing and building the
// records is nearly all of a cold read, and each line stands alone.
constexpr std::size_t kParallelBytes = 1u << 20;
constexpr std::size_t kStretchBytes = 512u << 10;
constexpr unsigned kMaxWorkers = 8;

// Where the stretches of `text` start: about `parts` pieces, each cut just after a "\n".
std::vector<std::size_t> stretch_starts(std::string_view text, std::size_t parts) {
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 1; k < parts; ++k) {
    const std::size_t at = std::max(starts.back(), text.size() * k / parts);
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos || nl + 1 >= text.size()) break;
    if (nl + 1 > starts.back()) starts.push_back(nl + 1);
  }
  return starts;
}

}  // namespace

InspectedText inspect_and_collect(bool edges, std::string_view source_path, std::string_view text,
                                  std::optional<std::string_view> startup_id, bool want_report,
                                  bool keep_records) {
  const std::string_view record_kind = edges ? "edge" : "node";
  std::size_t parts = 1;
  if (text.size() >= kParallelBytes) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    parts = std::min<std::size_t>({cores, kMaxWorkers, text.size() / kStretchBytes});
  }
  const auto starts = stretch_starts(text, std::max<std::size_t>(parts, 1));

  std::vector<InspectedText> stretches(starts.size());
  // Line numbers of a stretch follow from the line feeds before it; each worker counts its
  // own, so the first line of stretch k is the one after all lines of stretches 0..k-1.
  std::vector<std::exception_ptr> failures(starts.size());
  auto run = [&](std::size_t k, std::uint64_t first_line) {
    const std::size_t b = starts[k];
    const std::size_t e = k + 1 < starts.size() ? starts[k + 1] : text.size();
    try {
      stretches[k] = inspect_stretch(edges, record_kind, source_path, text.substr(b, e - b),
                                     first_line, startup_id, want_report, keep_records);
    } catch (...) {
      failures[k] = std::current_exception();  // thrown here once every worker is done
    }
  };
  if (starts.size() == 1) {
    run(0, 0);
  } else {
    std::vector<std::uint64_t> first_lines(starts.size(), 0);
    for (std::size_t k = 1; k < starts.size(); ++k)
      first_lines[k] = first_lines[k - 1] +
                       static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(starts[k - 1]),
                                                             text.begin() + static_cast<std::ptrdiff_t>(starts[k]), '\n'));
    std::vector<std::thread> workers;
    workers.reserve(starts.size() - 1);
    try {
      for (std::size_t k = 1; k < starts.size(); ++k)
        workers.emplace_back(run, k, first_lines[k]);
    } catch (const std::system_error&) {
      // No thread to be had: the rest is inspected here, in order.
      for (std::size_t k = workers.size() + 1; k < starts.size(); ++k) run(k, first_lines[k]);
    }
    run(0, 0);
    for (auto& w : workers) w.join();
  }
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);

  InspectedText out = std::move(stretches[0]);
  GraphJsonlInspection& in = out.inspection;
  // Room for every stretch's records at once: growing by one stretch at a time moved all the
  // records gathered so far once per stretch.
  std::size_t total = out.records.size();
  for (std::size_t k = 1; k < stretches.size(); ++k) total += stretches[k].records.size();
  if (total > out.records.size()) out.records.reserve(total);
  for (std::size_t k = 1; k < stretches.size(); ++k) {
    auto& s = stretches[k];
    auto& si = s.inspection;
    std::move(s.records.begin(), s.records.end(), std::back_inserter(out.records));
    auto append = [](auto& to, auto& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    append(in.raw_record_ids, si.raw_record_ids);
    append(in.indexable_record_ids, si.indexable_record_ids);
    append(in.quarantined_records, si.quarantined_records);
    in.line_count += si.line_count;
    in.valid_count += si.valid_count;
    in.unknown_schema_count += si.unknown_schema_count;
    in.missing_required_count += si.missing_required_count;
    in.partial_write_count += si.partial_write_count;
  }
  // The workers' records are freed with the last of them, wherever that is.
  stretches.clear();

  in.record_kind = std::string(record_kind);
  in.source_path = std::string(source_path);
  // Ids seen more than once, each once, in byte order: a set of views finds them without an
  // allocation per id; only the (few) repeated ones are sorted.
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(in.raw_record_ids.size());
    std::vector<std::string_view> repeated;
    for (const auto& id : in.raw_record_ids)
      if (!seen.insert(id).second) repeated.push_back(id);
    std::sort(repeated.begin(), repeated.end());
    repeated.erase(std::unique(repeated.begin(), repeated.end()), repeated.end());
    in.duplicate_record_ids.assign(repeated.begin(), repeated.end());
  }
  in.raw_record_count = in.raw_record_ids.size();
  in.quarantined_count = in.quarantined_records.size();
  return out;
}

GraphJsonlInspection inspect_node_jsonl_lines(std::string_view source_path, std::string_view text) {
  return inspect_and_collect(false, source_path, text, std::nullopt, true, false).inspection;
}

GraphJsonlInspection inspect_edge_jsonl_lines_for_startup(
    std::string_view source_path, std::string_view text, std::optional<std::string_view> startup_id) {
  return inspect_and_collect(true, source_path, text, startup_id, true, false).inspection;
}

// ---------------------------------------------------------------------------------------------
// Redaction

bool is_token_boundary(char32_t c) noexcept {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ';': case '<': case '>':
    case '[': case ']': case '`': case '{': case '}':
      return true;
    default:
      return is_unicode_space(c);
  }
}

bool is_sensitive_graph_key(std::string_view key) {
  const std::string k = normalise_key(key);
  if (k == "cwd" || k == "uri" || k == "cookie" || k == "set_cookie" || k == "transcript_path")
    return true;
  static constexpr std::string_view kParts[] = {"authorization", "password", "passwd",
                                                "secret",        "credential", "api_key",
                                                "apikey",        "private_key"};
  for (auto part : kParts)
    if (k.find(part) != std::string::npos) return true;
  return k.ends_with("token");
}

std::string normalise_key(std::string_view key) {
  std::string k(key);
  for (auto& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '-') c = '_';
  }
  return k;
}

bool is_key_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

std::size_t boundary_token_end(std::string_view s, std::size_t pos, TokenBoundary boundary) noexcept {
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (boundary(b)) break;
      ++pos;
      continue;
    }
    const Char c = decode(s, pos);
    if (c.cp != kInvalid && boundary(c.cp)) break;
    pos += c.len;
  }
  return pos;
}

namespace {

// The next offset, at or after a given one, holding either of two bytes. Each byte is sought
// with memchr and remembered, so a walk that only moves forward stays linear.
class NextOfTwo {
 public:
  NextOfTwo(std::string_view s, char a, char b) : s_(s), a_(a), b_(b), na_(find(a, 0)), nb_(find(b, 0)) {}
  std::size_t at_or_after(std::size_t from) {
    if (na_ < from) na_ = find(a_, from);
    if (nb_ < from) nb_ = find(b_, from);
    return std::min(na_, nb_);
  }

 private:
  std::size_t find(char c, std::size_t from) const {
    if (from >= s_.size()) return s_.size();
    const void* p = std::memchr(s_.data() + from, c, s_.size() - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - s_.data()) : s_.size();
  }
  std::string_view s_;
  char a_, b_;
  std::size_t na_, nb_;
};

// Vendor prefixes, tried in this order: the Anthropic key prefix before the generic secret-key
// prefix it begins with, then GitHub classic and fine-grained personal access tokens.
constexpr std::string_view kVendorPrefixes[] = {"sk-ant-", "sk-", "ghp_", "github_pat_"};

}  // namespace

namespace {

// The next offset at or after a given one where "sk-", "ghp_" or "github_pat_" begins (every
// vendor prefix begins with one of them); each is sought with memmem and remembered.
class NextVendorPrefix {
 public:
  explicit NextVendorPrefix(std::string_view s) : s_(s) {
    for (std::size_t k = 0; k < 3; ++k) at_[k] = find(k, 0);
  }
  std::size_t at_or_after(std::size_t from) {
    std::size_t best = s_.size();
    for (std::size_t k = 0; k < 3; ++k) {
      if (at_[k] < from) at_[k] = find(k, from);
      best = std::min(best, at_[k]);
    }
    return best;
  }

 private:
  static constexpr std::string_view kStarts[3] = {"sk-", "ghp_", "github_pat_"};
  std::size_t find(std::size_t k, std::size_t from) const {
    if (from >= s_.size()) return s_.size();
    const void* p = ::memmem(s_.data() + from, s_.size() - from, kStarts[k].data(), kStarts[k].size());
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - s_.data()) : s_.size();
  }
  std::string_view s_;
  std::size_t at_[3];
};

}  // namespace

// Prefixes are ASCII, which never occurs inside a multi-byte sequence, so only the offsets
// where one begins need a look; the bytes between are copied in runs.
std::string redact_vendor_tokens(std::string_view s, TokenBoundary boundary) {
  std::string out;
  out.reserve(s.size());
  NextVendorPrefix next(s);
  std::size_t copied = 0;
  for (std::size_t i = next.at_or_after(0); i < s.size(); i = next.at_or_after(i)) {
    std::size_t prefix = 0;
    for (auto p : kVendorPrefixes)
      if (s.size() - i >= p.size() && s.compare(i, p.size(), p) == 0) {
        prefix = p.size();
        break;
      }
    if (prefix) {
      const std::size_t end = boundary_token_end(s, i, boundary);
      if (end - i >= prefix + 8) {
        out.append(s.substr(copied, i - copied));
        out += kRedacted;
        copied = i = end;
        continue;
      }
    }
    ++i;
  }
  out.append(s.substr(copied));
  return out;
}

std::string redact_bearer_tokens(std::string_view s, TokenBoundary boundary) {
  std::string out;
  out.reserve(s.size());
  NextOfTwo next(s, 'b', 'B');
  std::size_t copied = 0;
  for (std::size_t i = next.at_or_after(0); i < s.size(); i = next.at_or_after(i)) {
    if (is_ascii_lower_prefix(s, i, "bearer ")) {
      const std::size_t start = i + 7;
      const std::size_t end = boundary_token_end(s, start, boundary);
      if (end - start >= 8) {
        out.append(s.substr(copied, start - copied));
        out += kRedacted;
        copied = i = end;
        continue;
      }
    }
    ++i;
  }
  out.append(s.substr(copied));
  return out;
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool escaped_at(std::string_view s, std::size_t i) {
  std::size_t backslashes = 0;
  while (i > backslashes && s[i - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// Index of the closing quote of the string literal whose content starts at `from`, or the end
// of the text when the literal is cut off.
std::size_t string_literal_end(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i;
  }
  return s.size();
}

// Index just past the bracket that closes the one at `open`, or the end of the text.
std::size_t balanced_end(std::string_view s, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') i = string_literal_end(s, i + 1);
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return s.size();
}

}  // namespace

std::optional<std::string_view> quoted_key_before(std::string_view s, std::size_t sep) {
  std::size_t j = sep;
  while (j > 0 && is_json_space(s[j - 1])) --j;
  if (j == 0 || s[j - 1] != '"' || escaped_at(s, j - 1)) return std::nullopt;
  const std::size_t close = j - 1;
  // Keys are short; the bound keeps a text full of colons linear.
  const std::size_t limit = close > 256 ? close - 256 : 0;
  for (std::size_t k = close; k > limit; --k) {
    if (s[k - 1] == '"' && !escaped_at(s, k - 1)) return s.substr(k, close - k);
  }
  return std::nullopt;
}

std::pair<std::size_t, std::size_t> json_member_value_span(std::string_view s, std::size_t sep,
                                                           TokenBoundary boundary) {
  std::size_t v = sep + 1;
  while (v < s.size() && is_json_space(s[v])) ++v;
  if (v < s.size() && s[v] == '"') return {v + 1, string_literal_end(s, v + 1)};
  if (v < s.size() && (s[v] == '{' || s[v] == '[')) return {v, balanced_end(s, v)};
  return {v, boundary_token_end(s, v, boundary)};
}

namespace {

std::string pass_vendor_tokens(std::string_view s) { return redact_vendor_tokens(s, is_token_boundary); }
std::string pass_bearer(std::string_view s) { return redact_bearer_tokens(s, is_token_boundary); }

std::string pass_key_values(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t sep = s.find_first_of(":=", pos);
    if (sep == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    std::size_t k = sep;
    while (k > 0 && is_key_char(s[k - 1])) --k;
    const std::string_view key = s.substr(k, sep - k);
    if (!key.empty() && is_sensitive_graph_key(key)) {
      std::size_t v = sep + 1;
      while (v < s.size()) {
        const Char c = decode(s, v);
        if (c.cp == '"' || c.cp == '\'' || (c.cp != kInvalid && is_unicode_space(c.cp))) v += c.len;
        else break;
      }
      std::size_t vend;
      if (is_header_like(key)) {
        vend = s.find_first_of("\n\r\"',;", v);
        if (vend == std::string_view::npos) vend = s.size();
      } else {
        vend = token_end(s, v);
      }
      if (vend > v) {
        out.append(s.substr(pos, v - pos));
        out += kRedacted;
        pos = vend;
        continue;
      }
    } else if (key.empty() && s[sep] == ':') {
      // Quarantined lines are JSON: a sensitive member's whole value goes, string or not.
      if (const auto qkey = quoted_key_before(s, sep); qkey && is_sensitive_graph_key(*qkey)) {
        const auto [start, vend] = json_member_value_span(s, sep, is_token_boundary);
        if (vend > start) {
          out.append(s.substr(pos, start - pos));
          out += kRedacted;
          pos = vend;
          continue;
        }
      }
    }
    out.append(s.substr(pos, sep + 1 - pos));
    pos = sep + 1;
  }
  return out;
}

std::string pass_home_folders(std::string_view s, std::string_view home) {
  // A home of "/" (or a relative one) would swallow every path; only a real folder counts.
  if (home.size() < 2 || home.front() != '/') home = {};
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t from = std::string_view::npos;
    if (s.compare(i, 7, "/Users/") == 0 || s.compare(i, 9, "C:\\Users\\") == 0) {
      from = i;
    } else if (s.compare(i, 6, "/home/") == 0 && i + 6 < s.size() &&
               token_end(s, i + 6) > i + 6) {
      from = i;
    } else if (!home.empty() && s.compare(i, home.size(), home) == 0) {
      const std::size_t after = i + home.size();
      if (after == s.size() || s[after] == '/' || token_end(s, after) == after) from = after;
    }
    if (from != std::string_view::npos) {
      out += kRedacted;
      i = token_end(s, from);
      continue;
    }
    const std::size_t n = char_len_at(s, i);
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view env_home() {
  const char* h = std::getenv("HOME");
  return h ? std::string_view(h) : std::string_view();
}

}  // namespace

std::string redact_graph_text(std::string_view text) { return redact_graph_text(text, env_home()); }

std::string redact_graph_text(std::string_view text, std::string_view home) {
  std::string s = pass_vendor_tokens(text);
  s = pass_bearer(s);
  s = pass_key_values(s);
  return pass_home_folders(s, home);
}

nlohmann::json redact_graph_value(const json& value) {
  if (value.is_string()) return redact_graph_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(redact_graph_value(v));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items())
      out[k] = is_sensitive_graph_key(k) ? json(std::string(kRedacted)) : redact_graph_value(v);
    return out;
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Projection divergence

nlohmann::ordered_json GraphProjectionDivergenceReport::to_json() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["raw_node_count"] = raw_node_count;
  j["indexed_node_count"] = indexed_node_count;
  j["read_model_node_count"] = read_model_node_count;
  j["registry_state_record_count"] = registry_state_record_count;
  j["raw_ids_missing_from_indexed_projection"] = raw_ids_missing_from_indexed_projection;
  j["raw_ids_missing_from_read_model"] = raw_ids_missing_from_read_model;
  j["registry_state_ids_missing_from_graph"] = registry_state_ids_missing_from_graph;
  j["duplicate_raw_node_ids"] = duplicate_raw_node_ids;
  j["dangling_edges"] = dangling_edges;
  return j;
}

namespace {

std::vector<std::string_view> sorted_unique(const std::vector<std::string>& ids) {
  std::vector<std::string_view> v(ids.begin(), ids.end());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::vector<std::string> minus(const std::vector<std::string_view>& a,
                               const std::vector<std::string_view>& b) {
  std::vector<std::string_view> diff;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
  return {diff.begin(), diff.end()};
}

}  // namespace

GraphProjectionDivergenceReport detect_graph_projection_divergence(
    const std::vector<std::string>& raw_ids, const std::vector<std::string>& indexed_ids,
    const std::vector<std::string>& read_model_ids,
    const std::vector<std::string>& registry_state_ids,
    const std::vector<GraphProjectionEdgeRef>& edges) {
  GraphProjectionDivergenceReport r;
  std::vector<std::string_view> raw_all(raw_ids.begin(), raw_ids.end());
  std::sort(raw_all.begin(), raw_all.end());
  for (std::size_t i = 1; i < raw_all.size(); ++i)
    if (raw_all[i] == raw_all[i - 1] &&
        (r.duplicate_raw_node_ids.empty() || r.duplicate_raw_node_ids.back() != raw_all[i]))
      r.duplicate_raw_node_ids.emplace_back(raw_all[i]);
  raw_all.erase(std::unique(raw_all.begin(), raw_all.end()), raw_all.end());
  const auto indexed = sorted_unique(indexed_ids);
  // The store's report passes one list for both (every indexable node is in its read model).
  const auto read_model = &read_model_ids == &indexed_ids ? indexed : sorted_unique(read_model_ids);
  const auto registry = sorted_unique(registry_state_ids);
  r.raw_ids_missing_from_indexed_projection = minus(raw_all, indexed);
  r.raw_ids_missing_from_read_model = minus(raw_all, read_model);
  r.registry_state_ids_missing_from_graph = minus(registry, read_model);
  auto known = [&](const std::string& id) {
    return std::binary_search(read_model.begin(), read_model.end(), std::string_view(id));
  };
  for (const auto& e : edges)
    if (!known(e.from) || !known(e.to)) r.dangling_edges.push_back(e.edge_id);
  r.raw_node_count = raw_all.size();
  r.indexed_node_count = indexed.size();
  r.read_model_node_count = read_model.size();
  r.registry_state_record_count = registry.size();
  const bool review = !r.duplicate_raw_node_ids.empty() ||
                      !r.raw_ids_missing_from_indexed_projection.empty() ||
                      !r.raw_ids_missing_from_read_model.empty() ||
                      !r.registry_state_ids_missing_from_graph.empty() || !r.dangling_edges.empty();
  r.status = review ? "review" : "pass";
  return r;
}

}  // namespace graph_index
