// The `body` texts of the mission graph nodes: one labelled line per present field, list fields
// joined on one line, the whole capped in characters by compact_multiline. Pure; never fail.
#pragma once

#include <string>

#include "missions/records.hpp"

namespace parallel_mission {

std::string merge_receipt_body(const MissionControlMergeReceipt& r);           // 3000
std::string reissue_event_body(const MissionControlReissueEvent& r);           // 3000
std::string learning_event_body(const MissionControlLearningEvent& r);         // 5000
std::string merge_decision_body(const MissionControlMergeDecision& r);         // 3000
std::string review_finding_body(const MissionControlReviewFinding& r);         // 4000
std::string registry_worker_body(const MissionControlRegistryWorker& r);       // 3000
std::string review_snapshot_body(const MissionControlReviewSnapshot& r);       // 3000
std::string human_acceptance_body(const MissionControlHumanAcceptance& r);     // 5000
std::string verification_run_body(const MissionControlVerificationRunRecord& r);  // 4000
std::string execution_receipt_body(const MissionControlExecutionReceipt& r);   // 4000
std::string external_approval_body(const MissionControlExternalApproval& r);   // 4000
std::string completion_run_body(const MissionControlCompletionRun& r);         // 4000
std::string worktree_cleanup_receipt_body(const MissionControlWorktreeCleanupReceipt& r);  // 3000

}  // namespace parallel_mission
