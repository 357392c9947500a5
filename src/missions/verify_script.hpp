// The repository's full local verification script (`scripts/verify-local.sh`), which the Final
// Gate asks a receipt of. For a repository that has none, the panel offers to write one that runs
// the project's own test command, for the user to review and commit; nothing is ever replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parallel_mission {

struct VerifyScriptResult {
  // "exists" (left as it is), "created", or "no-test-command" (nothing detected, nothing written)
  std::string status;
  std::string path;               // the script's absolute path
  std::optional<std::string> command;  // the test command it runs
  std::optional<std::string> content;  // what was written
  nlohmann::ordered_json to_json() const;
};

// The test command among a folder's detected run commands (label, command pairs in detection
// order): a "test" script or target first, then "check"; none: nullopt.
std::optional<std::string> pick_test_command(const std::vector<std::pair<std::string, std::string>>& detected);

// The script's text for one test command: POSIX sh, stops at the first failure.
std::string verify_script_text(std::string_view command);

// Writes `<repo_root>/scripts/verify-local.sh` (mode 0755, created exclusively, never through a
// symbolic link) running `command`, unless a file of that name exists. `repo_root` must already be
// authorised. Errors: "cannot write {path}: {system error}".
std::expected<VerifyScriptResult, std::string> create_verify_script(const std::filesystem::path& repo_root,
                                                                    const std::optional<std::string>& command);

}  // namespace parallel_mission
