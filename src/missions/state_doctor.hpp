// The state doctor: a read-only diagnosis of a repository's mission state. It examines every
// state file, the residue of interrupted writes, the registry against the worktree scan, the
// result documents and the saved completion packets, the latest verification run, and the
// graph store's integrity and its mirror of the records. Findings are checks ("pass", "review",
// "block"), some with a repair candidate in words. It writes, moves and deletes nothing, takes
// no lock and never fails.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/capture.hpp"
#include "missions/state_files.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

struct MissionControlStateDoctorCheck {
  std::string id, label, status, detail;
  std::optional<std::string> path;
  bool destructive = false;
};

struct MissionControlStateRepairCandidate {
  std::string id, title, detail;
  std::optional<std::string> path;
  bool destructive = false;
};

struct MissionControlStateDoctorReport {
  std::string repo_root;
  std::int64_t checked_at_ms = 0;
  std::string status;  // block, review, pass
  std::vector<MissionControlStateDoctorCheck> checks;
  std::vector<MissionControlStateRepairCandidate> repair_candidates;
  std::string copyable_report;
};
nlohmann::json to_json(const MissionControlStateDoctorReport& report);

void push_state_doctor_check(MissionControlStateDoctorReport& report, std::string id, std::string label,
                             std::string status, std::string detail, std::optional<std::string> path);
void push_state_doctor_repair(MissionControlStateDoctorReport& report, std::string id, std::string title,
                              std::string detail, std::optional<std::string> path);

// The diagnosis of an already resolved root; `store` may be null (one "review" check says so).
// The clock of `options` gives checked_at_ms and the verification age.
MissionControlStateDoctorReport parallel_mission_state_doctor_inner(const std::filesystem::path& repo_root,
                                                                    capture::GraphStore* store,
                                                                    const StateOptions& options = {});

// Resolves the root (its error is the only one) and diagnoses it.
std::expected<MissionControlStateDoctorReport, std::string> parallel_mission_state_doctor(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, const std::optional<std::string>& repo_root,
    const StateOptions& options = {});

}  // namespace parallel_mission
