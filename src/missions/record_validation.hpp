// Field validators shared by the record create routines and the repository operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "missions/records.hpp"

namespace parallel_mission {

std::expected<std::optional<std::string>, std::string> validate_optional_review_snapshot_id(
    const std::optional<std::string>& value, std::string_view label);
std::expected<std::string, std::string> validate_completion_text(std::string_view value,
    std::string_view label, std::size_t max_bytes);
// A verification run id for that status segment and time, made unique among the stored runs
// ("-2".."-99", then "-overflow").
std::string unique_verification_run_id(std::string_view status_segment, std::int64_t created_at_ms,
    const MissionControlVerificationRunsFile& existing);

}  // namespace parallel_mission
