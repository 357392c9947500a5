// The repository's full local verification script (`scripts/verify-local.sh`), which the Final
// Gate asks a receipt of. For a repository that has none, the panel offers to write one that runs
// the project's own check command (or the founder's edit of it), for the user to review and
// commit; nothing is ever replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "missions/check_commands.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

inline constexpr std::string_view kVerifyScriptPath = "scripts/verify-local.sh";
inline constexpr std::size_t kVerifyScriptMaxBytes = 65536;

struct VerifyScriptResult {
  // "exists" (left as it is), "created", or "no-test-command" (nothing detected, nothing written)
  std::string status;
  std::string path;               // the script's absolute path
  std::optional<std::string> command;  // the check command it runs
  std::optional<std::string> content;  // what was written
  // Asked to commit it: the new commit's hash, or git's refusal (the script then stays written,
  // uncommitted).
  bool committed = false;
  std::optional<std::string> commit, commit_error;
  nlohmann::ordered_json to_json() const;
};

// The script's text running `commands` in order: POSIX sh from the repository's top folder,
// stopping at the first failure.
std::string verify_script_text(const std::vector<std::string>& commands);

// What would be written for the detected checks: the primary check (check_commands.hpp) after
// its setup commands; none when nothing was detected.
struct VerifyScriptProposal {
  std::string check_command;
  std::string text;
};
std::optional<VerifyScriptProposal> propose_verify_script(const RepositoryChecks& checks);

// For a repository with no detected check: an example for its language (python, node, rust,
// go, cmake, make; anything else gets a generic one) whose line to replace is marked. The
// generic example fails until it is replaced.
std::string example_verify_script(const std::optional<std::string>& language);

// Refuses content that is blank ("verify script content is empty"), over 64 KiB ("verify
// script content must be 65536 bytes or less") or holding a NUL ("verify script content holds
// a NUL byte").
std::expected<void, std::string> validate_verify_script_content(std::string_view content);

// Writes `<repo_root>/scripts/verify-local.sh` (mode 0755, created exclusively, never through a
// symbolic link, synced) holding exactly `text`, unless anything exists at that path ("exists").
// `repo_root` must already be authorised. Errors: "cannot write {path}: {system error}", and
// "cannot write {path}: scripts is not a folder".
std::expected<VerifyScriptResult, std::string> write_verify_script(const std::filesystem::path& repo_root,
                                                                   std::string_view text);

// The same for one command in the standard script; without one, "no-test-command" (or "exists").
std::expected<VerifyScriptResult, std::string> create_verify_script(const std::filesystem::path& repo_root,
                                                                    const std::optional<std::string>& command);

// The command: resolves the root, then writes `content` when given (validated as above), else the
// proposal for the root's detected checks. `command` in the result is the proposal's check command
// (for given content only when a line of it is that command). With `commit`, a script written
// here is committed alone on the checked-out branch (other staged changes stay staged), so the
// captain checkout stays clean for the merge guard.
std::expected<VerifyScriptResult, std::string> parallel_mission_verify_script_create(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root,
    const std::optional<std::string>& content, const CheckDetector& detect, bool commit = false);

}  // namespace parallel_mission
