#include "commands/args.hpp"

#include <fmt/format.h>

namespace commands {

std::string args_error(const Call& call, std::string_view key, std::string_view description) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, description);
}

}  // namespace commands
