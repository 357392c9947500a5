// Waiting in process tests for a state that stays once reached (a child reaped, a file
// written, a socket listening). The bound is generous: CI runs the sanitizer build on two loaded
// cores, and a state that comes costs only the time it takes.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::milliseconds kEventualBound{std::chrono::seconds(60)};

// Polls `done` until it answers true (true) or `bound` has passed (false, after one last look).
template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = kEventualBound,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace test_support
