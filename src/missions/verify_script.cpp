#include "missions/verify_script.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;

using text::display;

bool names_verb(std::string_view label, std::string_view verb) {
  return label == verb || label.ends_with(std::string(" ") + std::string(verb)) ||
         label.starts_with(std::string(verb) + ":");
}

}  // namespace

nlohmann::ordered_json VerifyScriptResult::to_json() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["path"] = path;
  j["command"] = command ? nlohmann::ordered_json(*command) : nullptr;
  j["content"] = content ? nlohmann::ordered_json(*content) : nullptr;
  return j;
}

std::optional<std::string> pick_test_command(const std::vector<std::pair<std::string, std::string>>& detected) {
  for (const std::string_view verb : {"test", "check"})
    for (const auto& [label, command] : detected)
      if (names_verb(label, verb)) return command;
  return std::nullopt;
}

std::string verify_script_text(std::string_view command) {
  return fmt::format(
      "#!/bin/sh\n"
      "# Full local verification for mission merges: the project's test command.\n"
      "# Written by Plorin; review it, add the project's other checks, and commit it.\n"
      "set -eu\n"
      "cd \"$(dirname \"$0\")/..\"\n"
      "{}\n",
      command);
}

std::expected<VerifyScriptResult, std::string> create_verify_script(const fs::path& repo_root,
                                                                    const std::optional<std::string>& command) {
  const fs::path dir = repo_root / "scripts";
  const fs::path script = dir / "verify-local.sh";
  VerifyScriptResult r;
  r.path = display(script);
  r.command = command;
  struct stat st {};
  if (::lstat(script.c_str(), &st) == 0) {
    r.status = "exists";
    return r;
  }
  if (!command) {
    r.status = "no-test-command";
    return r;
  }
  if (::lstat(dir.c_str(), &st) == 0) {
    // a link here could put the script outside the repository
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("cannot write {}: scripts is not a folder", r.path));
  } else if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot write {}: {}", r.path, std::strerror(errno)));
  }
  const std::string text = verify_script_text(*command);
  unique_fd::UniqueFd fd(::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd) {
    if (errno == EEXIST) {
      r.status = "exists";
      return r;
    }
    return std::unexpected(fmt::format("cannot write {}: {}", r.path, std::strerror(errno)));
  }
  // the mode is asked for at creation; a umask may have narrowed it
  if (!unique_fd::write_all(fd.get(), text) || ::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0 || !fd.close())
    return std::unexpected(fmt::format("cannot write {}: {}", r.path, std::strerror(errno)));
  r.status = "created";
  r.content = text;
  return r;
}

}  // namespace parallel_mission
