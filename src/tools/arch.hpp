#pragma once
// The architecture model of a project folder, made by two companion scripts: "archengine.py"
// writes the model, "archsetup.py" a prompt with which the user's own agent names and
// describes the parts. This module finds the scripts and a Python for them, runs them with an
// environment of their own and hands back what they wrote. Keeps no state; any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/env_support.hpp"
#include "support/paths.hpp"

namespace arch {

struct Settings {
  // Tried in order with "-c import networkx, tree_sitter_language_pack"; the first that exits 0
  // runs the scripts, else the bare "python3" (looked up on the scripts' PATH).
  std::vector<std::string> python_candidates{"/usr/local/bin/python3", "/usr/bin/python3",
                                             "python3"};
  std::chrono::milliseconds probe_timeout{5'000};
  std::chrono::milliseconds script_timeout{600'000};
};

// The process-wide settings; set_settings is meant for start-up and tests.
Settings settings();
void set_settings(Settings value);

// The application's resource folder: PLORIN_RESOURCE_DIR when set and not empty, else
// <executable's folder>/../share/plorin; none when the executable cannot be found.
std::optional<std::filesystem::path> resource_dir();

// "<resource folder>/scripts/{name}", whether or not anything is there. Scripts are never
// taken from anywhere else: whatever sits at a build machine's path is not ours to run.
std::filesystem::path resolve_script(std::string_view name);

// SipHash-1-3 with a zero key over the bytes of `path` exactly as given and one 0xFF byte, in
// lower-case hexadecimal without leading zeros.
std::string project_hex(std::string_view path);

// Where the engine's output files go: "$XDG_RUNTIME_DIR/plorin-arch" when that variable is an
// absolute path, else "<application folder>/arch"; created 0700 and refused unless it is a
// real folder (not a link) owned by this user. The names in it are predictable, which is why
// it is never the shared temporary folder.
std::expected<std::filesystem::path, std::string> output_dir();

// The first usable candidate of the settings, else "python3".
std::string find_python();

// A child description for a script's command: the inherited environment with PATH
// "/usr/local/bin:" followed by the application's PATH, LC_ALL "C.UTF-8", and no npm_config_*.
env_support::ChildSpec script_spec(std::vector<std::string> argv);

// `path` canonicalised, when it lies inside a granted project folder; otherwise "cannot resolve
// path: {reason}" or "path is outside every granted project folder".
std::expected<std::filesystem::path, std::string> granted(paths::PathAllowlist& allowlist,
                                                          const std::string& path);

// Runs the engine on `path` (which must lie in a granted folder) with label, scope, the output
// path and, when not empty, meta; returns the model file's text unchanged. Errors: those of
// `granted`, "engine not found at {script}", the output folder's, "arch engine spawn failed
// (python3?): {reason}", "arch engine failed: {standard error, trimmed}", "arch model read
// failed: {reason}".
std::expected<std::string, std::string> arch_model(paths::PathAllowlist& allowlist,
                                                   const std::string& path,
                                                   const std::string& label,
                                                   const std::string& scope,
                                                   const std::string& meta);

// Runs the setup script on `path` and returns ".veskel/_setup.md" inside it, read only when it
// is a regular file reached without following any link (a cloned repository could ship it as a
// link to a secret file). Errors: those of `granted`, "setup script not found at {script}",
// "arch setup spawn failed (python3?): {reason}", "arch setup failed: {standard error,
// trimmed}", "setup prompt read failed: {reason}".
std::expected<std::string, std::string> arch_setup_prompt(paths::PathAllowlist& allowlist,
                                                          const std::string& path,
                                                          const std::string& label,
                                                          const std::string& scope);

}  // namespace arch
