// The field rules every mission record draft goes through, and the identifier of each record
// kind. Pure functions of their arguments; any thread.
//
// Texts are trimmed of Unicode white space before any test and their limits count UTF-8 bytes
// of the trimmed text. The messages name "completion-control", "review snapshot" or "review
// finding" whatever kind of record is being made: the panel shows them as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "missions/records.hpp"

namespace parallel_mission {

// ---- Validators ---------------------------------------------------------------------------------

// The trimmed text; "completion-control {label} is required" when nothing is left,
// "completion-control {label} must be {max} bytes or less" past the limit.
std::expected<std::string, std::string> validate_completion_text(std::string_view value, std::string_view label,
                                                                 std::size_t max_bytes);

// Absent or blank gives none; anything else as validate_completion_text (so only the length
// message can occur).
std::expected<std::optional<std::string>, std::string> validate_optional_completion_text(
    const std::optional<std::string>& value, std::string_view label, std::size_t max_bytes);

// More than `max_items` items (blank ones counted): "completion-control {label} list must be
// {max} items or fewer". Blank items are dropped, the others go through
// validate_completion_text in order; the first failure is the answer.
std::expected<std::vector<std::string>, std::string> validate_completion_text_list(
    const std::vector<std::string>& items, std::string_view label, std::size_t max_items, std::size_t max_bytes);

// The trimmed id of a completion run or worker packet: 1 to 160 bytes of ASCII letters,
// digits, ".", "_" and "-", first a letter or digit, no ".." (a final "." is allowed); else
// "completion-control run id must be a safe single path segment".
std::expected<std::string, std::string> validate_completion_run_id(std::string_view value);

// Absent or blank gives none; otherwise as validate_completion_run_id but at most 160 bytes
// and not ending in "."; else "Davedaz Udedizo review snapshot {label} must be a safe single
// path segment".
std::expected<std::optional<std::string>, std::string> validate_optional_review_snapshot_id(
    const std::optional<std::string>& value, std::string_view label);

// 1 to 80 bytes of ASCII letters, digits, "-" and "_", case kept; else "Davedaz Udedizo review
// snapshot status must be a short slug".
std::expected<std::string, std::string> validate_review_snapshot_status(std::string_view value);

// 1 to 20 items, each a required text of at most 2000 bytes labelled "review finding evidence"
// (a blank item fails); "Davedaz Udedizo review finding requires at least one evidence item",
// "Davedaz Udedizo review finding evidence list must be 20 items or fewer".
std::expected<std::vector<std::string>, std::string> validate_review_finding_evidence(
    const std::vector<std::string>& items);

// A JSON object whose compact text has at most 80000 bytes: "Davedaz Udedizo review snapshot
// payload must be a JSON object", "... payload is not JSON: {}", "... payload must be 80000
// bytes or less". The payload itself is stored unchanged.
inline constexpr std::size_t kMaxPayloadBytes = 80000;
std::expected<void, std::string> validate_review_snapshot_payload(const nlohmann::json& payload);

// "low", "medium", "high" or "critical"; else "unknown Davedaz Udedizo external approval risk
// level: {trimmed}".
std::expected<std::string, std::string> validate_external_approval_risk_level(std::string_view value);

// One of the eight action kinds; else "unknown Davedaz Udedizo external approval action kind:
// {trimmed}".
std::expected<std::string, std::string> validate_external_approval_action_kind(std::string_view value);

// The trimmed value when it is exactly one of `allowed`; else `unknown_prefix` followed by the
// trimmed value.
std::expected<std::string, std::string> validate_one_of(std::string_view value,
                                                        std::span<const std::string_view> allowed,
                                                        std::string_view unknown_prefix);

// Absent or blank gives none; otherwise 7 to 64 hexadecimal digits, returned in lower case;
// else "Davedaz Udedizo merge commit must be a short or full git hash".
std::expected<std::optional<std::string>, std::string> validate_merge_commit(const std::optional<std::string>& value);

// ---- Identifiers ---------------------------------------------------------------------------------
// Each takes the segment inputs (validated, trimmed), the creation time and the envelope as read,
// before the new record is added, and never fails. A base taken by a record of the file gets
// the first free of "-2" to "-99", then "-overflow" unchecked.

// `base` made unique among `records` by the rule above.
template <class Record>
std::string unique_id_among(std::string base, const std::vector<Record>& records) {
  std::unordered_set<std::string_view> taken;
  taken.reserve(records.size());
  for (const auto& r : records) taken.insert(r.id);
  if (!taken.contains(base)) return base;
  for (int n = 2; n <= 99; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!taken.contains(candidate)) return candidate;
  }
  return base + "-overflow";
}

// "run-{ms}-{title slug}" (slug fallback "untitled", at most 42).
std::string unique_completion_run_id(std::string_view title, std::int64_t created_at_ms,
                                     const MissionControlCompletionRunsFile& existing);
// "reissue-{kind}-{worker or "all"}-{ms}".
std::string unique_reissue_event_id(std::string_view kind, const std::optional<std::string>& worker_id,
                                    std::int64_t created_at_ms, const MissionControlReissueEventsFile& existing);
// "learning-{kind}-{ms}".
std::string unique_learning_event_id(std::string_view kind, std::int64_t created_at_ms,
                                     const MissionControlLearningEventsFile& existing);
// "merge-{status}-{ms}".
std::string unique_merge_decision_id(std::string_view status, std::int64_t created_at_ms,
                                     const MissionControlMergeDecisionsFile& existing);
// "review-finding-{source}-{worker or "all"}-{ms}".
std::string unique_review_finding_id(std::string_view source, const std::optional<std::string>& worker_id,
                                     std::int64_t created_at_ms, const MissionControlReviewFindingsFile& existing);
// "merge-receipt-{status}-{ms}".
std::string unique_merge_receipt_id(std::string_view status, std::int64_t created_at_ms,
                                    const MissionControlMergeReceiptsFile& existing);
// "snap-{kind}-{worker or "global"}-{ms}".
std::string unique_review_snapshot_id(std::string_view kind, const std::optional<std::string>& worker_id,
                                      std::int64_t created_at_ms, const MissionControlReviewSnapshotsFile& existing);
// "acceptance-{status}-{target kind}-{ms}".
std::string unique_human_acceptance_id(std::string_view status, std::string_view target_kind,
                                       std::int64_t created_at_ms, const MissionControlHumanAcceptancesFile& existing);
// "execution-receipt-{status}-{action kind}-{ms}".
std::string unique_execution_receipt_id(std::string_view status, std::string_view action_kind,
                                        std::int64_t created_at_ms, const MissionControlExecutionReceiptsFile& existing);
// "external-approval-{status}-{action kind}-{ms}".
std::string unique_external_approval_id(std::string_view status, std::string_view action_kind,
                                        std::int64_t created_at_ms, const MissionControlExternalApprovalsFile& existing);
// "worktree-cleanup-{worker id}-{status}-{ms}".
std::string unique_worktree_cleanup_receipt_id(std::string_view worker_id, std::string_view status,
                                               std::int64_t created_at_ms,
                                               const MissionControlWorktreeCleanupReceiptsFile& existing);
// "verification-run-{status segment}-{ms}-{FNV-1a of the trimmed command, 16 hex}". `status` may
// be the status text or its segment (segmenting a segment changes nothing).
std::string unique_verification_run_id(std::string_view status, std::string_view command,
                                       std::int64_t created_at_ms, const MissionControlVerificationRunsFile& existing);

}  // namespace parallel_mission
