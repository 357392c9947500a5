/*
 * Turns mission records such as merge receipts, approvals, findings and completion runs into JSON
 * graph nodes, and appends them to a graph store with the edges that join them. The
 * *_work_item_node functions describe the record itself and mostly go through work_item_node. The
 * remember_* functions add an action node for the event and pass both to record_event, which does
 * the writing in a fixed order. Completion runs assemble their two nodes by hand but share that
 * last step. No mutable state is kept here: the caller owns the store, and failures come back as
 * error strings in std::expected.
 */
#include "missions/record_projection.hpp"

#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "missions/bodies.hpp"
#include "missions/projection.hpp"
#include "missions/segments.hpp"
#include "missions/repo.hpp"
#include "support/hashing.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

// Serves as the startup_id inside the nodes, as the first segment of action node ids and as the
// startup passed to the store on each append. Those three have to agree, so use this constant
// rather than repeating the text.
const std::string kProjectionStartup = "mission-control";

// An empty optional becomes an explicit JSON null instead of a dropped key, so a reader finds the
// same set of keys whether or not the record had the value.
J opt(const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); }
// The integer overload keeps zero apart from absent: an exit code of 0 is written as 0, while a
// run without an exit code gives null.
J opt(const std::optional<std::int32_t>& v) { return v ? J(*v) : J(nullptr); }
// Small values stay exact integers: 1500 is written as 1500. The value 2^64, one past the largest
// 64-bit number, takes the second path and becomes the double 1.8446744073709552e19.
J wire_u128(const U128& v) {
  // Beyond 64 bits a double is all a JSON reader holds anyway.
  if (v.value <= std::numeric_limits<std::uint64_t>::max()) return static_cast<std::uint64_t>(v.value);
  // The cast rounds to the nearest representable double, so neighbouring values in this range can
  // come out equal.
  return static_cast<double>(v.value);
}
using text::display;

// `value`'s entry in `table` (exact comparison), or "new".
std::string_view mapped(std::string_view value,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  // Scans in table order, and the first equal key wins. The returned view comes from the table
  // entry, not from `value`. The callers' tables hold string literals, so the result stays valid
  // after the temporary table itself is gone.
  for (const auto& [from, to] : table)
    if (value == from) return to;
  // Reached for an unknown status, and also for one that differs only in case: "Merged" does not
  // match "merged" and gives "new".
  return "new";
}

// Folds a record's risk level into the three risks used on nodes. "critical" has no level of its
// own and joins "high". The comparison is exact, and a level that is not listed falls to "low",
// unlike completion runs, where an unlisted level becomes "medium".
std::string_view risk_of_level(std::string_view level) {
  if (level == "high" || level == "critical") return "high";
  if (level == "medium") return "medium";
  return "low";
}

// The parts every work-item node of a record shares; `meta` and `evidence_keys` add the kind's.
struct WorkItem {
  // The callers fill this struct with designated initializers, which C++ requires in declaration
  // order. Moving a field here therefore means reordering it in each caller as well.
  std::string node_id;
  // These views are not owned. The callers give them string literals or the results of the mapping
  // functions, which are literals too. `domain` is "ops" unless a caller overrides it, as
  // verification runs do with "dev".
  std::string_view status, risk, source_kind, mission_kind, domain = "ops";
  // Refers to the id inside the caller's record without copying it, so a WorkItem must not outlive
  // that record. The callers build it as a temporary argument, which keeps this true.
  const std::string& external_id;
  std::int64_t created_at_ms;
  // Keys that go at the top level of the node, next to the shared ones. They carry a
  // "mission_control_" prefix, which keeps them clear of shared keys such as "status" and
  // "source".
  J meta;
  std::string title, body;
  std::string_view detail;
  // Keys merged into the nested "evidence" object. They use short names without the prefix, so
  // they must avoid "source", "detail", "repo_root", "state_path" and "occurred_at".
  J evidence_keys;
};

// Takes the WorkItem by value, so the strings and JSON values can be moved into the node instead
// of copied. The record's creation time is formatted once and used for both "created_at" and the
// evidence's "occurred_at", which keeps the two identical.
J work_item_node(const fs::path& root, std::string_view state_path, WorkItem w) {
  const std::string created = mission_time_text(w.created_at_ms);
  J node = J::object();
  node["schema_version"] = 1;
  node["node_id"] = std::move(w.node_id);
  node["startup_id"] = kProjectionStartup;
  node["node_type"] = "work_item";
  node["status"] = w.status;
  node["risk"] = w.risk;
  // nlohmann::json reads a braced list as an object when each element is a two-item list that
  // starts with a string. This gives {"kind": ..., "external_id": ...}, not an array of arrays.
  node["source"] = {{"kind", w.source_kind}, {"external_id", w.external_id}};
  node["domain"] = w.domain;
  node["mission_control_kind"] = w.mission_kind;
  // Position matters if a key is ever reused: an entry here would replace a shared key set above,
  // such as "status", while the keys assigned below would replace the entry.
  for (auto& [key, value] : w.meta.items()) node[key] = std::move(value);
  node["provenance"] = "confirmed";
  node["created_at"] = created;
  node["title"] = std::move(w.title);
  node["body"] = std::move(w.body);
  J evidence = {{"source", "veskel"}, {"detail", w.detail}, {"repo_root", display(root)}, {"state_path", state_path}};
  // Runs after the base evidence is built, so a key named "source" or "detail" would overwrite the
  // base value. That is why review findings pass their own source as "finding_source".
  for (auto& [key, value] : w.evidence_keys.items()) evidence[key] = std::move(value);
  // Assigned after the merge so that the record's time stands even if a caller supplied the same
  // key.
  evidence["occurred_at"] = created;
  node["evidence"] = std::move(evidence);
  return node;
}

// The action node of one recorded event and the edge texts that go with it.
struct Action {
  // `action_kind` does several jobs: it is part of the node id, the first part of the hashed text,
  // the "action_kind" field and the evidence's "event". Renaming a kind therefore also changes the
  // ids of its actions. The two fallbacks go to safe_graph_segment together with the kind and the
  // record id.
  std::string_view action_kind, event_fallback, id_fallback;
  // The order counts, because the fields are joined as listed. Adding, removing or swapping one
  // gives the same event a different node id from then on.
  std::vector<std::string> hashed;  // record fields between the kind and created_at_ms
  // The work-item status this event leads to. Callers compute it separately from the status on the
  // work-item node, with the same mapping, so a change to one has to be made to the other too.
  std::string_view status_after, domain = "ops";
  J meta;
  std::string title;
  std::string body;
  std::string_view detail;
  J evidence_ids;
  // Text for the "created_from" edge, not for the node. It is read after action_node has moved
  // other fields out, which works because it is a plain view of a literal.
  std::string_view edge_detail;
};

// Builds the text that tells one event of a record from another, then hashes it with 64-bit
// FNV-1a. With kind "k", fields {"r1", "merged"} and ms 5, and | standing for the 0x1f separator,
// the hashed text is k|r1|merged|5. Equal inputs give equal hashes, so projecting the same event
// again yields the same value.
std::uint64_t event_hash(std::string_view action_kind, const std::vector<std::string>& fields, std::int64_t ms) {
  std::string text(action_kind);
  for (const auto& f : fields) {
    // The separator keeps field boundaries in the hash: {"ab", "c"} and {"a", "bc"} would
    // otherwise both join to "abc". This relies on the fields not containing 0x1f themselves.
    text += '\x1f';
    text += f;
  }
  text += '\x1f';
  text += std::to_string(ms);
  return hashing::fnv1a64(text);
}

