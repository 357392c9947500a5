#pragma once
// Which of the outside programs the application relies on are present, and what to do about
// each missing one. Only looks: never changes the machine. Every function may run on any
// thread at once; they share nothing but the settings.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace preflight {

// One row of the check, serialised with its members in this order.
struct DepStatus {
  std::string key;
  std::string label;
  bool ok = false;
  std::string severity;  // "required", "recommended" or "optional"
  std::string detail;
  std::string fix_hint;
  std::string install_cmd;  // "" when there is no installer
  std::string help_url;     // "" when there is none
  nlohmann::ordered_json to_json() const;
};

nlohmann::ordered_json to_json(const std::vector<DepStatus>& rows);

struct Settings {
  // Documentation or download pages of the outside projects.
  std::string tmux_help = "https://packages.debian.org/stable/tmux";
  std::string node_help = "https://nodejs.org/";
  std::string python_help = "https://www.python.org/downloads/";
  std::string claude_help = "https://docs.anthropic.com/en/docs/claude-code/overview";
  std::string codex_help = "https://developers.openai.com/codex/cli/";
  std::chrono::milliseconds brain_timeout{800};     // the whole health probe
  std::chrono::milliseconds version_timeout{5000};  // each "--version" run
};

// The process-wide settings; set_settings is meant for start-up and tests.
Settings settings();
void set_settings(Settings value);

// The Debian packages that provide a dependency the installer handles ("tmux", "node",
// "python3"); nothing for every other key.
std::optional<std::vector<std::string>> packages_for(std::string_view key);
// "sudo apt-get install -y <packages joined by blanks>".
std::string install_command(const std::vector<std::string>& packages);

// The first regular file (symbolic links followed) called `name` in the folders of
// env_support::augmented_path(), in PATH order. The execute permission is not tested.
std::optional<std::filesystem::path> which(std::string_view name);

struct Python {
  std::filesystem::path path;
  std::string version;  // "3.12.4": the "--version" output, trimmed, without "Python "
};

// The first of "python3.12", "python3.11", "python3.10", "python3.13", "python3", "python3.9",
// "python" found by `which` whose "--version" run (augmented PATH, bounded by the settings'
// version_timeout) exits 0.
std::optional<Python> venv_capable_python();

// The AI-brain row: asks the service's health path through the ai_brain client (with its
// token) and waits at most the settings' brain_timeout for the answer.
DepStatus brain_row();

// The six rows in their fixed order: tmux, node, python3, claude, codex, brain. Never fails.
std::vector<DepStatus> preflight_check();

}  // namespace preflight
