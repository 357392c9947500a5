// The weekly work report: what one startup's graph recorded over a recent period, as figures
// and as a short Korean markdown text shown unchanged. Reads the whole graph; writes nothing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "graph/capture.hpp"
#include "work/work_items.hpp"

namespace work_report {

// Milliseconds since the epoch (UTC) of an RFC 3339 date and time with any offset ("T", "t"
// or a space between date and time; fractions below a millisecond dropped), or nothing when
// the text is not one.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// The node's time: its non-empty `evidence.occurred_at`, else its `created_at`, parsed; a
// non-empty occurred_at that does not parse gives no time (created_at is not tried).
std::optional<std::int64_t> node_ms(const nlohmann::json& node);
std::optional<std::int64_t> node_ms(graph_record::Value node);

// {by_domain, by_type, issues, markdown, shipped, startup_id, total} over the nodes of the
// startup dated at or after now minus `since_days` (clamped to 1..90; 7 when absent).
// Never fails.
nlohmann::json weekly_report(capture::GraphStore& store, const std::string& startup_id,
                             std::optional<std::int64_t> since_days,
                             const work_items::Clock& clock = {});

}  // namespace work_report