// Renders an Action as a node. It takes the Action by reference and moves out the title, the body
// and the values in `meta` and `evidence_ids`, so those must not be read afterwards. The kind, the
// hashed fields and `edge_detail` are left intact, and record still needs the last of them.
J action_node(const fs::path& root, std::string_view state_path, const std::string& record_id,
              std::int64_t created_at_ms, Action& a) {
  const std::string created = mission_time_text(created_at_ms);
  J node = J::object();
  node["schema_version"] = 1;
  // The id reads mission-control/action/<kind>-<repo key>-<record id>-<hash>. The hash covers the
  // record's chosen fields and its time, so a record whose status changes gets a separate action
  // node, while the same event maps to the same id.
  node["node_id"] = fmt::format("{}/action/{}-{}-{}-{}", kProjectionStartup, safe_graph_segment(a.action_kind, a.event_fallback, 64),
                                mission_control_repo_key(root), safe_graph_segment(record_id, a.id_fallback, 96),
                                hashing::hex64(event_hash(a.action_kind, a.hashed, created_at_ms)));
  node["startup_id"] = kProjectionStartup;
  node["node_type"] = "action";
  node["action_kind"] = a.action_kind;
  node["work_item_status_after"] = a.status_after;
  node["domain"] = a.domain;
  // Merged before "provenance", "created_at", "title", "body" and "evidence" are assigned, so
  // those five cannot be replaced from `meta`.
  for (auto& [key, value] : a.meta.items()) node[key] = std::move(value);
  node["provenance"] = "confirmed";
  node["created_at"] = created;
  node["title"] = std::move(a.title);
  node["body"] = std::move(a.body);
  J evidence = {{"source", "veskel"}, {"detail", a.detail}, {"repo_root", display(root)}, {"state_path", state_path}};
  for (auto& [key, value] : a.evidence_ids.items()) evidence[key] = std::move(value);
  // Set after the merge, like "occurred_at", so the event name in the evidence always equals the
  // node's "action_kind".
  evidence["event"] = a.action_kind;
  evidence["occurred_at"] = created;
  node["evidence"] = std::move(evidence);
  return node;
}

// The `node_id` of a built node, which must be a non-blank text.
std::expected<std::string, std::string> node_id_of(const J& node) {
  // The type test must come before get_ref, which throws on a value that is not a string.
  // Short-circuit evaluation turns a missing key, a wrong type and a blank text into the same
  // returned error. The id is returned untrimmed, so it matches the stored node exactly.
  const auto it = node.find("node_id");
  if (it == node.end() || !it->is_string() || trim_white(it->get_ref<const std::string&>()).empty())
    return std::unexpected(std::string("node_id missing on Davedaz Udedizo graph record"));
  return it->get<std::string>();
}

// A second edge from the work item, written after the "created_from" one.
struct ExtraEdge {
  // Owns its strings, unlike the views in Action, because `to` is a computed node id rather than a
  // literal.
  std::string kind, to, detail;
};

// Work item, action, "created_from" edge (and `extra`), in that order; the first failure stops.
std::expected<void, std::string> record_event(capture::GraphStore& store, const J& work_item, const J& action,
                                              std::string_view edge_detail, std::int64_t occurred_ms,
                                              const std::optional<ExtraEdge>& extra = std::nullopt) {
  // The work item's id is checked before the first write, so a bad one leaves the store untouched.
  // The edges need both ids, and each node is appended before an edge that names it.
  auto item_id = node_id_of(work_item);
  if (!item_id) return std::unexpected(std::move(item_id.error()));
  if (auto ok = store.append(kProjectionStartup, work_item); !ok) return ok;
  // By now the work item has been appended. A failure from here on returns the error but does not
  // take back earlier appends, so a caller that gets an error may still find the work item, or
  // both nodes, in the store.
  auto action_id = node_id_of(action);
  if (!action_id) return std::unexpected(std::move(action_id.error()));
  if (auto ok = store.append(kProjectionStartup, action); !ok) return ok;
  // The edge runs from the action to the work item: the action was "created_from" the item. Its
  // time is the one the caller passed for the event, not the moment of writing.
  const J edge = mission_control_edge(*action_id, "created_from", *item_id, edge_detail, mission_time_text(occurred_ms));
  if (auto ok = store.append_edge(kProjectionStartup, edge); !ok) return ok;
  // Most records have no second edge and end here with success, which for std::expected<void, ...>
  // is an empty brace.
  if (!extra) return {};
  // This edge starts at the work item rather than the action, so the link belongs to the record
  // itself and not to one event about it. Its result is returned directly, as nothing follows it.
  return store.append_edge(kProjectionStartup, mission_control_edge(*item_id, extra->kind, extra->to, extra->detail,
                                                          mission_time_text(occurred_ms)));
}

// Common path for the record types that have a string `id` and a `created_at_ms`, the two members
// read here. That one time ends up in the action id, in the action node and on the edges.
// Completion runs skip this template because their events are timed by `updated_at_ms`.
template <class Record>
std::expected<void, std::string> record(capture::GraphStore& store, const fs::path& root, std::string_view state_path,
                                        const Record& r, const J& work_item, Action a,
                                        const std::optional<ExtraEdge>& extra = std::nullopt) {
  // Must run before record_event, which needs the finished node. `a` is this function's own copy,
  // so letting action_node move parts out of it does not affect the caller.
  const J action = action_node(root, state_path, r.id, r.created_at_ms, a);
  return record_event(store, work_item, action, a.edge_detail, r.created_at_ms, extra);
}

}  // namespace

// ---- Status maps ----------------------------------------------------------------------------------

std::string_view review_snapshot_status_to_work_item_status(std::string_view s) {
  // The order of this table is the rule: words that call for the user come before words of
  // progress, so a status with both kinds resolves to "needs_user". For example,
  // "ready_with_blocked_items" contains "ready" and "blocked", and "blocked" is tried first.
  constexpr std::pair<std::string_view, std::string_view> kOrder[] = {
      {"blocked", "needs_user"}, {"fail", "needs_user"},    {"unsafe", "needs_user"},
      {"ready", "in_progress"},  {"passed", "in_progress"}, {"accepted", "in_progress"}};
  // Searches for the word anywhere in the status, unlike the exact match in `mapped`. "failed" is
  // therefore caught by "fail", and "final_gate_passed" by "passed". The search is case-sensitive.
  for (const auto& [word, status] : kOrder)
    if (s.find(word) != std::string_view::npos) return status;
  // No listed word occurs in the status, which is also the result for an empty one.
  return "new";
}

// Used for both the receipt's work item and its action's "work_item_status_after", so the two
// cannot drift apart. A planned execution stays "in_progress"; an executed or cancelled one is
// "closed", as nothing is left to do; a status outside the table gives "new".
std::string_view execution_receipt_status_to_work_item_status(std::string_view s) {
  return mapped(s, {{"planned", "in_progress"},
                    {"blocked", "needs_user"},
                    {"failed", "needs_user"},
                    {"executed", "closed"},
                    {"cancelled", "closed"}});
}

