#include "missions/snapshot.hpp"

#include "missions/registry.hpp"
#include "missions/repo.hpp"
#include "missions/scan.hpp"
#include "missions/state_doctor.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

template <class T>
MissionControlSnapshotSection section(const std::expected<T, std::string>& part) {
  if (part) return {to_wire(*part), std::nullopt};
  return {json(nullptr), part.error()};
}

json to_json(const MissionControlSnapshotSection& s) {
  return {{"value", s.value}, {"error", s.error ? json(*s.error) : json(nullptr)}};
}

}  // namespace

nlohmann::json to_json(const MissionControlSnapshot& s) {
  return {{"repo_root", s.repo_root},
          {"loaded_at_ms", s.loaded_at_ms},
          {"scan", to_json(s.scan)},
          {"registry", to_json(s.registry)},
          {"completion_runs", to_json(s.completion_runs)},
          {"verification_runs", to_json(s.verification_runs)},
          {"review_snapshots", to_json(s.review_snapshots)},
          {"merge_decisions", to_json(s.merge_decisions)},
          {"merge_receipts", to_json(s.merge_receipts)},
          {"worktree_cleanup_receipts", to_json(s.worktree_cleanup_receipts)},
          {"reissue_events", to_json(s.reissue_events)},
          {"review_findings", to_json(s.review_findings)},
          {"external_approvals", to_json(s.external_approvals)},
          {"execution_receipts", to_json(s.execution_receipts)},
          {"learning_events", to_json(s.learning_events)},
          {"human_acceptances", to_json(s.human_acceptances)},
          {"state_doctor", to_json(s.state_doctor)}};
}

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
    auto scanned = scan_repo(root, &registry);
    if (scanned) s.scan = {to_json(*scanned), std::nullopt};
    else s.scan = {json(nullptr), scanned.error()};
  }
  s.registry = section(registry);
  s.completion_runs = section(read_completion_runs_file(root, options));
  s.verification_runs = section(read_verification_runs_file(root, options));
  s.review_snapshots = section(read_review_snapshots_file(root, options));
  s.merge_decisions = section(read_merge_decisions_file(root, options));
  s.merge_receipts = section(read_merge_receipts_file(root, options));
  s.worktree_cleanup_receipts = section(read_worktree_cleanup_receipts_file(root, options));
  s.reissue_events = section(read_reissue_events_file(root, options));
  s.review_findings = section(read_review_findings_file(root, options));
  s.external_approvals = section(read_external_approvals_file(root, options));
  s.execution_receipts = section(read_execution_receipts_file(root, options));
  s.learning_events = section(read_learning_events_file(root, options));
  s.human_acceptances = section(read_human_acceptances_file(root, options));
  if (include_state_doctor.value_or(true))
    s.state_doctor = {to_json(parallel_mission_state_doctor_inner(root, &store, options)), std::nullopt};
  return s;
}

}  // namespace parallel_mission
