// What a command wrapper is handed: the call (name and arguments) and the application handle
// through which it borrows shared state and emits events.
#pragma once

#include <expected>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "support/app_state.hpp"
#include "support/events.hpp"

namespace commands {

// The shared state and the emitter live in support, so modules can take them without
// including the command layer.
using StateRegistry = app_state::StateRegistry;
using AppHandle = app_state::AppHandle;

// One invocation as a wrapper sees it.
struct Call {
  std::string_view name;
  const nlohmann::json& args;  // normally an object; anything else reads as "no keys"
  AppHandle& app;
  bool raw_payload = false;    // the shell delivered bytes instead of JSON
};

using Reply = std::expected<nlohmann::json, std::string>;

}  // namespace commands
