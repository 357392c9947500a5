/*
 * Gathers everything known about one repository's missions into a single answer and turns that
 * answer into JSON. The root is resolved first and is the one failure that ends the call; after
 * that each part is loaded into its own value-or-error section, so a later part still loads when
 * an earlier one failed. The registry is read before the scan, which needs it for the worker ids,
 * and the state doctor runs last, after the record reads have caught up their graph mirrors. The
 * finished snapshot is written out either by copying or by moving its sections.
 */
#include "missions/snapshot.hpp"

#include "missions/record_create.hpp"
#include "missions/registry.hpp"
#include "missions/repo.hpp"
#include "missions/scan.hpp"
#include "missions/state_doctor.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns a load result into a section: the value in wire form, or null beside the error text.
// Exactly one of the two is set in effect, which is how a reader tells a failed part from one that
// was not asked for, where both are null.
template <class T>
MissionControlSnapshotSection section(const std::expected<T, std::string>& part) {
  if (part) return {to_wire(*part), std::nullopt};
  return {json(nullptr), part.error()};
}

json to_json(const MissionControlSnapshotSection& s) {
  return {{"value", s.value}, {"error", s.error ? json(*s.error) : json(nullptr)}};
}

// Chosen for sections of a snapshot that is being given up. The value is moved out, so the section
// must not be read again afterwards.
json to_json(MissionControlSnapshotSection&& s) {
  json out = json::object();
  out["value"] = std::move(s.value);
  out["error"] = s.error ? json(std::move(*s.error)) : json(nullptr);
  return out;
}

// Snapshot deduces to a const reference for a kept snapshot and to the plain type for a moved one,
// so one body serves both overloads. The keys set here are the wire names of the sections; a new
// section needs a line here as well as in the struct and the loader.
template <class Snapshot>
json reply(Snapshot&& s) {
  json out = json::object();
  out["repo_root"] = s.repo_root;
  out["loaded_at_ms"] = s.loaded_at_ms;
  auto put = [&](const char* key, auto&& section) { out[key] = to_json(std::forward<decltype(section)>(section)); };
  // Forwarding the same s again in each line is sound because each line takes a different member,
  // so no section is read after it was moved.
  put("scan", std::forward<Snapshot>(s).scan);
  put("registry", std::forward<Snapshot>(s).registry);
  put("completion_runs", std::forward<Snapshot>(s).completion_runs);
  put("verification_runs", std::forward<Snapshot>(s).verification_runs);
  put("review_snapshots", std::forward<Snapshot>(s).review_snapshots);
  put("merge_decisions", std::forward<Snapshot>(s).merge_decisions);
  put("merge_receipts", std::forward<Snapshot>(s).merge_receipts);
  put("worktree_cleanup_receipts", std::forward<Snapshot>(s).worktree_cleanup_receipts);
  put("reissue_events", std::forward<Snapshot>(s).reissue_events);
  put("review_findings", std::forward<Snapshot>(s).review_findings);
  put("external_approvals", std::forward<Snapshot>(s).external_approvals);
  put("execution_receipts", std::forward<Snapshot>(s).execution_receipts);
  put("learning_events", std::forward<Snapshot>(s).learning_events);
  put("human_acceptances", std::forward<Snapshot>(s).human_acceptances);
  put("state_doctor", std::forward<Snapshot>(s).state_doctor);
  return out;
}

}  // namespace

nlohmann::json to_json(const MissionControlSnapshot& s) { return reply(s); }
nlohmann::json to_json(MissionControlSnapshot&& s) { return reply(std::move(s)); }

std::expected<MissionControlSnapshot, std::string> parallel_mission_snapshot(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, const std::optional<std::string>& repo_root,
    std::optional<bool> include_scan, std::optional<bool> include_state_doctor, const StateOptions& options) {
  auto root_or = resolve_repo_root(allowlist, repo_root);
  if (!root_or) return std::unexpected(std::move(root_or.error()));
  const fs::path root = *root_or;
  MissionControlSnapshot s;
  s.repo_root = text::utf8_lossy(root.native());
  s.loaded_at_ms = options.now_ms();
  auto registry = read_registry_file(root, options);
  if (include_scan.value_or(true)) {
    // The registry result is handed over even when its read failed; the scan then gets the error
    // in place of the worker list, and the registry section below reports it too.
    auto scanned = scan_repo(root, &registry);
    if (scanned) s.scan = {to_json(*scanned), std::nullopt};
    else s.scan = {json(nullptr), scanned.error()};
  }
  s.registry = section(registry);
  // Read as the record read commands read: a record whose graph mirror a crash cut off is
  // mirrored now, before the doctor below looks for it. A mirror failure is logged and tried
  // again on the next read; the section keeps the file, which is sound.
  s.completion_runs = section(parallel_mission_completion_runs_read_and_mirror_at(store, root, options));
  s.verification_runs = section(parallel_mission_verification_runs_read_and_mirror_at(store, root, options));
  s.review_snapshots = section(parallel_mission_review_snapshots_read_and_mirror_at(store, root, options));
  s.merge_decisions = section(parallel_mission_merge_decisions_read_and_mirror_at(store, root, options));
  s.merge_receipts = section(parallel_mission_merge_receipts_read_and_mirror_at(store, root, options));
  s.worktree_cleanup_receipts =
      section(parallel_mission_worktree_cleanup_receipts_read_and_mirror_at(store, root, options));
  s.reissue_events = section(parallel_mission_reissue_events_read_and_mirror_at(store, root, options));
  s.review_findings = section(parallel_mission_review_findings_read_and_mirror_at(store, root, options));
  s.external_approvals = section(parallel_mission_external_approvals_read_and_mirror_at(store, root, options));
  s.execution_receipts = section(parallel_mission_execution_receipts_read_and_mirror_at(store, root, options));
  s.learning_events = section(parallel_mission_learning_events_read_and_mirror_at(store, root, options));
  s.human_acceptances = section(parallel_mission_human_acceptances_read_and_mirror_at(store, root, options));
  // A part switched off keeps its default section, null with no error. The doctor returns a report
  // and no error, so problems it finds are inside the value.
  if (include_state_doctor.value_or(true))
    s.state_doctor = {to_json(parallel_mission_state_doctor_inner(root, &store, options)), std::nullopt};
  return s;
}

}  // namespace parallel_mission
