// A named point where a test may kill the program, to see what a restart finds when the process
// dies between two steps that cannot be undone. `PLORIN_TEST_CRASH_AT=<name>` makes the process
// SIGKILL itself when it reaches that point; unset (as in use), the check is one getenv.
#pragma once

#include <csignal>
#include <cstdlib>
#include <string_view>

namespace crash_point {

inline void at(std::string_view name) {
  const char* wanted = std::getenv("PLORIN_TEST_CRASH_AT");
  if (wanted && name == wanted) std::raise(SIGKILL);
}

}  // namespace crash_point
