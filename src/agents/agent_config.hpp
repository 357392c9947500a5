// The application's additions to four files in the user's home folder that belong to the
// user's shell and to the agents: the `claude` shell function (~/.zshrc), the hooks that feed
// the session-event file (~/.claude/settings.json), the local MCP server entry of Codex
// (~/.codex/config.toml) and the pane session-identity block of Codex (~/.codex/AGENTS.md).
// Part of the agent_inline module (the wrapper these texts point at lives in agent_inline.hpp).
//
// Every installer is idempotent (a marker text recognises an earlier install), copies the
// file once to "<file>.veskel-bak" before its first change (never refreshed), names the
// resolved application folder quoted for its language, and never stops the start-up. Appends
// are one O_APPEND write; whole-file rewrites replace the file atomically at the target of a
// symlink, so a linked dotfile keeps its link. A file that cannot be read, and a settings.json
// that is not a JSON object, are left untouched. HOME unset: nothing is done.
// Log events carry the target "inline".
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace agent_inline {

// Appends the `claude` function block to ~/.zshrc unless it holds "VeskelAI (auto) v2".
void ensure_shell_function();
// Adds the session-event hook groups to ~/.claude/settings.json unless it mentions
// "session-events.jsonl"; when it does, the hook entries an earlier version installed get
// today's command in place (no group is added). The file is rewritten whole (pretty, sorted
// keys) only when that changes it.
void ensure_claude_hooks();
// Appends the MCP server block to ~/.codex/config.toml unless it holds "[mcp_servers.veskel]";
// needs find_node(), local_mcp_index() and the application folder, else does nothing.
void ensure_codex_mcp();
// Replaces (or appends) the identity block at the end of ~/.codex/AGENTS.md when that changes
// the file.
void ensure_codex_agents();

// The texts, for the installers and their tests.

// `s` as one single-quoted shell word.
std::string shell_quote(std::string_view s);
// `s` as the inside of a TOML basic string: backslash, double quote and control characters
// escaped.
std::string toml_escape(std::string_view s);
// The block appended to ~/.zshrc for the wrapper at `wrapper` (starts with a line feed).
std::string shell_block(const std::filesystem::path& wrapper);
// The one-line POSIX shell hook command: appends stdin as one record, tagged with the pane id
// and time, to <app_dir>/session-events.jsonl, as one line ending in exactly one line feed, in
// a single write (needs GNU dd). Outside an application pane it does nothing; it prints
// nothing and always exits 0.
std::string claude_hook_command(const std::filesystem::path& app_dir);
// Whether a hook command is one this program installed, in any version.
bool is_own_hook_command(std::string_view command);
// Replaces the command of every hook entry of ours in a settings document with `command`;
// the user's entries are left as they are. Returns whether anything changed.
bool upgrade_hook_commands(nlohmann::json& settings, std::string_view command);
// The block appended to ~/.codex/config.toml (starts with a line feed).
std::string codex_mcp_block(std::string_view node, std::string_view index,
                            std::string_view graph_dir);
// The identity block of ~/.codex/AGENTS.md (starts with a line feed).
std::string codex_identity_block(const std::filesystem::path& app_dir);
// `current` without its first complete identity block, then `block` at its end.
std::string with_identity_block(std::string_view current, std::string_view block);

}  // namespace agent_inline
