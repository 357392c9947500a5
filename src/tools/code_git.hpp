// Git views of the code drawer: uncommitted changes, a file against HEAD, and the change one
// commit made to a file. Paths are relative to the granted folder, also when that folder lies
// below the repository's top level. Git failures become empty results where a view can still
// be shown.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/paths.hpp"

namespace code_panel {

struct GitChange {
  std::string path;
  std::string status;
  nlohmann::ordered_json to_json() const;
};

struct GitStatus {
  std::string branch;
  std::vector<GitChange> files;
  nlohmann::ordered_json to_json() const;
};

struct CodeDiff {
  std::string path;
  std::string original;
  std::string modified;
  bool tracked = true;
  nlohmann::ordered_json to_json() const;
};

// Records of `git status --porcelain -z`, the rename's original path dropped, each path with
// `prefix` (the granted folder's `--show-prefix`) removed from its front.
std::vector<GitChange> parse_status_z(std::string_view out, std::string_view prefix);

std::expected<GitStatus, std::string> git_status(paths::PathAllowlist& allowlist,
                                                 const std::string& startup_id);

std::expected<CodeDiff, std::string> git_diff(paths::PathAllowlist& allowlist,
                                              const std::string& startup_id,
                                              std::string_view rel_path);

std::expected<CodeDiff, std::string> commit_file_diff(paths::PathAllowlist& allowlist,
                                                      const std::string& startup_id,
                                                      std::string_view hash,
                                                      std::string_view rel_path);

}  // namespace code_panel
