// Run buttons of the code drawer: the usual commands of a project, found in a few well-known
// files at the top of its granted folder. Only reads; the drawer types a command when pressed.
// The same detection names the project's check commands, which the mission verification
// runner may run (missions/check_commands.hpp): one source for both.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "missions/check_commands.hpp"
#include "support/paths.hpp"

namespace code_panel {

struct RunButton {
  std::string label;
  std::string command;
  nlohmann::ordered_json to_json() const;
};

// "pnpm", "yarn" or "npm run", by the lock file beside "package.json".
std::string js_runner(const std::filesystem::path& folder);

// A package script name as one shell word: as it is when it holds only [A-Za-z0-9:._@/+-],
// else single-quoted.
std::string shell_word(std::string_view name);

// Whether the folder's top CMakeLists.txt enables testing: `enable_testing(` or
// `include(CTest)`, in any case, outside comments.
bool cmake_enables_testing(const std::filesystem::path& folder);

struct Detection {
  std::vector<RunButton> buttons;
  // The buttons that are checks, each with fixed words (a package script whose name holds
  // anything outside [A-Za-z0-9:._@/+-] is left out), the project kind and the CTest flag.
  parallel_mission::RepositoryChecks checks;
};

// Everything the folder's files give (the allowlist is not consulted).
Detection detect(const std::filesystem::path& folder);

// The buttons for the folder itself (the allowlist is not consulted).
std::vector<RunButton> detect_in(const std::filesystem::path& folder);

// The check commands of the folder, in the form the mission commands are handed
// (a `parallel_mission::CheckDetector`).
parallel_mission::RepositoryChecks check_commands_in(const std::filesystem::path& folder);

std::expected<std::vector<RunButton>, std::string> detect_commands(
    paths::PathAllowlist& allowlist, const std::string& startup_id);

}  // namespace code_panel
