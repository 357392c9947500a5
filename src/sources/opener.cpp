#include "sources/opener.hpp"

#include <cstdlib>

#include "support/env_support.hpp"

namespace opener {

std::string program() {
  const char* v = std::getenv(kOpenerEnv);
  std::string value = v ? v : "";
  if (value.find_first_not_of(" \t") == std::string::npos) return "xdg-open";
  return value;
}

std::expected<void, std::string> open(const std::string& target) {
  if (target.empty() || target.front() == '-')
    return std::unexpected(std::string("refused to open a target that reads as an option"));
  return env_support::spawn_detached(env_support::child_spec({program(), target}));
}

}  // namespace opener
