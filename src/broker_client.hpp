// The handle of a running pane, whatever keeps it alive: the local pseudo-terminal
// (pty::PtySession) or, later, the session broker.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

namespace broker_client {

// Every operation may be called from any thread, concurrently with the others. None of them
// blocks on the pane's program: input is queued, not written through.
class PaneHandle {
 public:
  virtual ~PaneHandle() = default;
  // Hands `data` to the pane's input, bytes unchanged, in call order.
  virtual std::expected<void, std::string> write(std::string_view data) = 0;
  virtual std::expected<void, std::string> resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Ends the pane's program (its tmux session lives on) and reaps it.
  virtual std::expected<void, std::string> kill() = 0;
};

// Whether PLORIN_USE_BROKER asks for the session broker ("1" or "true"). This build has no
// broker yet: callers take the local road and say so in the log.
inline bool broker_enabled() {
  const char* v = std::getenv("PLORIN_USE_BROKER");
  return v && (std::string_view(v) == "1" || std::string_view(v) == "true");
}

}  // namespace broker_client
