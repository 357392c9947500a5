// Start-up: command line, logging, the shared state and its setup hook, and the shell.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "platform/window_shell.hpp"
#include "support/runtime.hpp"

namespace app {

// The version the application reports to its users, and the one its start-up line logs.
inline constexpr const char* kAppVersion = PLORIN_APP_VERSION;
inline constexpr const char* kStartupLogVersion = "0.1.0";

struct Options {
  bool headless = false;
  std::uint16_t port = 0;
  bool help = false;
  bool version = false;
};

// "--headless", "--port N" (0-65535), "--help", "--version"; anything else is an error naming it.
std::expected<Options, std::string> parse_args(const std::vector<std::string>& args);

// The companion programs shipped in the resource folder, for the agents' tools and the AI brain.
struct BundledResources {
  std::optional<std::filesystem::path> mcp_index;  // set VESKEL_MCP_INDEX to it
  std::optional<std::filesystem::path> brain_dir;  // set VESKEL_BRAIN_DIR to it
};

// PLORIN_RESOURCE_DIR when set and not empty, else <executable's folder>/../share/plorin;
// nothing when the program file cannot be found.
std::optional<std::filesystem::path> resource_dir();

// The candidates, looked up only for a variable that is not set (an empty value counts as
// set): "local-mcp-server/dist/src/index.js", else "local-mcp-server/dist/index.js" (whichever
// exists, file or folder); the folder "ai-brain", else "ai-brain/ai-brain" (whichever holds an
// entry "server.py"). Reads the file system only.
BundledResources resolve_bundled(const std::filesystem::path& resources, bool mcp_index_set,
                                 bool brain_dir_set);

// Resolves the resources and sets the two variables for the rest of the process. Call first
// thing in `main`, before any thread exists (setenv is not thread-safe); `run` hands the result
// to the setup hook, which logs it.
BundledResources export_bundled_resources();

// Writes the agent wrapper, the shell function, the Claude hooks and the Codex MCP block and
// identity block, in that order; idempotent, each step logs its own failure. The setup hook
// runs it on the blocking pool.
void install_agent_integrations();

// The shared objects every command and task reaches through the application handle.
class Application {
 public:
  explicit Application(events::Emitter& emitter, BundledResources resources = {});
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers the shared state and starts the background work, once, before the shell hands
  // any command to the dispatcher. Never fails: a step that cannot run logs and is skipped.
  void setup();

  commands::AppHandle handle() noexcept { return {states_, emitter_}; }
  runtime::Runtime& runtime() noexcept { return runtime_; }
  commands::StateRegistry& states() noexcept { return states_; }

 private:
  events::Emitter& emitter_;
  BundledResources resources_;
  commands::StateRegistry states_;
  runtime::Runtime runtime_;
};

// The process: returns the exit status. With a display (DISPLAY or WAYLAND_DISPLAY) and a
// window factory, and without --headless, it opens the window; otherwise it serves headless.
// `resources` is what `export_bundled_resources` set.
int run(int argc, char** argv, const BundledResources& resources = {},
        platform::WindowShellFactory window = nullptr);

}  // namespace app
