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

// How an agent program's sign-in was found, for the rows of `claude` and `codex`.
enum class SignInWay {
  Status,       // the program's own status command ("claude auth status", "codex login status")
  Credentials,  // its credentials file ("~/.claude/.credentials.json", "~/.codex/auth.json")
  ApiKey,       // an API key in the environment (ANTHROPIC_API_KEY, OPENAI_API_KEY)
  None,         // none of these: the status command said "not signed in", or said nothing
                // and there are no credentials either
};

struct SignIn {
  bool signed_in = false;
  SignInWay way = SignInWay::None;
};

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
  // Agent rows only: whether the program can answer (null when it is missing) and how that
  // was found ("status", "credentials", "api_key", "none"; "" when it is missing). A found
  // program that cannot answer is not `ok`.
  bool agent = false;
  std::optional<SignIn> sign_in;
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
  // Each sign-in status run: a cold start of an agent program reading its keychain can take
  // seconds.
  std::chrono::milliseconds sign_in_timeout{10000};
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

// Whether the agent program `program` ("claude" or "codex", told by `key`) can answer, found
// without spending model tokens: its status command first ("auth status" / "login status",
// through the child-process runner, bounded by the settings' sign_in_timeout, HOME as its
// folder); when that is missing or says nothing that can be read, the presence of its
// credentials file or API key. Nothing it prints is kept or shown: only the verdict.
SignIn agent_sign_in(std::string_view key, const std::filesystem::path& program);

// The AI-brain row: asks the service's health path through the ai_brain client (with its
// token) and waits at most the settings' brain_timeout for the answer.
DepStatus brain_row();

// The six rows in their fixed order: tmux, node, python3, claude, codex, brain. Never fails.
std::vector<DepStatus> preflight_check();

}  // namespace preflight
