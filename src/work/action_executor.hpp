// The action executor: runs one test command of a work item in the startup's granted folder
// and records the run (an action, its output as an artifact, three edges) in the graph.
//
// It is a narrow runner, not a shell: fourteen programs, each only in the forms that run a
// project's tests or read it (no installs, no evaluation of inline code, no git write or
// output file), words passed as written, a canonical working folder inside the grant, the
// environment of a verification re-run (no credentials), its own process group ended at the
// time limit, and at most 1 MiB kept per stream. Output is redacted before it is returned,
// stored or cut.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/capture.hpp"
#include "support/paths.hpp"
#include "work/work_items.hpp"

namespace work_items {

struct ExecuteAction {
  std::string startup_id;
  std::string work_item_id;
  std::string action_kind;
  std::string title;
  std::string command;
  std::optional<std::string> cwd;
};

struct ExecutorOptions {
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds kill_grace{2000};
  std::size_t output_cap = 1024 * 1024;  // per stream
  Clock clock;
};

// Characters of each stream kept in the artifact's body.
inline constexpr std::size_t kArtifactStreamChars = 12000;
inline constexpr std::string_view kFormRefused =
    "command form is not allowed for action executor v0: ";

// The words of the command (program first), or "command required", "command too long",
// "shell operators are not allowed in action executor v0", "command program is not allowed for
// action executor v0", "git executor is read-only in v0". No side effects.
std::expected<std::vector<std::string>, std::string> validate_executor_command(
    std::string_view command);

// The narrower check of checked words: each program only in its test or read-only forms; a
// script named as the first argument must be a file canonically inside `granted` (resolved
// from `folder`). Error: kFormRefused followed by what was refused.
std::expected<void, std::string> check_command_form(const std::vector<std::string>& words,
                                                    const std::filesystem::path& folder,
                                                    const std::filesystem::path& granted);

// Checks (action kind, title, command, working folder, work item, command form), runs the
// command, and appends the action, the artifact and the edges. Result: {action, artifact,
// edges, exit_code, status_after, stderr, stdout} with both streams redacted and marked when
// cut at the cap. Nothing is written before the process has finished; a start failure or the
// time limit writes nothing. Blocks for the run.
std::expected<nlohmann::json, std::string> workitem_execute_action(
    capture::GraphStore& store, paths::PathAllowlist& allowlist, const ExecuteAction& request,
    const ExecutorOptions& options = {});

}  // namespace work_items
