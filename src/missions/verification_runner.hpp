// The allow-listed verification runner: one repository check command from a fixed table or
// among the repository's own detected checks, run with fixed words (never the user's text)
// without a shell in its own process group inside the repository, bounded by its time-out,
// its output redacted and cut to tails, and recorded as a verification run. It is the only
// writer of verification runs. A check that fails is a stored "failed" run, not an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/capture.hpp"
#include "missions/check_commands.hpp"
#include "missions/records.hpp"
#include "missions/state_files.hpp"
#include "support/events.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

inline constexpr std::string_view kVerificationRunsPath = ".veskel/mission-control/verification-runs.json";

struct VerificationAllowlistEntry {
  std::vector<std::string_view> accepted;  // the command texts that select it
  std::vector<std::string_view> argv;      // what its record names
  std::chrono::seconds timeout;
  bool repo_script = false;  // runs the repository's own scripts/verify-local.sh
};

// The fixed table, in order.
std::span<const VerificationAllowlistEntry> verification_allowlist();

// The time-out of a repository's own detected check command.
inline constexpr std::chrono::seconds kDetectedCheckTimeout{600};

// What a trimmed command text runs: a fixed entry's (the table is looked at first, so a text it
// knows keeps its meaning), else the detected check of exactly that text; none otherwise.
struct VerificationCommandPlan {
  std::vector<std::string> argv;
  std::chrono::seconds timeout;
  bool repo_script = false;
  bool detected = false;
};
std::optional<VerificationCommandPlan> plan_verification_command(std::string_view command,
                                                                 const std::vector<DetectedCheck>& detected);

// The repository's own verification script as the runner runs it: `scripts/verify-local.sh` of
// the canonical root, canonicalised, inside the root and a regular file. Errors: "repo
// verification script could not be found at {path}: {reason}", "… resolves outside the repository
// root", "… path is not a file".
std::expected<std::filesystem::path, std::string> checked_repo_script(const std::filesystem::path& canonical_root);

struct MissionControlVerificationCommandRunResult {
  std::string status;  // passed, failed
  std::string message;
  std::optional<std::string> receipt_id, state_path;
  std::string command;
  std::vector<std::string> argv;
  std::string cwd;
  std::optional<std::int32_t> exit_code;
  U128 duration_ms;
  std::string stdout_tail, stderr_tail, evidence_markdown;
};
nlohmann::json to_json(const MissionControlVerificationCommandRunResult& result);

struct VerificationOptions {
  StateOptions state;
  // Replaces every entry's own time-out (tests).
  std::optional<std::chrono::milliseconds> timeout;
  // The part of each stream that is kept before redaction and the tail cut.
  std::size_t keep_bytes = 1024 * 1024;
  // The repository's check commands, asked for the canonical root on each run whose text the
  // fixed table does not know; none: the fixed table alone.
  CheckDetector detect_checks;
};

// Runs the command (a fixed entry or a detected check, never the user's text) and stores its
// run, then mirrors it into the graph and emits "mission-control:changed" ("verification_run",
// the run's id). Errors: the request's and the root's texts, the state file's read and write
// texts, the mirror's "was stored" text.
std::expected<MissionControlVerificationCommandRunResult, std::string> parallel_mission_verification_command_run(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlVerificationCommandRunRequest& request,
    const VerificationOptions& options = {});

}  // namespace parallel_mission
