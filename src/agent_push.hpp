// What the agent integration shares with the pane commands: which startup each pane belongs
// to, and the short, stable session name of a pane.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "guarded.hpp"

namespace agent_push {

// Pane id -> startup id. A later registration of a pane replaces the earlier one; nothing
// removes entries. Each operation holds the lock only for the map access.
class PaneStartups {
 public:
  // Does nothing when the lock is poisoned (registration never fails).
  void register_pane(const std::string& pane_id, const std::string& startup_id);
  // The startup of the pane (absent when none is registered), or the poisoned-lock text.
  std::expected<std::optional<std::string>, std::string> startup_of(const std::string& pane_id);
  std::expected<std::unordered_map<std::string, std::string>, std::string> snapshot();

 private:
  guarded::Guarded<std::unordered_map<std::string, std::string>> map_;
};

// "word-word-xxxx" from the 64-bit FNV-1a hash of the pane id's bytes ("pane" for the empty id);
// the same in every process. E.g. "a" -> "vesper-sable-8601".
std::string session_name(std::string_view pane_id);

}  // namespace agent_push