// ---- Work-item nodes ------------------------------------------------------------------------------

nlohmann::json merge_receipt_work_item_node(const fs::path& root, std::string_view state_path,
                                            const MissionControlMergeReceipt& r) {
  // The risk is "high" whatever the outcome, so only the status tells a finished merge from one
  // that stopped. "merged" closes the item, while "conflict", "aborted" and "failed" hand it to
  // the user. An absent decision id or merge commit is written as null.
  return work_item_node(
      root, state_path,
      {.node_id = work_item_node_id(root, "merge-receipt", r.id, "receipt"),
       .status = mapped(r.status, {{"merged", "closed"}, {"conflict", "needs_user"}, {"aborted", "needs_user"},
                                   {"failed", "needs_user"}}),
       .risk = "high",
       .source_kind = "mission_control_merge_receipt",
       .mission_kind = "merge_receipt",
       .external_id = r.id,
       .created_at_ms = r.created_at_ms,
       .meta = {{"mission_control_merge_receipt_id", r.id},
                {"mission_control_merge_decision_id", opt(r.decision_id)},
                {"mission_control_status", r.status},
                {"mission_control_merge_commit", opt(r.merge_commit)}},
       .title = "Davedaz Udedizo merge receipt: " + r.status,
       .body = merge_receipt_body(r),
       .detail = "Davedaz Udedizo manual merge receipt persisted to repo state",
       .evidence_keys = {{"receipt_id", r.id},
                         {"decision_id", opt(r.decision_id)},
                         {"status", r.status},
                         {"merge_commit", opt(r.merge_commit)}}});
}

// Projects a reissue with a fixed "medium" risk. Both "sent" and "acknowledged" keep the item in
// progress, so an acknowledgement alone does not close it; only "superseded" does.
nlohmann::json reissue_event_work_item_node(const fs::path& root, std::string_view state_path,
                                            const MissionControlReissueEvent& r) {
  // The title shows the kind of reissue rather than its status. Worker and run are optional and
  // appear as null in both the node and its evidence when the record names none.
  return work_item_node(
      root, state_path,
      {.node_id = work_item_node_id(root, "reissue", r.id, "reissue"),
       .status = mapped(r.status, {{"sent", "in_progress"}, {"acknowledged", "in_progress"}, {"superseded", "closed"}}),
       .risk = "medium",
       .source_kind = "mission_control_reissue_event",
       .mission_kind = "reissue_event",
       .external_id = r.id,
       .created_at_ms = r.created_at_ms,
       .meta = {{"mission_control_reissue_event_id", r.id},
                {"mission_control_reissue_kind", r.kind},
                {"mission_control_worker_id", opt(r.worker_id)},
                {"mission_control_run_id", opt(r.run_id)},
                {"mission_control_status", r.status}},
       .title = "Davedaz Udedizo reissue: " + r.kind,
       .body = reissue_event_body(r),
       .detail = "Davedaz Udedizo reissue event persisted to repo state",
       .evidence_keys = {{"event_id", r.id},
                         {"kind", r.kind},
                         {"worker_id", opt(r.worker_id)},
                         {"run_id", opt(r.run_id)},
                         {"status", r.status}}});
}

// Projects a learning event. An "open" one counts as work in progress, and both "applied" and
// "superseded" close it.
nlohmann::json learning_event_work_item_node(const fs::path& root, std::string_view state_path,
                                             const MissionControlLearningEvent& r) {
  // Risk comes from the kind, not the status: "risk" and "postmortem" give "medium" and other
  // kinds "low". The title carries the summary, while the action's title in
  // remember_learning_event_recorded carries the kind. The optional source is stored as
  // "mission_control_source", which leaves the node's own "source" object alone.
  return work_item_node(
      root, state_path,
      {.node_id = work_item_node_id(root, "learning-event", r.id, "learning"),
       .status = mapped(r.status, {{"open", "in_progress"}, {"applied", "closed"}, {"superseded", "closed"}}),
       .risk = (r.kind == "risk" || r.kind == "postmortem") ? "medium" : "low",
       .source_kind = "mission_control_learning_event",
       .mission_kind = "learning_event",
       .external_id = r.id,
       .created_at_ms = r.created_at_ms,
       .meta = {{"mission_control_learning_event_id", r.id},
                {"mission_control_learning_kind", r.kind},
                {"mission_control_status", r.status},
                {"mission_control_source", opt(r.source)},
                {"mission_control_worker_id", opt(r.worker_id)},
                {"mission_control_run_id", opt(r.run_id)}},
       .title = "Davedaz Udedizo learning: " + r.summary,
       .body = learning_event_body(r),
       .detail = "Davedaz Udedizo learning event persisted to repo state",
       .evidence_keys = {{"learning_event_id", r.id}, {"kind", r.kind}, {"status", r.status}}});
}

// Projects a merge decision. Approval maps to "in_progress", not "closed", because the merge is
// still to be done by hand; the merge itself is reported by a merge receipt, which has its own
// node. No status in this table closes a decision.
nlohmann::json merge_decision_work_item_node(const fs::path& root, std::string_view state_path,
                                             const MissionControlMergeDecision& r) {
  // The final gate status is copied as it stands and has no influence on the item's status or
  // risk, which is always "high".
  return work_item_node(
      root, state_path,
      {.node_id = work_item_node_id(root, "merge-decision", r.id, "decision"),
       .status = mapped(r.status, {{"approved_for_manual_merge", "in_progress"},
                                   {"blocked", "needs_user"},
                                   {"needs_changes", "needs_user"}}),
       .risk = "high",
       .source_kind = "mission_control_merge_decision",
       .mission_kind = "merge_decision",
       .external_id = r.id,
       .created_at_ms = r.created_at_ms,
       .meta = {{"mission_control_merge_decision_id", r.id},
                {"mission_control_status", r.status},
                {"mission_control_final_gate_status", r.final_gate_status},
                {"mission_control_snapshot_id", opt(r.snapshot_id)}},
       .title = "Davedaz Udedizo merge decision: " + r.status,
       .body = merge_decision_body(r),
       .detail = "Davedaz Udedizo manual merge decision persisted to repo state",
       .evidence_keys = {{"decision_id", r.id},
                         {"status", r.status},
                         {"final_gate_status", r.final_gate_status},
                         {"snapshot_id", opt(r.snapshot_id)}}});
}

