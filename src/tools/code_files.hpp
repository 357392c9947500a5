// File access of the code drawer: listing, reading and saving files inside a startup's granted
// folder. Every access is confined twice: by canonicalisation before the open, and by the path
// of the opened descriptor itself after it, so a component swapped for a link in between is
// refused rather than followed.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/paths.hpp"

namespace code_panel {

inline constexpr std::size_t kWalkLimit = 8000;
inline constexpr std::size_t kViewLimit = 2 * 1024 * 1024;

struct CodeEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  nlohmann::ordered_json to_json() const;
};

struct CodeFile {
  std::string path;
  std::string text;
  nlohmann::ordered_json to_json() const;
};

struct Confined {
  std::filesystem::path root;    // the granted folder (canonical)
  std::filesystem::path target;  // canonical absolute path of the target, inside `root`
};

// "{message} (os error {n})": how every system error of the code panel reads.
std::string sys_error(int err);

// The requested path (white space trimmed, leading "/" dropped) resolved inside the granted
// folder. Errors: the allowlist's text, "cannot resolve path: {error}", "path is outside the
// granted project folder".
std::expected<Confined, std::string> confined(paths::PathAllowlist& allowlist,
                                              const std::string& startup_id,
                                              std::string_view requested);

// `abs` relative to `root` with "/" separators; the whole path when it is not below `root`.
std::string rel_of(const std::filesystem::path& root, const std::filesystem::path& abs);

// Appends the relative paths of the files below `dir` (skipping build, dependency and cache
// folders, never following links) until `out` holds kWalkLimit paths. Never fails.
void walk_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                std::vector<std::string>& out);

// The file's bytes, unconverted, after the viewer's checks (regular, at most 2 MiB, no NUL);
// `path` is its relative path.
std::expected<CodeFile, std::string> read_bytes_in(paths::PathAllowlist& allowlist,
                                                   const std::string& startup_id,
                                                   std::string_view requested);

// The file as text for the viewer: read_bytes_in with bad UTF-8 replaced by U+FFFD.
std::expected<CodeFile, std::string> read_file_in(paths::PathAllowlist& allowlist,
                                                  const std::string& startup_id,
                                                  std::string_view requested);

// The viewer's checks on a text already in memory (the committed side of a diff):
// "file too large to view ({size} bytes)", "binary file — not viewable".
std::expected<void, std::string> viewable(std::string_view bytes);

// The hash a save compares with: FNV-1a of the text as the reader decodes it.
std::string text_hash(std::string_view bytes);

std::expected<std::vector<CodeEntry>, std::string> list_dir(paths::PathAllowlist& allowlist,
                                                            const std::string& startup_id,
                                                            std::string_view requested);

std::expected<std::vector<std::string>, std::string> list_files(paths::PathAllowlist& allowlist,
                                                                const std::string& startup_id);

// Replaces an existing file's content through a temporary file in its folder, keeping its
// mode. With `base_hash`, refuses when the file on disk no longer hashes to it.
std::expected<void, std::string> write_file(paths::PathAllowlist& allowlist,
                                            const std::string& startup_id,
                                            std::string_view requested, std::string_view text,
                                            const std::optional<std::string>& base_hash = {});

}  // namespace code_panel
