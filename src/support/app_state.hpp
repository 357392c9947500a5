// The shared state objects registered by the setup hook, and the handle through which a
// command or a background task borrows them and emits events.
#pragma once

#include <expected>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "support/events.hpp"

namespace app_state {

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

}  // namespace app_state