// Projects a review finding. Acknowledging one does not settle it: "open" and "acknowledged" both
// stay with the user, and only "waived" or "resolved" closes the item.
nlohmann::json review_finding_work_item_node(const fs::path& root, std::string_view state_path,
                                             const MissionControlReviewFinding& r) {
  // Accepts two severity vocabularies at once, words and P-levels: "P1" and "blocker" are both
  // "high", "P2" and "warning" both "medium". `mapped` reports no match as "new", which is a
  // status and not a risk, so it is swapped for "low" below. "P3" takes that route: first "new",
  // then "low".
  const std::string_view risk = mapped(r.severity, {{"high", "high"},
                                                    {"blocker", "high"},
                                                    {"P0", "high"},
                                                    {"P1", "high"},
                                                    {"medium", "medium"},
                                                    {"warning", "medium"},
                                                    {"P2", "medium"}});
  // The original severity text is kept in the node and in the evidence, so the detail lost by
  // folding it into three risks can still be read there.
  return work_item_node(
      root, state_path,
      {.node_id = work_item_node_id(root, "review-finding", r.id, "finding"),
       .status = mapped(r.status, {{"open", "needs_user"},
                                   {"acknowledged", "needs_user"},
                                   {"waived", "closed"},
                                   {"resolved", "closed"}}),
       .risk = risk == "new" ? "low" : risk,
       .source_kind = "mission_control_review_finding",
       .mission_kind = "review_finding",
       .external_id = r.id,
       .created_at_ms = r.created_at_ms,
       .meta = {{"mission_control_review_finding_id", r.id},
                {"mission_control_review_source", r.source},
                {"mission_control_worker_id", opt(r.worker_id)},
                {"mission_control_run_id", opt(r.run_id)},
                {"mission_control_status", r.status},
                {"mission_control_severity", r.severity}},
       .title = "Davedaz Udedizo finding: " + r.title,
       .body = review_finding_body(r),
       .detail = "Davedaz Udedizo review finding persisted to repo state",
       .evidence_keys = {{"finding_id", r.id},
                         {"finding_source", r.source},
                         {"worker_id", opt(r.worker_id)},
                         {"run_id", opt(r.run_id)},
                         {"status", r.status},
                         {"severity", r.severity}}});
}

// Projects a saved review snapshot. Its status goes through the word search, so compound statuses
// are recognised here, where an exact table would give "new".
nlohmann::json review_snapshot_work_item_node(const fs::path& root, std::string_view state_path,
                                              const MissionControlReviewSnapshot& r) {
  // One exact kind selects the final-gate variant with "high" risk and its own title. Every other
  // kind is treated as a pasted result review with "medium" risk. remember_review_snapshot_saved
  // repeats this test, so the two have to change together.
  const bool final_gate = r.kind == "final_gate_snapshot";
  return work_item_node(
      root, state_path,
      {.node_id = work_item_node_id(root, "review-snapshot", r.id, "snapshot"),
       .status = review_snapshot_status_to_work_item_status(r.status),
       .risk = final_gate ? "high" : "medium",
       .source_kind = "mission_control_review_snapshot",
       .mission_kind = "review_snapshot",
       .external_id = r.id,
       .created_at_ms = r.created_at_ms,
       .meta = {{"mission_control_snapshot_kind", r.kind},
                {"mission_control_snapshot_id", r.id},
                {"mission_control_worker_id", opt(r.worker_id)},
                {"mission_control_run_id", opt(r.run_id)},
                {"mission_control_status", r.status}},
       .title = std::string("Davedaz Udedizo snapshot: ") + (final_gate ? "final gate snapshot" : "pasted result review"),
       .body = review_snapshot_body(r),
       .detail = "Davedaz Udedizo review snapshot persisted to repo state",
       .evidence_keys = {{"snapshot_id", r.id},
                         {"snapshot_kind", r.kind},
                         {"worker_id", opt(r.worker_id)},
                         {"run_id", opt(r.run_id)}}});
}

// Projects a person's verdict on a target. Its table differs from those of similar records:
// "rejected" gives "blocked" here but "closed" for an external approval, and "needs_changes" gives
// "in_progress" here but "needs_user" for merge decisions and external approvals. Merging the
// tables would change statuses.
nlohmann::json human_acceptance_work_item_node(const fs::path& root, std::string_view state_path,
                                               const MissionControlHumanAcceptance& r) {
  // The target kind is written as it is, while the target id and the final gate status may be
  // null. The final gate status goes only on the node, not into the evidence.
  return work_item_node(
      root, state_path,
      {.node_id = work_item_node_id(root, "human-acceptance", r.id, "acceptance"),
       .status = mapped(r.status, {{"accepted", "closed"}, {"rejected", "blocked"}, {"needs_changes", "in_progress"}}),
       .risk = "high",
       .source_kind = "mission_control_human_acceptance",
       .mission_kind = "human_acceptance",
       .external_id = r.id,
       .created_at_ms = r.created_at_ms,
       .meta = {{"mission_control_human_acceptance_id", r.id},
                {"mission_control_status", r.status},
                {"mission_control_target_kind", r.target_kind},
                {"mission_control_target_id", opt(r.target_id)},
                {"mission_control_final_gate_status", opt(r.final_gate_status)}},
       .title = "Davedaz Udedizo human acceptance: " + r.status,
       .body = human_acceptance_body(r),
       .detail = "Davedaz Udedizo human acceptance persisted to repo state",
       .evidence_keys = {{"acceptance_id", r.id},
                         {"status", r.status},
                         {"target_kind", r.target_kind},
                         {"target_id", opt(r.target_id)}}});
}

// Projects a command run. Status and risk follow the recorded status text and do not look at the
// exit code, which is only passed along. A "failed" run needs the user and is "medium" risk; other
// statuses are "low".
nlohmann::json verification_run_work_item_node(const fs::path& root, std::string_view state_path,
                                               const MissionControlVerificationRunRecord& r) {
  // Overrides the default domain with "dev", and the action in
  // remember_verification_command_recorded does the same. The working directory and the duration
  // are kept in the evidence only. The duration is a 128-bit count, so it needs wire_u128 to
  // become a JSON number.
  return work_item_node(
      root, state_path,
      {.node_id = work_item_node_id(root, "verification-run", r.id, "verification"),
       .status = mapped(r.status, {{"passed", "closed"}, {"failed", "needs_user"}}),
       .risk = r.status == "failed" ? "medium" : "low",
       .source_kind = "mission_control_verification_run",
       .mission_kind = "verification_run",
       .domain = "dev",
       .external_id = r.id,
       .created_at_ms = r.created_at_ms,
       .meta = {{"mission_control_verification_run_id", r.id},
                {"mission_control_status", r.status},
                {"mission_control_command", r.command},
                {"mission_control_exit_code", opt(r.exit_code)}},
       .title = "Davedaz Udedizo verification run: " + r.command,
       .body = verification_run_body(r),
       .detail = "Davedaz Udedizo real exit-code verification run persisted to repo state",
       .evidence_keys = {{"verification_run_id", r.id},
                         {"command", r.command},
                         {"cwd", r.cwd},
                         {"status", r.status},
                         {"exit_code", opt(r.exit_code)},
                         {"duration_ms", wire_u128(r.duration_ms)}}});
}

