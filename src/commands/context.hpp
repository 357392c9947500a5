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

#include "events.hpp"

namespace commands {

// At most one value per type, registered by the setup hook and kept for the life of the
// process. Registering a type twice keeps the first value.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    for (const auto& e : entries_)
      if (*e.type == typeid(T)) return false;
    entries_.push_back({&typeid(T), std::static_pointer_cast<void>(std::move(value))});
    return true;
  }

  template <class T>
  T* try_get() const noexcept {
    std::shared_lock lock(mutex_);
    for (const auto& e : entries_)
      if (*e.type == typeid(T)) return static_cast<T*>(e.value.get());
    return nullptr;
  }

  // The registered value, or the error a command answers when its state is missing.
  template <class T>
  std::expected<T*, std::string> get(std::string_view key, std::string_view command) const {
    if (T* v = try_get<T>()) return v;
    return std::unexpected(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before "
        "using this command",
        key, command));
  }

 private:
  struct Entry {
    const std::type_info* type;
    std::shared_ptr<void> value;
  };
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

struct AppHandle {
  StateRegistry& states;
  events::Emitter& emitter;
};

// One invocation as a wrapper sees it.
struct Call {
  std::string_view name;
  const nlohmann::json& args;  // normally an object; anything else reads as "no keys"
  AppHandle& app;
  bool raw_payload = false;    // the shell delivered bytes instead of JSON
};

using Reply = std::expected<nlohmann::json, std::string>;

}  // namespace commands
