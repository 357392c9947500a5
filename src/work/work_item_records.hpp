// The work-item commands that append to a startup's graph: creating a work item or a follow-up,
// remembering an action, attaching evidence and closing. None edits a stored node; each
// appends nodes and edges through the graph store, in order and without rollback, so a failure
// part-way leaves what was appended before it.
//
// Ids made from the clock ("…-{ms}-{slug}") get "-2", "-3", … when the id is stored already
// (capture::append_with_fresh_id); results and edges carry the id that was written. Every
// command logs one info event (target "workitem") on success and nothing on failure.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "graph/capture.hpp"
#include "work/work_items.hpp"

namespace work_items {

struct NewWorkItem {
  std::string startup_id;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> domain;
  std::optional<std::string> source_kind;
  std::optional<std::string> risk;
};

// The manual work item node as written. Errors: "title required", the store's text.
std::expected<nlohmann::json, std::string> workitem_create(capture::GraphStore& store,
                                                           const NewWorkItem& item,
                                                           const Clock& clock = {});

// Logs that the work items were opened from `origin` ("unknown" when absent). Never fails.
void workitem_opened(const std::string& startup_id, const std::optional<std::string>& origin);

struct RememberedAction {
  std::string startup_id;
  std::string work_item_id;
  std::string action_kind;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> artifact_title;
  std::optional<std::string> artifact_body;
  std::optional<std::string> artifact_type;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_pane_id;
  std::optional<std::string> transcript_path;
  std::optional<std::string> runner_bridge_receipt_id;
  std::optional<std::string> runner_bridge_status;
  std::optional<std::string> runner_bridge_runner;
  std::optional<std::string> runner_bridge_executor;
  std::optional<bool> runner_bridge_can_execute;
  std::optional<std::vector<std::string>> runner_bridge_blocked_stages;
};

// {action, artifact (or null), edges, status_after}. Errors, in this order: "action title
// required", "runner_bridge_status must be blocked, planned, simulated, delivered, or failed:
// {status}", "work item not found", the store's text.
std::expected<nlohmann::json, std::string> workitem_remember_action(capture::GraphStore& store,
                                                                    const RememberedAction& action,
                                                                    const Clock& clock = {});

// {action, edges, status_after "closed"}. Errors: "work item not found", the store's text.
std::expected<nlohmann::json, std::string> workitem_close(capture::GraphStore& store,
                                                          const std::string& startup_id,
                                                          const std::string& work_item_id,
                                                          const std::optional<std::string>& note,
                                                          const Clock& clock = {});

struct NewEvidence {
  std::string startup_id;
  std::string work_item_id;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> uri;
  std::optional<std::string> evidence_kind;
};

// The title of evidence: the trimmed title cut to 200 characters, else the last piece of the
// trimmed uri, else "Attached evidence".
std::string evidence_title(const std::optional<std::string>& title, std::string_view trimmed_uri);
// The kind of evidence: trimmed, lower-cased, only a-z 0-9 "-" "_", at most 40; "note" when
// nothing is left.
std::string evidence_kind(const std::optional<std::string>& kind);

// {artifact, edges, status_after "context_ready"}. Errors, in this order: "work item not
// found", "evidence title or path required", "evidence path/url or note required", the
// store's text.
std::expected<nlohmann::json, std::string> workitem_attach_evidence(capture::GraphStore& store,
                                                                    const NewEvidence& evidence,
                                                                    const Clock& clock = {});

struct NewFollowUp {
  std::string startup_id;
  std::string parent_work_item_id;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> domain;
  std::optional<std::string> source_kind;
  std::optional<std::string> risk;
};

// {action, edges, followup, status_after "remembered"}. Errors: "follow-up title required",
// "parent work item not found", the store's text.
std::expected<nlohmann::json, std::string> workitem_create_followup(capture::GraphStore& store,
                                                                    const NewFollowUp& followup,
                                                                    const Clock& clock = {});

}  // namespace work_items
