#include "graph/graph_line_fast.hpp"

#include <simdjson.h>

#include <cstring>
#include <vector>

namespace graph_index {
namespace {

using json = nlohmann::json;
namespace dom = simdjson::dom;

// Copies a simdjson element into nlohmann's types; false when the copy would not match what
// nlohmann's own parser makes of the same text.
bool copy_value(dom::element e, json& out) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      out = json::object();
      auto& map = out.get_ref<json::object_t&>();
      for (const auto field : dom::object(e)) {
        // Stored lines come out of nlohmann with keys in ascending order, so the end is
        // almost always the right hint; a repeated key overwrites, as nlohmann's parser does.
        json value;
        if (!copy_value(field.value, value)) return false;
        map.insert_or_assign(map.end(), std::string(field.key), std::move(value));
      }
      return true;
    }
    case dom::element_type::ARRAY: {
      out = json::array();
      auto& vec = out.get_ref<json::array_t&>();
      const dom::array arr(e);
      vec.reserve(arr.size());
      for (const auto child : arr) {
        vec.emplace_back();
        if (!copy_value(child, vec.back())) return false;
      }
      return true;
    }
    case dom::element_type::STRING:
      out = std::string(std::string_view(e.get_string().value_unsafe()));
      return true;
    case dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      // nlohmann keeps "0" unsigned and "-0" signed; simdjson makes both the same zero.
      if (v == 0) return false;
      if (v > 0) out = static_cast<std::uint64_t>(v);
      else out = v;
      return true;
    }
    case dom::element_type::UINT64: out = e.get_uint64().value_unsafe(); return true;
    case dom::element_type::DOUBLE: out = e.get_double().value_unsafe(); return true;
    case dom::element_type::BOOL: out = e.get_bool().value_unsafe(); return true;
    case dom::element_type::NULL_VALUE: out = nullptr; return true;
  }
  return false;
}

struct LineParser {
  dom::parser parser;
  std::vector<char> buffer;  // the line plus the padding simdjson reads past its end
};

// A thread's parser keeps the buffers of the longest line it saw; past this size a line gets
// buffers of its own, freed with it, so one huge line does not pin them for the thread's life.
constexpr std::size_t kKeptLineBytes = 1 << 20;

std::optional<json> parse_with(LineParser& lp, std::string_view text) {
  const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (lp.buffer.size() < need) lp.buffer.resize(std::max(need, lp.buffer.size() * 2));
  std::memcpy(lp.buffer.data(), text.data(), text.size());
  std::memset(lp.buffer.data() + text.size(), ' ', simdjson::SIMDJSON_PADDING);
  auto parsed = lp.parser.parse(lp.buffer.data(), text.size(), false);
  if (parsed.error()) return std::nullopt;
  json out;
  if (!copy_value(parsed.value_unsafe(), out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<json> fast_parse_value(std::string_view text) {
  if (text.size() > kKeptLineBytes) {
    LineParser once;
    return parse_with(once, text);
  }
  thread_local LineParser lp;
  return parse_with(lp, text);
}

}  // namespace graph_index