// Projects the receipt of an action carried out elsewhere. Its risk is derived from the record's
// level, so "critical" shows as "high" while the exact text remains in
// "mission_control_risk_level".
nlohmann::json execution_receipt_work_item_node(const fs::path& root, std::string_view state_path,
                                                const MissionControlExecutionReceipt& r) {
  // The approval id appears here only as data, and may be null. The actual link to the approval's
  // node is an edge, which remember_execution_receipt_recorded adds. The target and the provider's
  // receipt id are evidence only.
  return work_item_node(
      root, state_path,
      {.node_id = work_item_node_id(root, "execution-receipt", r.id, "receipt"),
       .status = execution_receipt_status_to_work_item_status(r.status),
       .risk = risk_of_level(r.risk_level),
       .source_kind = "mission_control_execution_receipt",
       .mission_kind = "execution_receipt",
       .external_id = r.id,
       .created_at_ms = r.created_at_ms,
       .meta = {{"mission_control_execution_receipt_id", r.id},
                {"mission_control_external_approval_id", opt(r.approval_id)},
                {"mission_control_action_kind", r.action_kind},
                {"mission_control_status", r.status},
                {"mission_control_risk_level", r.risk_level}},
       .title = "Davedaz Udedizo execution receipt: " + r.action_kind,
       .body = execution_receipt_body(r),
       .detail = "Davedaz Udedizo external execution receipt persisted to repo state; this is a receipt, not an "
                 "execution engine",
       .evidence_keys = {{"receipt_id", r.id},
                         {"approval_id", opt(r.approval_id)},
                         {"action_kind", r.action_kind},
                         {"status", r.status},
                         {"risk_level", r.risk_level},
                         {"target", opt(r.target)},
                         {"provider_receipt_id", opt(r.provider_receipt_id)}}});
}

// The one place where an approval's work-item id is put together. The approval's own node uses it,
// and so does the edge from an execution receipt, which knows just the approval id and not the
// approval record. If the two built the id differently, the edge would point at a node that does
// not exist.
std::string external_approval_work_item_id_from_id(const fs::path& root, std::string_view approval_id) {
  return work_item_node_id(root, "external-approval", approval_id, "approval");
}

// Projects an approval, which permits an action but does not show that it happened. "approved"
// therefore stays "in_progress", while "rejected" and "cancelled" end the matter and close the
// item.
nlohmann::json external_approval_work_item_node(const fs::path& root, std::string_view state_path,
                                                const MissionControlExternalApproval& r) {
  // The id comes from the shared helper instead of a direct work_item_node_id call, so that edges
  // from execution receipts reach this node.
  return work_item_node(
      root, state_path,
      {.node_id = external_approval_work_item_id_from_id(root, r.id),
       .status = mapped(r.status, {{"approved", "in_progress"},
                                   {"rejected", "closed"},
                                   {"cancelled", "closed"},
                                   {"needs_changes", "needs_user"}}),
       .risk = risk_of_level(r.risk_level),
       .source_kind = "mission_control_external_approval",
       .mission_kind = "external_approval",
       .external_id = r.id,
       .created_at_ms = r.created_at_ms,
       .meta = {{"mission_control_external_approval_id", r.id},
                {"mission_control_action_kind", r.action_kind},
                {"mission_control_status", r.status},
                {"mission_control_risk_level", r.risk_level}},
       .title = "Davedaz Udedizo external approval: " + r.action_kind,
       .body = external_approval_body(r),
       .detail = "Davedaz Udedizo external action approval persisted to repo state; this is not an execution receipt",
       .evidence_keys = {{"approval_id", r.id},
                         {"action_kind", r.action_kind},
                         {"status", r.status},
                         {"risk_level", r.risk_level},
                         {"target", opt(r.target)}}});
}

// Projects the result of a worktree cleanup. "removed" and "kept" both close the item, since
// keeping a worktree is also a settled outcome; "blocked" and "failed" need the user.
nlohmann::json worktree_cleanup_receipt_work_item_node(const fs::path& root, std::string_view state_path,
                                                       const MissionControlWorktreeCleanupReceipt& r) {
  // The branch is optional and is written to the node only. The worker id and the path are plain
  // members without a null form, so they are passed on directly.
  return work_item_node(
      root, state_path,
      {.node_id = work_item_node_id(root, "worktree-cleanup-receipt", r.id, "receipt"),
       .status = mapped(r.status, {{"removed", "closed"}, {"kept", "closed"}, {"blocked", "needs_user"},
                                   {"failed", "needs_user"}}),
       .risk = "medium",
       .source_kind = "mission_control_worktree_cleanup_receipt",
       .mission_kind = "worktree_cleanup_receipt",
       .external_id = r.id,
       .created_at_ms = r.created_at_ms,
       .meta = {{"mission_control_worktree_cleanup_receipt_id", r.id},
                {"mission_control_worker_id", r.worker_id},
                {"mission_control_status", r.status},
                {"mission_control_worktree_path", r.path},
                {"mission_control_worktree_branch", opt(r.branch)}},
       .title = "Davedaz Udedizo worktree cleanup receipt: " + r.status,
       .body = worktree_cleanup_receipt_body(r),
       .detail = "Davedaz Udedizo manual worktree cleanup receipt persisted to repo state",
       .evidence_keys = {{"receipt_id", r.id}, {"worker_id", r.worker_id}, {"status", r.status}, {"path", r.path}}});
}

// ---- Completion runs ------------------------------------------------------------------------------

nlohmann::json completion_run_work_item_node(const fs::path& root, std::string_view state_path,
                                             const MissionControlCompletionRun& run) {
  // Assembles the node by hand with the same shared keys as work_item_node, plus a boolean and a
  // count of its own. A change to the shared layout in work_item_node has to be repeated here.
  // This time is the run's creation, so later events on the run do not alter "created_at".
  const std::string created = mission_time_text(run.created_at_ms);
  J node = J::object();
  node["schema_version"] = 1;
  // The id is built from the repo root and the run id, with no status or time in it. Repeated
  // events on a run therefore refer to the same work item.
  node["node_id"] = work_item_node_id(root, "completion", run.id, "run");
  node["startup_id"] = kProjectionStartup;
  node["node_type"] = "work_item";
  node["status"] = completion_status_to_work_item_status(run.status);
  // Completion runs have their own risk vocabulary. "light" is "low", "high_risk" and
  // "epic_parallel" are "high", and everything else, including an unknown level, is "medium".
  node["risk"] = run.risk_level == "light"                                         ? "low"
                 : (run.risk_level == "high_risk" || run.risk_level == "epic_parallel") ? "high"
                                                                                     : "medium";
  node["source"] = {{"kind", "mission_control_completion_run"}, {"external_id", run.id}};
  node["domain"] = "ops";
  node["mission_control_kind"] = "completion_run";
  node["mission_control_status"] = run.status;
  node["mission_control_phase"] = run.current_phase;
  node["human_approval_required"] = run.human_approval_required;
  // The cast fixes the count to an unsigned 64-bit JSON integer, whatever the width of size_t on
  // the platform. Only the number of packets is projected, not their contents.
  node["worker_packet_count"] = static_cast<std::uint64_t>(run.worker_packets.size());
  node["provenance"] = "confirmed";
  node["created_at"] = created;
  node["title"] = "Davedaz Udedizo run: " + run.title;
  node["body"] = completion_run_body(run);
  node["evidence"] = {{"source", "veskel"},
                      {"detail", "Davedaz Udedizo completion-control run persisted to repo state"},
                      {"repo_root", display(root)},
                      {"state_path", state_path},
                      {"run_id", run.id},
                      {"occurred_at", created}};
  return node;
}

