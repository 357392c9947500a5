// The small JSON state files of the sources subsystem (the connections list, the vault
// manifest): read whole, replaced atomically under their lock file, and never silently lost.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/locked_file.hpp"

namespace state_files {

// The whole file; nullopt when it does not exist; the system's error when it cannot be read.
std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path);

// Lock options for the file kind `subject` ("connections file", "vault manifest").
locked_file::LockOptions lock_options(std::string subject);

// Moves a file that exists but cannot be read or parsed to "<name>.unreadable-<ms>" beside it,
// so the write that follows does not replace a hand-edited file by what the program knows, and
// logs where it went. The caller holds the file's lock. Errors: the system's description.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path,
                                                            std::string_view why,
                                                            std::string_view log_target);

}  // namespace state_files
