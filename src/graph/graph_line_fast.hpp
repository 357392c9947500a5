// The store's line reading shared by its readers: the split of a JSON Lines text into lines,
// and the fast path of the JSON Lines parser (simdjson's DOM parser, its tree copied into
// nlohmann::json values). Part of graph_index; only the graph folder includes it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace graph_index {

// One line of a JSON Lines text.
struct TextLine {
  std::string_view text;  // without its "\n", and without a "\r" just before that "\n"
  std::size_t end;        // where `text` ends in the whole text
};

// The line starting at `pos` (< text.size()), and `pos` moved past its line feed (or to the
// end). Every reader of store files splits them this way, so they agree on every line.
inline TextLine next_line(std::string_view text, std::size_t& pos) noexcept {
  const std::size_t nl = text.find('\n', pos);
  std::size_t end = nl == std::string_view::npos ? text.size() : nl;
  if (nl != std::string_view::npos && end > pos && text[end - 1] == '\r') --end;
  const TextLine line{text.substr(pos, end - pos), end};
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  return line;
}

// The value of `text` (one trimmed line, already within the nesting cap), exactly as
// nlohmann::json::parse would build it: same types, same numbers, the last of duplicate keys.
// nullopt when simdjson rejects the text or the result could differ (a zero integer, whose
// sign simdjson does not keep); the caller then parses it the exact, slow way, so error
// messages never come from here. Thread-safe: each thread keeps its own parser.
std::optional<nlohmann::json> fast_parse_value(std::string_view text);

}  // namespace graph_index
