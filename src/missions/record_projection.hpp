// The graph mirror of the records repository operations store.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "graph/capture.hpp"
#include "missions/records.hpp"

namespace parallel_mission {

// Takes the whole receipts file beside the one receipt it concerns; success carries no value and
// failure is a message string.
std::expected<void, std::string> remember_merge_receipt_recorded(capture::GraphStore& store,
    const std::filesystem::path& repo_root, const MissionControlMergeReceiptsFile& file,
    const MissionControlMergeReceipt& receipt);
// Same contract as the merge form, for a cleanup receipt and the file that holds it.
std::expected<void, std::string> remember_worktree_cleanup_receipt_recorded(capture::GraphStore& store,
    const std::filesystem::path& repo_root, const MissionControlWorktreeCleanupReceiptsFile& file,
    const MissionControlWorktreeCleanupReceipt& receipt);
// Unlike the two receipt forms, this one gets a state path as text and no loaded runs file.
std::expected<void, std::string> remember_verification_command_recorded(capture::GraphStore& store,
    const std::filesystem::path& repo_root, std::string_view state_path,
    const MissionControlVerificationRunRecord& record);

}  // namespace parallel_mission
