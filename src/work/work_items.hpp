// A work item's history as the graph holds it: the nodes linked to it by activity edges, the
// status shown to the user, derived from that history, and the text rules every work-item
// record shares (readable id segments, cut command output).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "graph/capture.hpp"
#include "graph/work_item_rules.hpp"

namespace work_items {

// The clock of every work-item command; empty means the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point now_of(const Clock& clock);
// RFC 3339 UTC with whole seconds and "Z", and whole milliseconds since the epoch, of `t`.
std::string rfc3339(std::chrono::system_clock::time_point t);
std::string millis(std::chrono::system_clock::time_point t);

// Copies of the nodes linked to `work_item_id` by activity edges and of an activity type,
// each once, latest `created_at` first (byte order, stable; missing sorts last).
std::vector<nlohmann::json> work_item_activity(std::string_view work_item_id,
                                               const capture::RecordList& nodes,
                                               const capture::RecordList& edges);

// The same over the store's compact snapshots; only the linked nodes are made JSON values.
std::vector<nlohmann::json> work_item_activity(std::string_view work_item_id,
                                               const graph_record::List& nodes,
                                               const graph_record::List& edges);

// A work item's status given its activity (as returned above, newest first), and which edges
// and linked nodes make up that activity: the graph's rules, which its listings show as well.
using work_item_rules::derived_work_item_status;
using work_item_rules::is_activity_type;
using work_item_rules::link_rule;
using work_item_rules::LinkRule;

// The fixed 22-key object in which an activity node is shown; values of unexpected types take
// their defaults. Never fails.
nlohmann::json activity_summary(const nlohmann::json& node);

// The readable last segment of work-item, action and artifact ids: 1 to 48 characters of
// a-z, 0-9 and "-", never two "-" in a row nor one at either end; "untitled" when nothing is
// left.
std::string compact_slug(std::string_view text);

inline constexpr std::string_view kTruncatedSuffix = "\u2026\n[truncated]";
// `text` when it has at most `max_chars` characters (Unicode scalar values), else its first
// `max_chars` characters followed by kTruncatedSuffix.
std::string truncate_text(std::string_view text, std::size_t max_chars);

// The first node that is a "work_item" of `startup_id` with the id `work_item_id`, or null.
const nlohmann::json* find_work_item(const capture::RecordList& nodes, std::string_view startup_id,
                                     std::string_view work_item_id);

// The same over the store's compact snapshot.
std::optional<graph_record::Value> find_work_item(const graph_record::List& nodes,
                                                  std::string_view startup_id,
                                                  std::string_view work_item_id);

// The length in bytes of the Unicode white-space character at byte `i` of `s`, or 0 when
// another character (or a byte that starts none) is there.
std::size_t white_space_at(std::string_view s, std::size_t i) noexcept;

// The string at `key` of an object, or empty when missing or not a string.
std::string_view str_of(const nlohmann::json& value, std::string_view key);

// `graph_commands::edge_value` stamped by `clock`.
nlohmann::json edge_at(const Clock& clock, std::string_view startup_id, std::string_view from,
                       std::string_view kind, std::string_view to, std::string_view detail);

// {activity (summaries, newest first), status (derived), work_item_id}. Reads the whole graph
// through the store's caches; writes nothing. Error: "work item not found".
std::expected<nlohmann::json, std::string> workitem_timeline(capture::GraphStore& store,
                                                             const std::string& startup_id,
                                                             const std::string& work_item_id);

}  // namespace work_items
