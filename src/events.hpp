// How modules send events to the front end without knowing which shell shows it.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace events {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Delivers one event to every page listening; never blocks on a slow page.
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

// Drops everything; for tests and for start-up before a shell exists.
class NullEmitter final : public Emitter {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

}  // namespace events
