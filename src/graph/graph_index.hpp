// Graph records: validation of node and edge records, the JSON Lines line parser and the
// inspection that sorts a file's lines into usable and quarantined, and the redaction applied
// to graph text before it leaves the local store. Everything here is pure: no files, no clock.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace graph_index {

// ---------------------------------------------------------------------------------------------
// Errors

enum class ErrorKind {
  EmptyLine,
  InvalidJson,
  NotAnObject,
  Missing,
  WrongType,
  UnsupportedSchemaVersion,
  BadNodeType,
  BadEdgeKind,
  BadProvenance,
  ConfirmedWithoutEvidence,
};

// One validation or parse failure; `message()` is the text callers pass on unchanged.
struct GraphIndexError {
  ErrorKind kind;
  std::string detail;           // the key, the rejected value or the parser's message
  std::uint64_t number = 0;     // UnsupportedSchemaVersion only

  static GraphIndexError empty_line() { return {ErrorKind::EmptyLine, {}}; }
  static GraphIndexError invalid_json(std::string msg) { return {ErrorKind::InvalidJson, std::move(msg)}; }
  static GraphIndexError not_an_object() { return {ErrorKind::NotAnObject, {}}; }
  static GraphIndexError missing(std::string key) { return {ErrorKind::Missing, std::move(key)}; }
  static GraphIndexError wrong_type(std::string key) { return {ErrorKind::WrongType, std::move(key)}; }
  static GraphIndexError unsupported_schema(std::uint64_t v) {
    return {ErrorKind::UnsupportedSchemaVersion, {}, v};
  }
  static GraphIndexError bad_node_type(std::string v) { return {ErrorKind::BadNodeType, std::move(v)}; }
  static GraphIndexError bad_edge_kind(std::string v) { return {ErrorKind::BadEdgeKind, std::move(v)}; }
  static GraphIndexError bad_provenance(std::string v) { return {ErrorKind::BadProvenance, std::move(v)}; }
  static GraphIndexError confirmed_without_evidence() {
    return {ErrorKind::ConfirmedWithoutEvidence, {}};
  }

  std::string message() const;
  bool operator==(const GraphIndexError&) const = default;
};

template <class T>
using Result = std::expected<T, GraphIndexError>;

// ---------------------------------------------------------------------------------------------
// Records

inline constexpr std::string_view kNodeTypes[] = {
    "identity", "structure", "issue", "flow", "metric", "change", "work_item", "action",
    "artifact", "evidence", "approval", "execution_receipt", "verification_receipt", "learning",
    "human_acceptance", "decision", "policy", "customer", "demand_signal", "event", "record",
    "proposed_action", "action_receipt", "assistant_turn", "document"};

inline constexpr std::string_view kEdgeKinds[] = {
    "triggers", "fixed_by", "mentions", "produced", "verifies", "caused_by", "blocked_by",
    "belongs_to", "supersedes", "relates_to", "answered_by", "resulted_in", "created_from",
    "derived_from", "conflicts_with", "requires_approval", "depends", "relates", "blocks"};

inline constexpr std::size_t kMaxDomainBytes = 40;

// The validated view of a node record (owned copies).
struct IndexableNode {
  std::uint64_t schema_version = 1;
  std::string node_id, startup_id, node_type, provenance, created_at;
  std::string title;  // as stored, not trimmed
  std::optional<std::string> domain, body;
  std::optional<std::string> source, occurred_at;  // from the evidence object
  std::optional<std::string> evidence_json;        // compact text of the evidence object
  std::string raw_json;                            // compact text of the whole record
};

struct IndexableEdge {
  std::uint64_t schema_version = 1;
  std::string edge_id, from, to, kind, provenance;
  std::string startup_id;  // resolved: the caller's, the record's, or from the endpoints
  std::optional<std::string> created_at;  // after the fall-back to evidence.occurred_at
  std::optional<std::string> source, occurred_at, evidence_json;
  std::string raw_json;
};

