// The whole command table over a fresh state registry, for tests that call commands by name
// through their wrappers, argument reading and error texts included.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "support/events.hpp"

namespace test_support {

struct Commands {
  commands::Reply call(std::string_view name, const nlohmann::json& args) {
    const auto* row = table.find(name);
    if (!row) return std::unexpected("no row " + std::string(name));
    return row->wrapper(commands::Call{name, args, app});
  }
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  commands::CommandTable table;
};

}  // namespace test_support
