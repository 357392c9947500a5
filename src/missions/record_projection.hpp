// The graph mirror of mission records: one work-item node per record, one action node per
// recorded event and the "created_from" edge from the action to its work item, all under the
// startup id "mission-control" (repositories told apart by the repo key inside the ids).
//
// The builders are pure and cannot fail. The remember operations append through the graph
// store only; every id is a function of the repo root and the record, and the store skips ids
// it holds, so projecting a record again appends nothing and succeeds. They stop at the first
// failure and return the store's text unchanged; what was appended before stays (a later
// projection of the same record adds only what is missing).
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "graph/capture.hpp"
#include "missions/records.hpp"

namespace parallel_mission {

// ---- Status maps ----------------------------------------------------------------------------------

// By substring, case-sensitive, first hit: "blocked", "fail", "unsafe" → "needs_user"; "ready",
// "passed", "accepted" → "in_progress"; else "new".
std::string_view review_snapshot_status_to_work_item_status(std::string_view status);
// "planned" → "in_progress"; "blocked", "failed" → "needs_user"; "executed", "cancelled" →
// "closed"; else "new" (exact).
std::string_view execution_receipt_status_to_work_item_status(std::string_view status);

// ---- Work-item nodes ------------------------------------------------------------------------------
// (repo root, the state path text as the envelope holds it, the record) → the node.

nlohmann::json merge_receipt_work_item_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                            const MissionControlMergeReceipt& receipt);
nlohmann::json reissue_event_work_item_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                            const MissionControlReissueEvent& event);
nlohmann::json learning_event_work_item_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                             const MissionControlLearningEvent& event);
nlohmann::json merge_decision_work_item_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                             const MissionControlMergeDecision& decision);
nlohmann::json review_finding_work_item_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                             const MissionControlReviewFinding& finding);
nlohmann::json review_snapshot_work_item_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                              const MissionControlReviewSnapshot& snapshot);
nlohmann::json human_acceptance_work_item_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                               const MissionControlHumanAcceptance& acceptance);
nlohmann::json verification_run_work_item_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                               const MissionControlVerificationRunRecord& run);
nlohmann::json execution_receipt_work_item_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                                const MissionControlExecutionReceipt& receipt);
nlohmann::json external_approval_work_item_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                                const MissionControlExternalApproval& approval);
nlohmann::json worktree_cleanup_receipt_work_item_node(const std::filesystem::path& repo_root,
                                                       std::string_view state_path,
                                                       const MissionControlWorktreeCleanupReceipt& receipt);

// The work-item id of the external approval `approval_id` of the repository: what the approval's
// own node carries and what an execution receipt's "requires_approval" edge points at.
std::string external_approval_work_item_id_from_id(const std::filesystem::path& repo_root,
                                                   std::string_view approval_id);

// ---- Completion runs: one work item per run, one action per create or update -----------------------

// "mission-control/work_item/completion-{repo key}-{run segment}".
nlohmann::json completion_run_work_item_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                             const MissionControlCompletionRun& run);
// "mission-control/action/{kind segment}-{repo key}-{run segment}-{16 hex}", the hash over the
// kind, id, status, phase and updated_at_ms.
nlohmann::json completion_run_action_node(const std::filesystem::path& repo_root, std::string_view state_path,
                                          const MissionControlCompletionRun& run, std::string_view action_kind);
// `action_kind`: "mission_control_completion_run_created" or "..._updated".
std::expected<void, std::string> remember_completion_run_event(capture::GraphStore& store,
                                                               const std::filesystem::path& repo_root,
                                                               std::string_view state_path,
                                                               const MissionControlCompletionRun& run,
                                                               std::string_view action_kind);

// ---- Recording one stored record ------------------------------------------------------------------
// The work-item node, the action node of the kind's event and the "created_from" edge; for an
// execution receipt naming an approval also the "requires_approval" edge to the approval's work
// item (whether or not that node exists). Errors: "node_id missing on Davedaz Udedizo graph
// record", or the graph store's text.

std::expected<void, std::string> remember_merge_receipt_recorded(capture::GraphStore& store,
                                                                 const std::filesystem::path& repo_root,
                                                                 const MissionControlMergeReceiptsFile& file,
                                                                 const MissionControlMergeReceipt& receipt);
std::expected<void, std::string> remember_worktree_cleanup_receipt_recorded(
    capture::GraphStore& store, const std::filesystem::path& repo_root,
    const MissionControlWorktreeCleanupReceiptsFile& file, const MissionControlWorktreeCleanupReceipt& receipt);
std::expected<void, std::string> remember_reissue_event_recorded(capture::GraphStore& store,
                                                                 const std::filesystem::path& repo_root,
                                                                 std::string_view state_path,
                                                                 const MissionControlReissueEvent& event);
std::expected<void, std::string> remember_learning_event_recorded(capture::GraphStore& store,
                                                                  const std::filesystem::path& repo_root,
                                                                  std::string_view state_path,
                                                                  const MissionControlLearningEvent& event);
std::expected<void, std::string> remember_merge_decision_recorded(capture::GraphStore& store,
                                                                  const std::filesystem::path& repo_root,
                                                                  std::string_view state_path,
                                                                  const MissionControlMergeDecision& decision);
std::expected<void, std::string> remember_review_finding_recorded(capture::GraphStore& store,
                                                                  const std::filesystem::path& repo_root,
                                                                  std::string_view state_path,
                                                                  const MissionControlReviewFinding& finding);
std::expected<void, std::string> remember_review_snapshot_saved(capture::GraphStore& store,
                                                                const std::filesystem::path& repo_root,
                                                                std::string_view state_path,
                                                                const MissionControlReviewSnapshot& snapshot);
std::expected<void, std::string> remember_human_acceptance_recorded(capture::GraphStore& store,
                                                                    const std::filesystem::path& repo_root,
                                                                    std::string_view state_path,
                                                                    const MissionControlHumanAcceptance& acceptance);
std::expected<void, std::string> remember_execution_receipt_recorded(capture::GraphStore& store,
                                                                     const std::filesystem::path& repo_root,
                                                                     std::string_view state_path,
                                                                     const MissionControlExecutionReceipt& receipt);
std::expected<void, std::string> remember_external_approval_recorded(capture::GraphStore& store,
                                                                     const std::filesystem::path& repo_root,
                                                                     std::string_view state_path,
                                                                     const MissionControlExternalApproval& approval);
std::expected<void, std::string> remember_verification_command_recorded(
    capture::GraphStore& store, const std::filesystem::path& repo_root, std::string_view state_path,
    const MissionControlVerificationRunRecord& record);

}  // namespace parallel_mission
