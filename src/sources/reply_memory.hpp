// Reply memory: what the AI drafted, that the user approved sending it, and how the user
// changed the draft, each one node of the startup's graph ("action", "approval", "learning")
// linked by ids inside their evidence.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace capture {
class GraphStore;
}

namespace reply_memory {

// Each appends one node and answers {node_id}. The id is "{startup}/{draft|approval|learning}/
// {stamp}", with a suffix when a call of the same second took it already.

// Errors: "startup_id and body are required", "remember draft: {store error}".
std::expected<nlohmann::json, std::string> remember_reply_draft(
    capture::GraphStore& store, const std::string& startup_id, const std::string& source_node_id,
    const std::string& intent, const std::string& subject, const std::string& to,
    const std::string& body);

// Errors: "startup_id and approval_receipt_id are required", "remember approval: {}".
std::expected<nlohmann::json, std::string> remember_reply_approval(
    capture::GraphStore& store, const std::string& startup_id, const std::string& draft_node_id,
    const std::string& approval_receipt_id, const std::string& to, const std::string& subject);

// `edited` is whether the draft and the final text differ once both are trimmed.
// Errors: "startup_id and final_body are required", "remember correction: {}".
std::expected<nlohmann::json, std::string> remember_reply_correction(
    capture::GraphStore& store, const std::string& startup_id, const std::string& intent,
    const std::string& ai_draft, const std::string& final_body);

}  // namespace reply_memory
