// The system opener: hands a URL or an absolute file path to the desktop's default program.
#pragma once

#include <expected>
#include <string>

namespace opener {

// The program run with the target as its one argument: $PLORIN_OPENER when set and not blank,
// else "xdg-open". (Debian's xdg-open takes no "--"; callers pass only targets that begin with
// a scheme or "/", which no program reads as an option.)
inline constexpr const char* kOpenerEnv = "PLORIN_OPENER";
std::string program();

// Starts the opener detached (not awaited, its result ignored). Fails with the system's
// description when it cannot be started, and refuses a target that begins with "-".
std::expected<void, std::string> open(const std::string& target);

}  // namespace opener
