// Readers of JSON fields shared by the connector's modules: a missing or mistyped field reads as
// absent or empty, never as an error.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "graph/graph_index.hpp"

namespace connector {

inline std::string trimmed(std::string_view s) { return std::string(graph_index::trim_unicode_space(s)); }

inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline std::string str_of(const nlohmann::json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace connector
