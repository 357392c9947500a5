// Reading a stored record alike in either form: a compact record of the store's snapshots or
// an nlohmann value (an argument, a record being written, a test's reference). Readers written
// once against these serve both, so a reader moved to the compact snapshots keeps its rules.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "graph/record.hpp"

namespace graph_record {

// The member `key` when it is a string.
inline std::optional<std::string_view> str_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}
inline std::optional<std::string_view> str_at(Value record, std::string_view key) {
  const Value m = record[key];
  if (!m.is_string()) return std::nullopt;
  return m.str();
}

// The string `key` of the record's evidence object.
inline std::optional<std::string_view> evidence_str(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  const auto ev = record.find("evidence");
  if (ev == record.end() || !ev->is_object()) return std::nullopt;
  return str_at(*ev, key);
}
inline std::optional<std::string_view> evidence_str(Value record, std::string_view key) {
  const Value ev = record["evidence"];
  if (!ev.is_object()) return std::nullopt;
  return str_at(ev, key);
}

inline bool is_object(const nlohmann::json& v) noexcept { return v.is_object(); }
inline bool is_object(Value v) noexcept { return v.is_object(); }

// The record as a JSON value: what a reader answers with.
inline const nlohmann::json& json_of(const nlohmann::json& v) noexcept { return v; }
inline nlohmann::json json_of(Value v) { return v.to_json(); }

}  // namespace graph_record
