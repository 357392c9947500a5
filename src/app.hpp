// Start-up: command line, logging, the shared state and its setup hook, and the shell.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "runtime.hpp"

namespace app {

// The version the application reports to its users, and the one its start-up line logs.
inline constexpr const char* kAppVersion = PLORIN_APP_VERSION;
inline constexpr const char* kStartupLogVersion = "0.1.0";

struct Options {
  bool headless = false;
  std::uint16_t port = 0;
  bool help = false;
};

// "--headless", "--port N" (0-65535), "--help"; anything else is an error naming it.
std::expected<Options, std::string> parse_args(const std::vector<std::string>& args);

// The shared objects every command and task reaches through the application handle.
class Application {
 public:
  explicit Application(events::Emitter& emitter);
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
  commands::StateRegistry states_;
  runtime::Runtime runtime_;
};

// The process: returns the exit status.
int run(int argc, char** argv);

}  // namespace app
