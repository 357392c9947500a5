#pragma once
// Dated copies of the user's notebooks (opaque text the front end hands in) in the
// application folder, so they survive a cleared web view.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace user_backup {

inline constexpr std::size_t kKept = 10;

// "<application folder>/backups", created when missing; none when there is no application
// folder (neither HOME nor XDG_DATA_HOME) or the folder cannot be made.
std::optional<std::filesystem::path> backups_dir();

// The backup files of `dir`, oldest first. Only regular files count: a folder or a link that
// happens to match the name pattern is never listed, kept in the count, deleted or read.
std::expected<std::vector<std::filesystem::path>, std::string> backup_set(
    const std::filesystem::path& dir);

// Writes `payload`, untrimmed, to "user-data-<UTC time>.json" and keeps the newest ten. Returns
// the path. Fails with "empty payload" (blank after trimming Unicode white space), "no data dir"
// or the write error's text.
std::expected<std::string, std::string> write(std::string_view payload);

// The content of the newest backup. Fails with "no data dir", "no backups yet", the listing or
// read error's text, or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> latest();

}  // namespace user_backup
