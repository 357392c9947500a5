// Who a pane is to the agent that runs in it: its short session name (exported to the pane as
// VESKEL_SESSION_NAME and written to its session-name file, which the agent wrapper reads) and
// the startup it belongs to. A spawn, the tmux plan and the pane listings need these, and the
// agents read them, so they live here below both.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/guarded.hpp"

namespace pane_identity {

// "word-word-xxxx" from the 64-bit FNV-1a hash of the pane id's bytes ("pane" for the empty id);
// the same in every process. E.g. "a" -> "vesper-sable-8601".
std::string session_name(std::string_view pane_id);

// Writes the pane's session name to <application folder>/sessions/<pane id>, without a line
// end, atomically and only when it differs. A pane id that is not a safe file name writes
// nothing; every failure is ignored (a spawn never fails for it).
void write_pane_session_name(std::string_view pane_id);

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

}  // namespace pane_identity
