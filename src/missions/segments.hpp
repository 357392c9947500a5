// Id segments, slugs and edges of the mission projection: the pieces every mission graph id and
// record id is built from. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace parallel_mission {

// The startup id every mission graph record is appended under.
inline constexpr std::string_view kMissionStartup = "mission-control";

// Lower-cased ASCII letters and digits, one "-" for every run of other characters, cut once it
// holds `max_len` bytes, "-" trimmed at both ends; `fallback` (as given) when nothing is left.
// Only ASCII letters and digits, U+0130 ("i" and a separator) and U+212A ("k") yield letters.
std::string safe_graph_segment(std::string_view text, std::string_view fallback,
                               std::size_t max_len);

// The same on the trimmed text without a maximum.
std::string mission_control_slug(std::string_view text, std::string_view fallback);

// The record-id segment of a work-item node id. The plain 96-byte segment while the whole
// segment fits in 96 bytes; a longer one keeps its first 87 bytes ("-" trimmed), "-" and the
// low 32 bits of FNV-1a of the whole id as 8 hex digits, so two long ids that share their first
// 96 bytes (dispatch-plan worker ids differ only in their tail) still get two node ids.
std::string record_id_segment(std::string_view id, std::string_view fallback);

// "mission-control/work_item/{kind_prefix}-{repo key}-{record_id_segment(id, fallback)}".
std::string work_item_node_id(const std::filesystem::path& repo_root, std::string_view kind_prefix,
                              std::string_view record_id, std::string_view fallback);

// One edge record between two mission graph nodes, under the startup id "mission-control":
// {schema_version 1, edge_id "{from}__{kind}__{to}", startup_id, from, to, kind, provenance
// "confirmed", evidence {source "veskel", detail, occurred_at}}. Checks nothing.
nlohmann::json mission_control_edge(std::string_view from, std::string_view kind, std::string_view to,
                                    std::string_view detail, std::string occurred_at);

// The repo key of mission graph ids: the 32-byte segment of the root's last component
// (fallback "repo"), "-", and the low 32 bits of FNV-1a of the root's display text as 8 hex
// digits. /tmp/repo gives repo-8b629fe8.
std::string mission_control_repo_key(const std::filesystem::path& repo_root);

}  // namespace parallel_mission
