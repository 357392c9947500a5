// The benchmarks' panes live in the program's own tmux server ("veskel"); each run ends it so
// no server outlives the run.
#pragma once

#include <chrono>

#include "support/env_support.hpp"

namespace bench_support {

inline void kill_tmux_server() {
  env_support::RunOptions o;
  o.timeout = std::chrono::seconds(10);
  (void)env_support::run(env_support::child_spec({"tmux", "-L", "veskel", "kill-server"}), o);
}

// Ends the server when the scope ends.
struct TmuxServerGuard {
  TmuxServerGuard() = default;
  TmuxServerGuard(const TmuxServerGuard&) = delete;
  TmuxServerGuard& operator=(const TmuxServerGuard&) = delete;
  ~TmuxServerGuard() { kill_tmux_server(); }
};

}  // namespace bench_support
