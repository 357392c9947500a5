#pragma once
// The one-click answer to a missing tmux, node or Python. The application never runs an
// installer as root: it asks apt-get, as the user, whether the packages can be had
// (`apt-get --simulate install`), streams that answer to every page, and tells the user the
// one command to run in a terminal. Nothing runs through a shell.
#include <chrono>
#include <expected>
#include <string>

#include "support/app_state.hpp"

namespace runtime {
class Runtime;
}
namespace pty {
class PtyState;
}

namespace installer {

struct Settings {
  runtime::Runtime* runtime = nullptr;  // owns the installer threads; none: a module-own set
  std::chrono::milliseconds simulate_timeout{60'000};
};

// Setup-hook step: registers the Settings, so that every installer thread belongs to the
// runtime and is stopped and joined before the emitter it reports through goes.
void install(app_state::StateRegistry& states, runtime::Runtime& runtime);

// The line sent after the simulation's output.
std::string hint_line(const std::string& command);

// Presence test first: a present dependency gets "install:log" "$ Already installed — leaving
// it untouched." and "install:done" {ok: true} before the call returns. A missing "tmux", "node"
// or "python3" starts a background thread and returns at once; the thread emits "install:log"
// for "$ sudo apt-get install -y <packages>", every output line of the simulation (standard
// output, then standard error, decoded lossily, without their line ends), the hint line, and
// last "install:done" {key, ok: the simulation exited 0}, or {error, key, ok: false} when
// apt-get could not be started. Fails with "no auto-installer for '{key}' (it's
// bring-your-own)" for every other key (nothing emitted), or "failed to spawn thread".
std::expected<void, std::string> run_install(const app_state::AppHandle& app,
                                             const std::string& key);

// The install itself, in a terminal the user sees: "sudo apt-get install -y <packages>" started
// on a pseudo-terminal of its own (no shell, no tmux: the row may be tmux itself) and filed
// under `id` with the other panes, so its output arrives as "pty-output" and the user's typing
// (their own password for sudo) goes in with `pty_write`. When the command ends its pane says
// so with the closing line; whether anything was installed is then for the preflight to tell.
// The program itself never becomes root. `id` must be "install-" followed by letters, digits
// or "-" (at most 64 characters). Fails with the run_install texts for a key without packages,
// "invalid install pane id", or the system's reason when the terminal cannot be opened.
std::expected<void, std::string> install_in_pane(pty::PtyState& panes, events::Emitter& emitter,
                                                 const std::string& key, const std::string& id,
                                                 std::uint16_t cols, std::uint16_t rows);

}  // namespace installer
