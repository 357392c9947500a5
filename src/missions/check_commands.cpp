/*
 * Picks one check as a pointer into the caller's vector, which must outlive it.
 */
#include "missions/check_commands.hpp"

namespace parallel_mission {

const DetectedCheck* primary_check(const std::vector<DetectedCheck>& checks) {
  for (const auto& c : checks)
    if (c.runs_tests) return &c;
  return checks.empty() ? nullptr : &checks.front();
}

}  // namespace parallel_mission
