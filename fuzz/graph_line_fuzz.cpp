// Fuzz entry for the graph line parser, record validation, inspection and redaction. Built
// with libFuzzer (fuzz/CMakeLists.txt) and replayed over the kept regression inputs by the unit
// tests, so both run exactly this function.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "graph/graph_index.hpp"
#include "support/text.hpp"

namespace graph_line_fuzz {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "graph_line_fuzz invariant failed: %s\n", what);
    std::abort();
  }
}

inline void same_verdict(const auto& full, const auto& quick, const char* what) {
  require(full.has_value() == quick.has_value(), what);
  if (!full) require(full.error() == quick.error(), what);
}

// Length of the character at s[i]: a well-formed UTF-8 sequence, or else one byte. The
// excerpt's own measure, restated through text:: rather than borrowed from the code under test.
inline std::size_t char_len(std::string_view s, std::size_t i) {
  for (std::size_t w = 1; w <= 4 && i + w <= s.size(); ++w)
    if (text::is_valid_utf8(s.substr(i, w))) return w;
  return 1;
}

inline std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t cut = 0;
  for (std::size_t k = 0; k < n && cut < s.size(); ++k) cut += char_len(s, cut);
  return s.substr(0, cut);
}

// Containers nested in `v`; the parser refuses lines past 128 so no recursive walk over a
// record can run out of stack. Recursing here is safe for that same reason.
inline std::size_t nesting(const nlohmann::json& v) {
  if (!v.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, nesting(e));
  return deepest + 1;
}

inline void check_inspection(const graph_index::GraphJsonlInspection& in, std::size_t lines) {
  require(in.line_count == lines, "line_count follows the line rule");
  require(in.valid_count + in.quarantined_count == in.line_count, "every line has one outcome");
  require(in.raw_record_count == in.raw_record_ids.size(), "raw count");
  require(in.valid_count == in.indexable_record_ids.size(), "valid count");
  require(in.partial_write_count + in.unknown_schema_count + in.missing_required_count <=
              in.quarantined_count,
          "counters only count quarantined lines");
  for (const auto& q : in.quarantined_records) {
    require(q.line_number >= 1 && q.line_number <= in.line_count, "line number in range");
    require(!q.error.empty(), "quarantine has a message");
  }
}

}  // namespace graph_line_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace graph_line_fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto value = graph_index::parse_jsonl_value(input)) {
    require(nesting(*value) <= 128, "the parser keeps its nesting cap");
    const auto node = graph_index::normalize_node(*value);
    same_verdict(node, graph_index::check_node(*value), "check_node agrees with normalize_node");
    if (node) {
      const auto back = graph_index::parse_jsonl_value(node->raw_json);
      require(back && *back == *value, "raw_json reads back as the record");
      require(node->raw_json.find('\n') == std::string::npos, "a stored line has no line feed");
    }
    const auto edge = graph_index::normalize_edge(*value);
    same_verdict(edge, graph_index::check_edge(*value), "check_edge agrees with normalize_edge");
    if (edge) {
      const auto back = graph_index::parse_jsonl_value(edge->raw_json);
      require(back && *back == *value, "an edge's raw_json reads back as the record");
    }
    same_verdict(graph_index::normalize_edge(*value, "acme"), graph_index::check_edge(*value, "acme"),
                 "check_edge agrees with normalize_edge for a file's startup");
    (void)graph_index::redact_graph_value(*value);
  }

  const std::size_t lines = graph_index::split_lines(input).size();
  const auto nodes = graph_index::inspect_node_jsonl_lines("fuzz.jsonl", input);
  check_inspection(nodes, lines);
  const auto collected = graph_index::inspect_and_collect(false, "fuzz.jsonl", input, std::nullopt, false);
  require(collected.records.size() == nodes.valid_count, "collected records match the report");
  check_inspection(graph_index::inspect_edge_jsonl_lines_for_startup("fuzz.jsonl", input, "acme"),
                   lines);

  const std::string redacted = graph_index::redact_graph_text(input, "/home/fuzz");
  const std::string excerpt = graph_index::redacted_excerpt(input);
  if (text::is_valid_utf8(input)) {
    require(text::is_valid_utf8(redacted), "redaction keeps UTF-8 whole");
    require(text::is_valid_utf8(excerpt), "excerpt keeps UTF-8 whole");
  }
  // The excerpt redacts a window rather than the whole line; whatever the window, it must show
  // exactly what redacting the whole line and then cutting would, or a secret cut short at the
  // window's end slips through unredacted.
  require(excerpt == first_chars(graph_index::redact_graph_text(input), graph_index::kExcerptChars),
          "the excerpt is the start of the whole line's redaction");
  return 0;
}