// Validates a node record without changing it. The first failing check decides the error.
Result<IndexableNode> normalize_node(const nlohmann::json& record);
// Validates an edge record. `startup_id` is the startup whose edge file the record belongs to;
// when given, the record's own `startup_id` key is not read.
Result<IndexableEdge> normalize_edge(const nlohmann::json& record,
                                     std::optional<std::string_view> startup_id = std::nullopt);

// The same verdicts as normalize_node / normalize_edge without building the view; for readers
// that only need to know whether a parsed line is usable. `node_id` / `edge_id` is returned.
Result<std::string_view> check_node(const nlohmann::json& record);
Result<std::string_view> check_edge(const nlohmann::json& record,
                                    std::optional<std::string_view> startup_id = std::nullopt);

// Field readers (on the record's object, or the evidence object).
Result<std::optional<std::string>> optional_str(const nlohmann::json& object, std::string_view key);
Result<std::string> required_nonempty_str(const nlohmann::json& object);  // reads `title`
Result<std::string> required_provenance(const nlohmann::json& object);
// Absent or null: no evidence (nullptr); an object: that object; anything else: WrongType.
Result<const nlohmann::json*> evidence_object(const nlohmann::json& object);
Result<std::optional<std::string>> evidence_field(const nlohmann::json* evidence,
                                                  std::string_view key);
Result<std::optional<std::string>> evidence_json(const nlohmann::json* evidence);

