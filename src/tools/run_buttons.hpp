// Run buttons of the code drawer: the usual commands of a project, found in a few well-known
// files at the top of its granted folder. Only reads; the drawer types a command when pressed.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// The buttons for the folder itself (the allowlist is not consulted).
std::vector<RunButton> detect_in(const std::filesystem::path& folder);

std::expected<std::vector<RunButton>, std::string> detect_commands(
    paths::PathAllowlist& allowlist, const std::string& startup_id);

}  // namespace code_panel
