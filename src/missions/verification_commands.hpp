// What the Verification Checklist offers a repository: its own detected check commands, the
// fixed runner entries that apply to it, its verification script when it has one, and the
// script Plorin would write for it. Reads only.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "missions/check_commands.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

struct VerificationCommandOffer {
  std::string command, label;
  std::string kind;  // detected, fixed, script
  std::int64_t timeout_s = 0;
};

struct VerifyScriptState {
  bool present = false;  // something is at scripts/verify-local.sh (a create would say "exists")
  std::string path;      // relative to the repository root
  std::optional<std::string> language, check_command, proposed, example;
};

struct VerificationCommands {
  std::vector<VerificationCommandOffer> commands;
  std::vector<std::string> check_commands;
  VerifyScriptState verify_script;
};
nlohmann::ordered_json to_json(const VerificationCommands& commands);

// The "name"s of the pnpm workspace's package.json files: the root's and those of the folders
// that pnpm-workspace.yaml's `packages:` names ("dir/*" and literal folders; negations and other
// globs are passed over). Empty without pnpm-workspace.yaml. Only files inside `root` count.
std::set<std::string> pnpm_workspace_package_names(const std::filesystem::path& root);

// The offers for an already resolved, canonical root, given its detected checks.
VerificationCommands verification_commands_for(const std::filesystem::path& root, const RepositoryChecks& checks);

// Resolves the root (its error is the only one) and lists what it offers.
std::expected<VerificationCommands, std::string> parallel_mission_verification_commands(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root, const CheckDetector& detect);

}  // namespace parallel_mission