// Compact JSON: no white space, keys in ascending byte order, only '"', '\\' and U+0000..U+001F
// escaped, UTF-8 written as is. Fails with InvalidJson for strings that are not UTF-8.
Result<std::string> compact_json(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------------
// Lines and inspection

// Unicode white space (the White_Space property) and trimming by it.
bool is_unicode_space(char32_t c) noexcept;
std::string_view trim_unicode_space(std::string_view s) noexcept;

// One JSON Lines line: trimmed, then exactly one JSON value. EmptyLine or InvalidJson.
// Well-formed lines go through simdjson; the rest, and every error, through nlohmann.
Result<nlohmann::json> parse_jsonl_value(std::string_view line);
// The same without the fast path: nlohmann alone. The reference the fast path must match.
Result<nlohmann::json> parse_jsonl_value_exact(std::string_view line);

// Lines of a text: cut at each "\n", a "\r" before it dropped; a last piece without "\n" is a
// line only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

struct GraphJsonlQuarantineRecord {
  std::string record_kind;  // "node" or "edge"
  std::string source_path;
  std::uint64_t line_number = 0;
  std::string error;
  std::string redacted_excerpt;
  nlohmann::ordered_json to_json() const;
  bool operator==(const GraphJsonlQuarantineRecord&) const = default;
};

struct GraphJsonlInspection {
  std::string record_kind;
  std::string source_path;
  std::uint64_t line_count = 0;
  std::uint64_t raw_record_count = 0;
  std::uint64_t valid_count = 0;
  std::uint64_t quarantined_count = 0;
  std::uint64_t unknown_schema_count = 0;
  std::uint64_t missing_required_count = 0;
  std::uint64_t partial_write_count = 0;
  std::vector<std::string> duplicate_record_ids;
  std::vector<std::string> raw_record_ids;
  std::vector<std::string> indexable_record_ids;
  std::vector<GraphJsonlQuarantineRecord> quarantined_records;
  nlohmann::ordered_json to_json() const;
};

GraphJsonlInspection inspect_node_jsonl_lines(std::string_view source_path, std::string_view text);
GraphJsonlInspection inspect_edge_jsonl_lines_for_startup(
    std::string_view source_path, std::string_view text,
    std::optional<std::string_view> startup_id);

// The inspection of a text together with the records of its valid lines (each parsed once),
// as the graph store's readers need both. With `want_report` false only `records` is filled.
struct InspectedText {
  GraphJsonlInspection inspection;
  std::vector<nlohmann::json> records;
};
// `keep_records` false parses and checks every line as usual but keeps none of the records
// (the report alone), so a report over a large file never holds its records at once.
InspectedText inspect_and_collect(bool edges, std::string_view source_path, std::string_view text,
                                  std::optional<std::string_view> startup_id, bool want_report,
                                  bool keep_records = true);

// Excerpts of quarantined lines are this many characters long at most.
inline constexpr std::size_t kExcerptChars = 240;
// The redacted first characters of a line: redaction runs on a wider window first, so a token
// cut by the excerpt's end is still recognised and never shows its start.
std::string redacted_excerpt(std::string_view line);

// ---------------------------------------------------------------------------------------------
// Redaction

inline constexpr std::string_view kRedacted = "[REDACTED]";

bool is_token_boundary(char32_t c) noexcept;
bool is_sensitive_graph_key(std::string_view key);

// The passes other output redactors share. Each is one linear walk; `boundary` says which
// characters end a token (an ill-formed byte never does).
using TokenBoundary = bool (*)(char32_t) noexcept;
// Offset of the first boundary character at or after `pos`; the text's size when there is none.
std::size_t boundary_token_end(std::string_view text, std::size_t pos, TokenBoundary boundary) noexcept;
// A token starting with "sk-ant-", "sk-", "ghp_" or "github_pat_" (tried in that order, the first
// that matches alone deciding), at any position and inside words too, becomes "[REDACTED]" when
// it is at least 8 bytes longer than its prefix.
std::string redact_vendor_tokens(std::string_view text, TokenBoundary boundary);
// "bearer " in any ASCII case followed by a token of at least 8 bytes: the keyword stays as it
// stands, the token becomes "[REDACTED]".
std::string redact_bearer_tokens(std::string_view text, TokenBoundary boundary);
// ASCII letters, digits, ".", "-" and "_": what an unquoted `key=value` key is made of.
bool is_key_char(char c) noexcept;
// ASCII letters lower-cased and every "-" turned into "_".
std::string normalise_key(std::string_view key);
// The key of the quoted JSON member whose ":" is at `sep` (`"password": ...`), if there is one.
std::optional<std::string_view> quoted_key_before(std::string_view text, std::size_t sep);
// [first, last) of that member's value: a string's content, a whole object or array, else the
// token up to the next boundary. Empty when nothing follows.
std::pair<std::size_t, std::size_t> json_member_value_span(std::string_view text, std::size_t sep,
                                                           TokenBoundary boundary);

// Replaces vendor tokens, bearer credentials, values of sensitive keys (`key=value`,
// `key: value`, and quoted keys such as `"password": "..."`) and home-folder paths by
// "[REDACTED]". The home rule covers /Users/<name>, C:\Users\<name>, /home/<name> and the
// running $HOME; the overload takes the home folder explicitly (empty: none).
std::string redact_graph_text(std::string_view text);
std::string redact_graph_text(std::string_view text, std::string_view home);
// Strings redacted as text; a sensitive key's value, whatever it is, becomes "[REDACTED]".
nlohmann::json redact_graph_value(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------------
// Projection divergence

// The only parts of an edge the divergence check looks at.
struct GraphProjectionEdgeRef {
  std::string edge_id, from, to;
};

struct GraphProjectionDivergenceReport {
  std::string status = "pass";  // "pass" or "review"
  std::uint64_t raw_node_count = 0;  // distinct ids of each list
  std::uint64_t indexed_node_count = 0;
  std::uint64_t read_model_node_count = 0;
  std::uint64_t registry_state_record_count = 0;
  std::vector<std::string> raw_ids_missing_from_indexed_projection;
  std::vector<std::string> raw_ids_missing_from_read_model;
  std::vector<std::string> registry_state_ids_missing_from_graph;
  std::vector<std::string> duplicate_raw_node_ids;
  std::vector<std::string> dangling_edges;
  nlohmann::ordered_json to_json() const;
};

// Compares the ids of raw lines, indexable records, the read model and a registry, and finds
// edges whose endpoints the read model lacks. Ids compare as bytes; set-derived lists come out
// in ascending byte order. Pure.
GraphProjectionDivergenceReport detect_graph_projection_divergence(
    const std::vector<std::string>& raw_ids, const std::vector<std::string>& indexed_ids,
    const std::vector<std::string>& read_model_ids,
    const std::vector<std::string>& registry_state_ids,
    const std::vector<GraphProjectionEdgeRef>& edges);

}  // namespace graph_index
