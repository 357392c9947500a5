// The inner create routines of the two receipt kinds that repository operations record, the
// "was stored" message of a mirror that failed after the write, and the "newest record" rule.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "missions/records.hpp"
#include "missions/state_files.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

template <class File, class Record>
struct CreatedRecord {
  std::filesystem::path repo_root;  // resolved
  File file;                        // the envelope as written
  Record record;                    // the new record
};

// Validate, id, append, sort, write under the state-file lock; no graph, no event.
std::expected<CreatedRecord<MissionControlMergeReceiptsFile, MissionControlMergeReceipt>, std::string>
parallel_mission_merge_receipt_create_inner(paths::PathAllowlist& allowlist,
    const std::optional<std::string>& repo_root, const MissionControlMergeReceiptDraft& draft,
    const StateOptions& options = {});
std::expected<CreatedRecord<MissionControlWorktreeCleanupReceiptsFile, MissionControlWorktreeCleanupReceipt>, std::string>
parallel_mission_worktree_cleanup_receipt_create_inner(paths::PathAllowlist& allowlist,
    const std::optional<std::string>& repo_root, const MissionControlWorktreeCleanupReceiptDraft& draft,
    const StateOptions& options = {});

// "Davedaz Udedizo {label} record {id} was stored, but its graph mirror failed: {store error}"
std::string mirror_failed_message(std::string_view label, std::string_view id, std::string_view store_error);

// The greatest created_at_ms (updated_at_ms for completion runs); among equal times the record
// stored later, which newest-first stable order keeps earlier in the vector. Null when empty.
template <class Record>
const Record* newest_record(const std::vector<Record>& records) {
  const Record* best = nullptr;
  for (const auto& r : records) {
    if constexpr (std::is_same_v<Record, MissionControlCompletionRun>) {
      if (!best || r.updated_at_ms > best->updated_at_ms) best = &r;
    } else {
      if (!best || r.created_at_ms > best->created_at_ms) best = &r;
    }
  }
  return best;
}

}  // namespace parallel_mission
