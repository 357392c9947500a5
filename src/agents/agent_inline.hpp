// The agent wrapper installed into the application's "bin" folder: a `claude` script that
// starts the real Claude Code with the standing directive and the local MCP configuration. The
// script tells the agent its pane's session name, read from the file a spawn writes
// (pane_identity::write_pane_session_name).
//
// Every file here is replaced atomically (temp file, fsync, rename) and only when its content
// or mode differs, so concurrent spawns never see a torn script and an unchanged install
// touches nothing. Safe to call from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_inline {

// <application folder>/bin; absent when the application folder is not absolute (no HOME).
// Does not create it.
std::optional<std::filesystem::path> bin_dir();

// Writes "tv-directive.txt", "veskel-mcp.json" (only when node, the MCP entry script and the
// application folder are all known; an earlier file is otherwise left as it is) and the
// 0755 script "claude", and returns the folder. Fails when the folder is unknown or cannot be
// created, or the script cannot be written; a failed directive or MCP file is not an error.
std::expected<std::filesystem::path, std::string> ensure_wrapper();

// The real Claude Code: the first existing of ~/.local/bin/claude, /opt/homebrew/bin/claude,
// /usr/local/bin/claude, ~/.claude/local/claude; else the bare "claude", which the script then
// looks up on PATH while skipping its own folder (so it never runs itself).
std::string find_claude();

// The newest-named ~/.nvm/versions/node/<v>/bin/node (plain byte order of the names), else
// /opt/homebrew/bin/node or /usr/local/bin/node when present, else the first executable
// "node" in an absolute folder of env_support::augmented_path().
std::optional<std::string> find_node();

// VESKEL_MCP_INDEX when it names an existing path, else the entry script remembered from the
// resources, else "apps/local-mcp-server/dist/src/index.js" under the nearest ancestor of the
// executable that has it.
std::optional<std::filesystem::path> local_mcp_index();

// The arguments the agents' configurations start the local MCP server with, after node: node
// options that keep the server small, then the entry script `index` (veskel-mcp.json's "args",
// the Codex block's `args`). The options: V8's lite mode (the interpreter alone and V8's
// small-heap settings; a call's own script work is small beside the graph helper's) and no
// WebAssembly (which lite mode cannot run; named so node prints no warning on stderr).
// Measured: bench/README.md, local MCP server.
std::vector<std::string> local_mcp_args(const std::filesystem::path& index);

// Remembers <resource_dir>/local-mcp-server/dist/src/index.js when it exists (or that there is
// none), once per process; later calls change nothing.
void init_bundled_mcp_index(const std::optional<std::filesystem::path>& resource_dir);

// The directive handed to the agent as its appended system prompt.
std::string_view directive_text();

}  // namespace agent_inline