// Builds the action node for one change to a run. The caller chooses `action_kind`, which, unlike
// the fixed kinds of the other records, tells creation from update.
nlohmann::json completion_run_action_node(const fs::path& root, std::string_view state_path,
                                          const MissionControlCompletionRun& run, std::string_view action_kind) {
  // Uses the update time, because the event is the change and not the run's creation. A run
  // created at 100 and updated at 250 gets an action dated 250, while its work item keeps 100.
  const std::string at = mission_time_text(run.updated_at_ms);
  // Same layout as event_hash: kind, record fields, then the time, joined by 0x1f. For run "r1"
  // with status "s", phase "p" and time 250, the text after the kind is r1, s, p, 250. As the time
  // is included, a later update gets a new id even if status and phase are unchanged.
  const std::string hashed =
      fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", action_kind, run.id, run.status, run.current_phase, run.updated_at_ms);
  // Picks only the word for the title. A kind other than these two is still recorded, under its
  // own name, with the neutral "event" in the title.
  const std::string_view verb = action_kind == "mission_control_completion_run_created"   ? "created"
                                : action_kind == "mission_control_completion_run_updated" ? "updated"
                                                                                          : "event";
  // The elements are optional because compact_multiline takes such a list. Here only present lines
  // are added, so none of them is empty as an optional.
  std::vector<std::optional<std::string>> lines;
  lines.emplace_back("Status after: " + run.status);
  lines.emplace_back("Phase: " + run.current_phase);
  // Without next actions the whole line is left out, so the body has no label with nothing after
  // it.
  if (!run.next_actions.empty()) {
    std::string joined;
    // The separator goes before each item except the first, so {"a", "b"} becomes "a | b" and a
    // single item stays as it is.
    for (std::size_t i = 0; i < run.next_actions.size(); ++i) joined += (i ? " | " : "") + run.next_actions[i];
    lines.emplace_back("Next actions: " + joined);
  }
  // Dereferenced only after the test, and skipped altogether when the captain left no note.
  if (run.captain_note) lines.emplace_back("Captain note: " + *run.captain_note);
  J node = J::object();
  node["schema_version"] = 1;
  // Same id shape as in action_node: kind, repo key, record id and hash. The hash differs between
  // events, while the parts before it keep the id readable.
  node["node_id"] = fmt::format("{}/action/{}-{}-{}-{}", kProjectionStartup,
                                safe_graph_segment(action_kind, "completion-run-event", 64),
                                mission_control_repo_key(root), safe_graph_segment(run.id, "run", 96),
                                hashing::hex64(hashing::fnv1a64(hashed)));
  node["startup_id"] = kProjectionStartup;
  node["node_type"] = "action";
  node["action_kind"] = action_kind;
  // Comes from the same function as the work item's "status", so the node and its action agree for
  // a given run.
  node["work_item_status_after"] = completion_status_to_work_item_status(run.status);
  node["domain"] = "ops";
  node["mission_control_run_id"] = run.id;
  node["mission_control_status"] = run.status;
  node["mission_control_phase"] = run.current_phase;
  node["provenance"] = "confirmed";
  node["created_at"] = at;
  node["title"] = fmt::format("Davedaz Udedizo run {}: {}", verb, run.title);
  node["body"] = compact_multiline(lines, 2000);
  node["evidence"] = {{"source", "veskel"},
                      {"detail", "Davedaz Udedizo completion-control event persisted to repo state"},
                      {"repo_root", display(root)},
                      {"state_path", state_path},
                      {"run_id", run.id},
                      {"event", action_kind},
                      {"occurred_at", at}};
  return node;
}

// Appends the run's refreshed work item, the action and the edge between them. It calls
// record_event directly, since `record` would date the event by the creation time. The edge gets
// `updated_at_ms`, the same time as the action node.
std::expected<void, std::string> remember_completion_run_event(capture::GraphStore& store, const fs::path& root,
                                                               std::string_view state_path,
                                                               const MissionControlCompletionRun& run,
                                                               std::string_view action_kind) {
  return record_event(store, completion_run_work_item_node(root, state_path, run),
                      completion_run_action_node(root, state_path, run, action_kind),
                      "Davedaz Udedizo completion-control event recorded from run WorkItem", run.updated_at_ms);
}

// ---- Recording --------------------------------------------------------------------------------------

std::expected<void, std::string> remember_merge_receipt_recorded(capture::GraphStore& store, const fs::path& root,
                                                                 const MissionControlMergeReceiptsFile& file,
                                                                 const MissionControlMergeReceipt& r) {
  // Builds the work item first, then the action, and lets `record` write both. The status table
  // repeats the one in merge_receipt_work_item_node and has to match it, or the action would
  // announce a status the item does not have. In the hash, value_or keeps a place for an absent
  // merge commit, so the number of joined fields stays the same.
  return record(store, root, file.state_path, r, merge_receipt_work_item_node(root, file.state_path, r),
                {.action_kind = "mission_control_manual_merge_receipt_recorded",
                 .event_fallback = "merge-receipt-event",
                 .id_fallback = "receipt",
                 .hashed = {r.id, r.status, r.merge_commit.value_or("")},
                 .status_after = mapped(r.status, {{"merged", "closed"}, {"conflict", "needs_user"},
                                                   {"aborted", "needs_user"}, {"failed", "needs_user"}}),
                 .meta = {{"mission_control_merge_receipt_id", r.id},
                          {"mission_control_merge_decision_id", opt(r.decision_id)},
                          {"mission_control_status", r.status},
                          {"mission_control_merge_commit", opt(r.merge_commit)}},
                 .title = "Davedaz Udedizo recorded merge receipt: " + r.status,
                 .body = merge_receipt_body(r),
                 .detail = "Davedaz Udedizo manual merge receipt event persisted to repo state",
                 .evidence_ids = {{"receipt_id", r.id}},
                 .edge_detail = "Davedaz Udedizo recorded a manual merge receipt"});
}

// Takes the state path from the receipts file, as merge receipts do; the other recorders are given
// it directly. Worker and path are hashed along with the id and status, so a change in one of them
// yields a new action id. The branch is left to the work item.
std::expected<void, std::string> remember_worktree_cleanup_receipt_recorded(
    capture::GraphStore& store, const fs::path& root, const MissionControlWorktreeCleanupReceiptsFile& file,
    const MissionControlWorktreeCleanupReceipt& r) {
  // "removed" and "kept" must both stay "closed" here, in step with the table in
  // worktree_cleanup_receipt_work_item_node.
  return record(store, root, file.state_path, r, worktree_cleanup_receipt_work_item_node(root, file.state_path, r),
                {.action_kind = "mission_control_worktree_cleanup_receipt_recorded",
                 .event_fallback = "cleanup-receipt-event",
                 .id_fallback = "receipt",
                 .hashed = {r.id, r.worker_id, r.status, r.path},
                 .status_after = mapped(r.status, {{"removed", "closed"}, {"kept", "closed"},
                                                   {"blocked", "needs_user"}, {"failed", "needs_user"}}),
                 .meta = {{"mission_control_worktree_cleanup_receipt_id", r.id},
                          {"mission_control_worker_id", r.worker_id},
                          {"mission_control_status", r.status},
                          {"mission_control_worktree_path", r.path}},
                 .title = "Davedaz Udedizo recorded worktree cleanup receipt: " + r.status,
                 .body = worktree_cleanup_receipt_body(r),
                 .detail = "Davedaz Udedizo manual worktree cleanup receipt event persisted to repo state",
                 .evidence_ids = {{"receipt_id", r.id}},
                 .edge_detail = "Davedaz Udedizo recorded a manual worktree cleanup receipt"});
}

