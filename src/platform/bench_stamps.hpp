// Under PLORIN_BENCH_STAMPS=1 (the key-to-screen benchmark) the shells stamp what they send the
// page with the time it left, so the page can tell the back end's and the wire's delay from its
// own queue.
#pragma once

#include <cstdlib>
#include <string_view>

namespace platform {

inline bool bench_stamps() {
  static const bool on = [] {
    const char* v = std::getenv("PLORIN_BENCH_STAMPS");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

}  // namespace platform
