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

}  // namespace installer