// Hashes the kind and the status, so when a reissue moves from "sent" to "acknowledged" it gets a
// second action node, even though its creation time, which also dates the new action, is
// unchanged.
std::expected<void, std::string> remember_reissue_event_recorded(capture::GraphStore& store, const fs::path& root,
                                                                 std::string_view state_path,
                                                                 const MissionControlReissueEvent& r) {
  // The same record feeds the work item and the action, so their worker, run and status fields
  // agree. Only the event id goes into the action's evidence; the fuller set is on the work item.
  return record(store, root, state_path, r, reissue_event_work_item_node(root, state_path, r),
                {.action_kind = "mission_control_reissue_event_recorded",
                 .event_fallback = "reissue-event",
                 .id_fallback = "reissue",
                 .hashed = {r.id, r.kind, r.status},
                 .status_after = mapped(r.status, {{"sent", "in_progress"}, {"acknowledged", "in_progress"},
                                                   {"superseded", "closed"}}),
                 .meta = {{"mission_control_reissue_event_id", r.id},
                          {"mission_control_reissue_kind", r.kind},
                          {"mission_control_worker_id", opt(r.worker_id)},
                          {"mission_control_run_id", opt(r.run_id)},
                          {"mission_control_status", r.status}},
                 .title = "Davedaz Udedizo recorded reissue: " + r.kind,
                 .body = reissue_event_body(r),
                 .detail = "Davedaz Udedizo reissue event persisted to repo state",
                 .evidence_ids = {{"event_id", r.id}},
                 .edge_detail = "Davedaz Udedizo recorded a worker reissue event"});
}

// Records a learning event. The action carries just the id, kind and status; source, worker and
// run are found on the work item, which the "created_from" edge leads to.
std::expected<void, std::string> remember_learning_event_recorded(capture::GraphStore& store, const fs::path& root,
                                                                  std::string_view state_path,
                                                                  const MissionControlLearningEvent& r) {
  // The hash uses the kind and status but not the summary, so rewording a summary while the other
  // fields stay the same leaves the action id unchanged.
  return record(store, root, state_path, r, learning_event_work_item_node(root, state_path, r),
                {.action_kind = "mission_control_learning_event_recorded",
                 .event_fallback = "learning-event",
                 .id_fallback = "learning",
                 .hashed = {r.id, r.kind, r.status},
                 .status_after = mapped(r.status, {{"open", "in_progress"}, {"applied", "closed"},
                                                   {"superseded", "closed"}}),
                 .meta = {{"mission_control_learning_event_id", r.id},
                          {"mission_control_learning_kind", r.kind},
                          {"mission_control_status", r.status}},
                 .title = "Davedaz Udedizo recorded learning: " + r.kind,
                 .body = learning_event_body(r),
                 .detail = "Davedaz Udedizo learning event persisted to repo state",
                 .evidence_ids = {{"learning_event_id", r.id}},
                 .edge_detail = "Davedaz Udedizo recorded a postmortem learning event"});
}

// Records a merge decision. The final gate status is hashed, so the same decision under a
// different gate result becomes a separate event.
std::expected<void, std::string> remember_merge_decision_recorded(capture::GraphStore& store, const fs::path& root,
                                                                  std::string_view state_path,
                                                                  const MissionControlMergeDecision& r) {
  // The status table lists its rows in another order than merge_decision_work_item_node, which
  // makes no difference: the match is exact and the keys are distinct.
  return record(store, root, state_path, r, merge_decision_work_item_node(root, state_path, r),
                {.action_kind = "mission_control_manual_merge_decision_recorded",
                 .event_fallback = "merge-decision-event",
                 .id_fallback = "decision",
                 .hashed = {r.id, r.status, r.final_gate_status},
                 .status_after = mapped(r.status, {{"approved_for_manual_merge", "in_progress"},
                                                   {"needs_changes", "needs_user"}, {"blocked", "needs_user"}}),
                 .meta = {{"mission_control_merge_decision_id", r.id},
                          {"mission_control_status", r.status},
                          {"mission_control_final_gate_status", r.final_gate_status},
                          {"mission_control_snapshot_id", opt(r.snapshot_id)}},
                 .title = "Davedaz Udedizo recorded merge decision: " + r.status,
                 .body = merge_decision_body(r),
                 .detail = "Davedaz Udedizo manual merge decision event persisted to repo state",
                 .evidence_ids = {{"decision_id", r.id}},
                 .edge_detail = "Davedaz Udedizo recorded a human manual-merge decision"});
}

// Records a review finding. Source and status are hashed but severity is not, so changing only the
// severity keeps the action id, while "open" turning into "resolved" gives a new one.
std::expected<void, std::string> remember_review_finding_recorded(capture::GraphStore& store, const fs::path& root,
                                                                  std::string_view state_path,
                                                                  const MissionControlReviewFinding& r) {
  // Severity is still written to the action's fields, although no risk is derived from it here;
  // the risk sits on the work item.
  return record(store, root, state_path, r, review_finding_work_item_node(root, state_path, r),
                {.action_kind = "mission_control_review_finding_recorded",
                 .event_fallback = "review-finding",
                 .id_fallback = "finding",
                 .hashed = {r.id, r.source, r.status},
                 .status_after = mapped(r.status, {{"open", "needs_user"}, {"acknowledged", "needs_user"},
                                                   {"waived", "closed"}, {"resolved", "closed"}}),
                 .meta = {{"mission_control_review_finding_id", r.id},
                          {"mission_control_review_source", r.source},
                          {"mission_control_worker_id", opt(r.worker_id)},
                          {"mission_control_run_id", opt(r.run_id)},
                          {"mission_control_status", r.status},
                          {"mission_control_severity", r.severity}},
                 .title = "Davedaz Udedizo recorded finding: " + r.title,
                 .body = review_finding_body(r),
                 .detail = "Davedaz Udedizo review finding persisted to repo state",
                 .evidence_ids = {{"finding_id", r.id}},
                 .edge_detail = "Davedaz Udedizo recorded a review finding"});
}

// Records a saved snapshot. The action kind itself depends on the snapshot kind, so the two
// variants differ in the id, the hash and the evidence's "event" as well as in the title.
std::expected<void, std::string> remember_review_snapshot_saved(capture::GraphStore& store, const fs::path& root,
                                                                std::string_view state_path,
                                                                const MissionControlReviewSnapshot& r) {
  const bool final_gate = r.kind == "final_gate_snapshot";
  // The status goes through the same word search as the work item, not an exact table. The
  // evidence also holds the original snapshot kind, which matters because each kind other than the
  // final gate shares one action kind.
  return record(store, root, state_path, r, review_snapshot_work_item_node(root, state_path, r),
                {.action_kind = final_gate ? "mission_control_final_gate_snapshot_saved"
                                           : "mission_control_pasted_result_review_saved",
                 .event_fallback = "review-snapshot-event",
                 .id_fallback = "snapshot",
                 .hashed = {r.id, r.kind, r.status},
                 .status_after = review_snapshot_status_to_work_item_status(r.status),
                 .meta = {{"mission_control_snapshot_kind", r.kind},
                          {"mission_control_snapshot_id", r.id},
                          {"mission_control_worker_id", opt(r.worker_id)},
                          {"mission_control_run_id", opt(r.run_id)},
                          {"mission_control_status", r.status}},
                 .title = std::string("Davedaz Udedizo saved ") +
                          (final_gate ? "final gate snapshot" : "pasted result review"),
                 .body = review_snapshot_body(r),
                 .detail = "Davedaz Udedizo review snapshot event persisted to repo state",
                 .evidence_ids = {{"snapshot_id", r.id}, {"snapshot_kind", r.kind}},
                 .edge_detail = "Davedaz Udedizo saved a review/final-gate snapshot for later integration review"});
}

// Records an acceptance. The status table must keep the particular values of
// human_acceptance_work_item_node, with "rejected" as "blocked" and "needs_changes" as
// "in_progress".
std::expected<void, std::string> remember_human_acceptance_recorded(capture::GraphStore& store, const fs::path& root,
                                                                    std::string_view state_path,
                                                                    const MissionControlHumanAcceptance& r) {
  // The target kind is hashed but the target id is not; the id is only written to the node, as
  // null when there is none. The final gate status stays on the work item.
  return record(store, root, state_path, r, human_acceptance_work_item_node(root, state_path, r),
                {.action_kind = "mission_control_human_acceptance_recorded",
                 .event_fallback = "human-acceptance",
                 .id_fallback = "acceptance",
                 .hashed = {r.id, r.status, r.target_kind},
                 .status_after = mapped(r.status, {{"accepted", "closed"}, {"rejected", "blocked"},
                                                   {"needs_changes", "in_progress"}}),
                 .meta = {{"mission_control_human_acceptance_id", r.id},
                          {"mission_control_status", r.status},
                          {"mission_control_target_kind", r.target_kind},
                          {"mission_control_target_id", opt(r.target_id)}},
                 .title = "Davedaz Udedizo recorded human acceptance: " + r.status,
                 .body = human_acceptance_body(r),
                 .detail = "Davedaz Udedizo human acceptance event persisted to repo state",
                 .evidence_ids = {{"acceptance_id", r.id}},
                 .edge_detail = "Davedaz Udedizo recorded human acceptance"});
}

// Records an execution receipt and, if it names an approval, links the two with a second edge.
std::expected<void, std::string> remember_execution_receipt_recorded(capture::GraphStore& store, const fs::path& root,
                                                                     std::string_view state_path,
                                                                     const MissionControlExecutionReceipt& r) {
  // Stays empty when the receipt has no approval id, and record_event then stops after the
  // "created_from" edge.
  std::optional<ExtraEdge> approval;
  // The edge's target id is computed from the approval id alone. This function does not check that
  // the approval has been recorded, so the order in which a caller records the two decides whether
  // the target is there yet.
  if (r.approval_id)
    approval = ExtraEdge{"requires_approval", external_approval_work_item_id_from_id(root, *r.approval_id),
                         "Davedaz Udedizo execution receipt links back to a prior external approval"};
  // The approval shows up in three places: as a field of the action, in its evidence, and through
  // the extra edge, which starts at the receipt's work item. The first two hold the plain id or
  // null, the edge the full node id.
  return record(store, root, state_path, r, execution_receipt_work_item_node(root, state_path, r),
                {.action_kind = "mission_control_execution_receipt_recorded",
                 .event_fallback = "execution-receipt",
                 .id_fallback = "receipt",
                 .hashed = {r.id, r.status, r.action_kind},
                 .status_after = execution_receipt_status_to_work_item_status(r.status),
                 .meta = {{"mission_control_execution_receipt_id", r.id},
                          {"mission_control_external_approval_id", opt(r.approval_id)},
                          {"mission_control_action_kind", r.action_kind},
                          {"mission_control_status", r.status},
                          {"mission_control_risk_level", r.risk_level}},
                 .title = fmt::format("Davedaz Udedizo recorded execution receipt: {} {}", r.status, r.action_kind),
                 .body = execution_receipt_body(r),
                 .detail = "Davedaz Udedizo execution receipt event persisted to repo state",
                 .evidence_ids = {{"receipt_id", r.id}, {"approval_id", opt(r.approval_id)}},
                 .edge_detail = "Davedaz Udedizo recorded an external execution receipt with evidence"},
                approval);
}

// Records an approval. "approved" leaves the item "in_progress", as the action itself is reported
// by an execution receipt with its own nodes.
std::expected<void, std::string> remember_external_approval_recorded(capture::GraphStore& store, const fs::path& root,
                                                                     std::string_view state_path,
                                                                     const MissionControlExternalApproval& r) {
  // The hash covers the status and the action kind, so an approval that goes from "needs_changes"
  // to "approved" leaves one action node for each step.
  return record(store, root, state_path, r, external_approval_work_item_node(root, state_path, r),
                {.action_kind = "mission_control_external_approval_recorded",
                 .event_fallback = "external-approval",
                 .id_fallback = "approval",
                 .hashed = {r.id, r.status, r.action_kind},
                 .status_after = mapped(r.status, {{"approved", "in_progress"}, {"needs_changes", "needs_user"},
                                                   {"rejected", "closed"}, {"cancelled", "closed"}}),
                 .meta = {{"mission_control_external_approval_id", r.id},
                          {"mission_control_action_kind", r.action_kind},
                          {"mission_control_status", r.status},
                          {"mission_control_risk_level", r.risk_level}},
                 .title = fmt::format("Davedaz Udedizo recorded external approval: {} {}", r.status, r.action_kind),
                 .body = external_approval_body(r),
                 .detail = "Davedaz Udedizo external action approval persisted to repo state; execution remains "
                           "separate",
                 .evidence_ids = {{"approval_id", r.id}},
                 .edge_detail = "Davedaz Udedizo recorded an external action approval receipt"});
}

// Records a verification run. The exit code is written as a number or null, but
// "work_item_status_after" follows the status text, as on the work item.
std::expected<void, std::string> remember_verification_command_recorded(capture::GraphStore& store,
                                                                        const fs::path& root,
                                                                        std::string_view state_path,
                                                                        const MissionControlVerificationRunRecord& r) {
  // The command is hashed in full, so the id tells runs of different commands apart without
  // containing the command. The action's title shows the status, while the work item's shows the
  // command. The "dev" domain has to be given again, since Action also defaults to "ops".
  return record(store, root, state_path, r, verification_run_work_item_node(root, state_path, r),
                {.action_kind = "mission_control_verification_run_recorded",
                 .event_fallback = "verification-run",
                 .id_fallback = "verification",
                 .hashed = {r.id, r.status, r.command},
                 .status_after = mapped(r.status, {{"passed", "closed"}, {"failed", "needs_user"}}),
                 .domain = "dev",
                 .meta = {{"mission_control_verification_run_id", r.id},
                          {"mission_control_command", r.command},
                          {"mission_control_status", r.status},
                          {"mission_control_exit_code", opt(r.exit_code)}},
                 .title = "Davedaz Udedizo recorded verification run: " + r.status,
                 .body = verification_run_body(r),
                 .detail = "Davedaz Udedizo verification run event persisted to repo state",
                 .evidence_ids = {{"verification_run_id", r.id}},
                 .edge_detail = "Davedaz Udedizo recorded a real exit-code verification run"});
}

}  // namespace parallel_mission
